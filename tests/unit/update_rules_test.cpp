// The rules of the update checks that need no network: versions, the
// required-update rule, the status as JSON, the endpoint address, the
// release record and minisign signatures (checked against the minisign tool
// itself with keys made for the test).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "config/context.h"
#include "support/base64.h"
#include "support/own_elf.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "updates/installers.h"
#include "updates/minisign.h"
#include "updates/release.h"
#include "updates/update_state.h"
#include "updates/versions.h"

namespace vr {
namespace {

using testing::base64;

using nlohmann::json;

// The loose reading never fails. Leading "v"s go, the text is cut at "-" or "+", and each piece
// between dots that isn't a number of 64 bits becomes 0. So "1..2" gives 1, 0, 2, and
// 18446744073709551616, one more than the largest value, gives 0 instead of wrapping or stopping
// at the limit.
TEST(UpdateVersions, LooseVersions) {
  struct Case {
    std::string text;
    std::vector<uint64_t> numbers;
  } cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"v1.2.3-beta.1", {1, 2, 3}},
      {"vv2.0+build.7", {2, 0}},
      {"V1.2", {0, 2}},  // only a lowercase "v" is removed
      {"1.x", {1, 0}},
      {"", {0}},
      {"1.", {1, 0}},
      {"1..2", {1, 0, 2}},
      {"18446744073709551615.18446744073709551616", {18446744073709551615ull, 0}},
      {" 1.2", {0, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_loose_version(c.text), c.numbers) << c.text;

  struct Order {
    std::string version, minimum;
    bool below;
  } orders[] = {
      {"0.3.1", "0.3.2", true}, {"0.3.1", "v0.3.1", false}, {"0.3.1", "0.3", false}, {"0.3.1", "0.3.1.1", true},
      {"1.2", "1.2.0", false},  {"0.10.0", "0.9.9", false}, {"0.3.1", "1", true},    {"0.3.1", "0.3.1-rc.1", false},
  };
  for (const auto& o : orders)
    EXPECT_EQ(loose_version_below(o.version, o.minimum), o.below) << o.version << " < " << o.minimum;
}

// The offer is tested for being different, not newer, so an older version counts as an update too.
// Unlike in the loose comparison, the pre-release and build parts matter here; a leading "v"
// doesn't.
TEST(UpdateVersions, AnyDifferenceIsAnUpdate) {
  struct Case {
    std::string running, offered;
    bool differs;
  } cases[] = {
      {"0.3.1", "0.3.1", false},
      {"0.3.1", "v0.3.1", false},
      {"0.3.1", "0.3.2", true},
      {"0.3.1", "0.3.0", true},
      {"0.3.1", "0.3.1-rc.1", true},
      {"0.3.1", "0.3.1+build.2", true},
      {"1.0.0-rc.1", "1.0.0-rc.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_differs(c.running, c.offered), c.differs) << c.offered;

  // The strict reading takes exactly three numbers and at most one "v". A leading zero is refused
  // in a version number and in a numeric pre-release piece ("-01") but allowed in build data
  // ("+b.01").
  for (std::string bad : {"1.2", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "x1.2.3", "vv1.2.3"})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  for (std::string good : {"1.2.3", "v1.2.3", "1.2.3-rc.1+b.01", "0.0.0-x-y"})
    EXPECT_TRUE(parse_semantic_version(good)) << good;
}

// Either member alone can require the update: "mandatory" when it is the JSON value true, or
// "minimum_version" when it is a text above the running version by the loose rule. A member of
// another type is ignored, not treated as an error, so a "mandatory" of "true" in quotes doesn't
// keep a minimum of "0.4" from counting. A record that isn't an object requires nothing.
TEST(UpdateVersions, TheReleaseRecordDecidesWhetherAnUpdateIsRequired) {
  struct Case {
    json record;
    bool required;
  } cases[] = {
      {{{"mandatory", true}}, true},
      {{{"mandatory", "true"}}, false},
      {{{"mandatory", 1}}, false},
      {{{"mandatory", false}, {"minimum_version", "0.3.2"}}, true},
      {{{"minimum_version", "0.3.2"}}, true},
      {{{"minimum_version", "v0.3.1"}}, false},
      {{{"minimum_version", "0.3"}}, false},
      {{{"minimum_version", "0.3.1.1"}}, true},
      {{{"minimum_version", 1}}, false},
      {{{"mandatory", "true"}, {"minimum_version", "0.4"}}, true},
      {json::object(), false},
      {json::array({true}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_update_required(c.record, "0.3.1"), c.required) << c.record.dump();
}

// Compared as text, so the order of the members counts as well as their values. "current" and
// "state" come first and "lastCheck" last, with the state's own members between them. An absent
// total or note is written as null rather than left out, which lets a reader rely on the member
// being there.
TEST(UpdateStatusJson, EachStateWithItsMembersInOrder) {
  struct Case {
    UpdateState state;
    uint64_t last_check;
    std::string json;
  } cases[] = {
      {UpdateIdle{}, 0, R"({"current":"0.3.1","state":"idle","lastCheck":0})"},
      {UpdateChecking{}, 7, R"({"current":"0.3.1","state":"checking","lastCheck":7})"},
      {UpdateUpToDate{1700000000123}, 1700000000123,
       R"({"current":"0.3.1","state":"upToDate","checkedAt":1700000000123,"lastCheck":1700000000123})"},
      {UpdateDownloading{"0.4.0", 65536, std::nullopt}, 0,
       R"({"current":"0.3.1","state":"downloading","version":"0.4.0","received":65536,"total":null,"lastCheck":0})"},
      {UpdateDownloading{"0.4.0", 0, 10000000}, 0,
       R"({"current":"0.3.1","state":"downloading","version":"0.4.0","received":0,"total":10000000,"lastCheck":0})"},
      {UpdateReady{"0.4.0", std::nullopt, true, false}, 5,
       R"({"current":"0.3.1","state":"ready","version":"0.4.0","notes":null,"mandatory":true,"deferred":false,"lastCheck":5})"},
      {UpdateReady{"0.4.0", "Faster \"slides\"\n", false, true}, 5,
       R"({"current":"0.3.1","state":"ready","version":"0.4.0","notes":"Faster \"slides\"\n","mandatory":false,"deferred":true,"lastCheck":5})"},
      {UpdateError{"The host answered 500 to the update check."}, 9,
       R"({"current":"0.3.1","state":"error","message":"The host answered 500 to the update check.","lastCheck":9})"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_status_to_json(UpdateStatus{"0.3.1", c.state, c.last_check}), c.json);
}

// A placeholder is recognised with plain braces and with braces escaped as %7B or %7b, since an
// address may have been encoded before it gets here. Each occurrence is replaced, also two in a
// row; an unknown name and a name in single braces stay as they are.
TEST(UpdateEndpoint, PlaceholdersInBothBraceForms) {
  EndpointValues values{"linux", "x86_64", "0.3.1", "appimage"};
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://h/api/desktop/update/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}",
       "https://h/api/desktop/update/linux/x86_64/0.3.1?bundle=appimage"},
      {"https://h/u/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/%7B%7Bcurrent_version%7D%7D?b=%7B%7Bbundle_type%7D%7D",
       "https://h/u/linux/x86_64/0.3.1?b=appimage"},
      {"https://h/{{arch}}{{arch}}/{{other}}/{arch}", "https://h/x86_64x86_64/{{other}}/{arch}"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_endpoint(c.in, values), c.out) << c.in;

  // The context's own template, for this build.
  AppContext context = app_context(builtin_launcher_assets());
  EXPECT_EQ(expand_endpoint(context.update_endpoints().at(0),
                            EndpointValues{"linux", std::string(build_arch()), "0.3.1", "appimage"}),
            "https://vessa-rera.example/api/desktop/update/linux/x86_64/0.3.1?bundle=appimage");
}

// Reading has three outcomes: a release, a well-formed record without a package for this machine,
// or the reason why the record can't be used. The second is kept apart from the third because a
// host may rightly offer packages for other machines alone.
TEST(UpdateReleaseRecord, ReadingTheHostsAnswer) {
  // read_release is given no package bytes, so it can't check a signature; it just has to find one
  // and pass it on.
  const std::string sig = "dW50cnVzdGVk";
  auto package = [&](const std::string& url) { return json{{"url", url}, {"signature", sig}}; };
  struct Case {
    std::string name;
    json record;
    // Looked up in "platforms" first as "linux-x86_64-deb" and then as "linux-x86_64". The
    // bundle's own entry therefore wins when both are there, and an rpm install still finds the
    // general one.
    std::string bundle;
    // The package's address, "none here", or the reason it didn't parse.
    std::string outcome;
  } cases[] = {
      {"top level",
       {{"version", "0.4.0"}, {"url", "https://cdn.example/a"}, {"signature", sig}},
       "appimage",
       "https://cdn.example/a"},
      {"leading v",
       {{"version", "v0.4.0"}, {"url", "https://cdn.example/a"}, {"signature", sig}},
       "deb",
       "https://cdn.example/a"},
      {"bundle entry first",
       {{"version", "0.4.0"},
        {"platforms",
         {{"linux-x86_64", package("https://cdn.example/any")},
          {"linux-x86_64-deb", package("https://cdn.example/deb")}}}},
       "deb",
       "https://cdn.example/deb"},
      {"general entry",
       {{"version", "0.4.0"}, {"platforms", {{"linux-x86_64", package("https://cdn.example/any")}}}},
       "rpm",
       "https://cdn.example/any"},
      {"no entry",
       {{"version", "0.4.0"}, {"platforms", {{"linux-aarch64", package("https://cdn.example/arm")}}}},
       "appimage",
       "none here"},
      {"no version", {{"url", "https://cdn.example/a"}, {"signature", sig}}, "appimage", "\"version\" is missing"},
      {"version a number",
       {{"version", 4}, {"url", "https://cdn.example/a"}, {"signature", sig}},
       "appimage",
       "\"version\" is missing"},
      {"not semantic",
       {{"version", "0.4"}, {"url", "https://cdn.example/a"}, {"signature", sig}},
       "appimage",
       "\"0.4\" is not a semantic version"},
      {"notes not a text",
       {{"version", "0.4.0"}, {"notes", 3}, {"url", "https://cdn.example/a"}, {"signature", sig}},
       "appimage",
       "\"notes\" is not a text"},
      {"plain http",
       {{"version", "0.4.0"}, {"url", "http://cdn.example/a"}, {"signature", sig}},
       "appimage",
       "the package's \"url\" is not an https address"},
      {"relative url",
       {{"version", "0.4.0"}, {"url", "/pkg"}, {"signature", sig}},
       "appimage",
       "the package's \"url\" is not an https address"},
      {"no signature",
       {{"version", "0.4.0"}, {"url", "https://cdn.example/a"}},
       "appimage",
       "the package's \"signature\" is missing"},
      {"no package", {{"version", "0.4.0"}}, "appimage", "it names no package: neither \"url\" nor \"platforms\""},
      {"entry not an object",
       {{"version", "0.4.0"}, {"platforms", {{"linux-x86_64", "https://x"}}}},
       "appimage",
       "the entry \"linux-x86_64\" is not an object"},
      {"an array", json::array({"0.4.0"}), "appimage", "it is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto read = read_release(c.record.dump(), "x86_64", c.bundle);
    // Folds the three alternatives into one text to compare with the table. The last branch is
    // reached when neither of the others holds, so its std::get finds the reason.
    std::string outcome = std::holds_alternative<Release>(read)         ? std::get<Release>(read).url
                          : std::holds_alternative<NoPackageHere>(read) ? "none here"
                                                                        : std::get<std::string>(read);
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
  // Given as raw text because a json value can't hold broken JSON.
  EXPECT_EQ(std::get<std::string>(read_release("{\"version\":", "x86_64", "deb")), "it is not JSON");

  // The optional members are read here, where all are present. `raw` keeps the record as parsed,
  // so members without a field of their own, such as "mandatory", can still be read from it.
  auto full =
      read_release(R"({"version":"0.4.0","notes":"Quicker.","pub_date":"2026-01-02T03:04:05Z","mandatory":true,)"
                   R"("url":"https://cdn.example/a","signature":"c2ln"})",
                   "x86_64", "appimage");
  const Release& release = std::get<Release>(full);
  EXPECT_EQ(release.version, "0.4.0");
  EXPECT_EQ(release.notes, "Quicker.");
  EXPECT_EQ(release.pub_date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(release.signature, "c2ln");
  EXPECT_EQ(release.raw.at("mandatory"), true);
}

// --- minisign ------------------------------------------------------------

std::string read_text(const std::string& path) {
  // Binary, so the bytes reach the verifier unchanged. A file that can't be opened gives an empty
  // text and no error.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The signature file with line `index` (counted from 0) changed by `edit`.
std::string edit_line(const std::string& file, size_t index, const std::function<std::string(std::string)>& edit) {
  // The indexes used below are 0 for the untrusted comment, 1 for the package's signature, 2 for
  // the trusted comment and 3 for the signature over that comment. Each line is written back with
  // "\n", so a last line without one gains it, and an index past the end changes no line.
  std::string out;
  size_t at = 0;
  for (size_t line = 0; at < file.size(); ++line) {
    // Without a newline `end` is npos; the length end - at then reaches past the text and substr
    // cuts it at the end.
    size_t end = file.find('\n', at);
    std::string text = file.substr(at, end - at);
    out += (line == index ? edit(text) : text) + "\n";
    at = end == std::string::npos ? file.size() : end + 1;
  }
  return out;
}

// An ELF header as a package's first bytes: its class and byte order, its
// machine, and where its program headers and section-header table lie.
struct ElfHeader {
  // The defaults describe a 64-bit little-endian file without gaps: two program headers of 56
  // bytes from 64 end at 176, where three section headers of 64 bytes begin and run to 368. Change
  // one number and the others must follow, or the tables overlap or leave a gap.
  uint8_t elf_class = 2;
  uint8_t byte_order = 1;
  uint16_t machine = 0;
  uint64_t phoff = 64;
  uint16_t phentsize = 56, phnum = 2;
  uint64_t shoff = 176;
  uint16_t shentsize = 64, shnum = 3;
};

// A header of this program's own class, byte order and machine.
ElfHeader own_header() {
  const testing::OwnElf own = testing::own_elf();
  ElfHeader h;
  h.elf_class = own.elf_class;
  h.byte_order = own.byte_order;
  h.machine = own.machine;
  // The same layout with the 32-bit sizes: the header ends at 52, two program headers of 32 bytes
  // end at 116, and three section headers of 40 bytes end at 236.
  if (h.elf_class == 1) {
    h.phoff = 52;
    h.phentsize = 32;
    h.shoff = 116;
    h.shentsize = 40;
  }
  return h;
}

// The header's bytes with `mark` at byte 8, padded to `size` bytes.
std::string elf_bytes(const ElfHeader& h, std::string_view mark, size_t size) {
  const bool wide = h.elf_class == 2;
  std::string out(wide ? 64 : 52, '\0');
  // Writes the lowest `width` bytes of the value in the header's own byte order: 0x1234 in two
  // bytes becomes 34 12 for order 1 and 12 34 for any other. `width` is at most 8, which keeps the
  // shift below 64.
  auto put = [&](size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i)
      out[offset + (h.byte_order == 1 ? i : width - 1 - i)] = static_cast<char>(value >> (8 * i) & 0xFF);
  };
  out.replace(0, 4, "\177ELF");
  out[4] = static_cast<char>(h.elf_class);
  out[5] = static_cast<char>(h.byte_order);
  out[6] = 1;
  // Bytes 8 to 10 lie within the 16 identification bytes, so the mark overwrites none of the
  // fields put below.
  out.replace(8, mark.size(), mark);
  put(16, 2, 2);  // an executable
  put(18, h.machine, 2);
  put(20, 1, 4);
  // From here on the offsets depend on the class: addresses and file offsets take 8 bytes in a
  // 64-bit header and 4 in a 32-bit one, which moves the fields after them.
  put(wide ? 32 : 28, h.phoff, wide ? 8 : 4);
  put(wide ? 40 : 32, h.shoff, wide ? 8 : 4);
  const size_t counts = wide ? 54 : 42;
  put(counts, h.phentsize, 2);
  put(counts + 2, h.phnum, 2);
  put(counts + 4, h.shentsize, 2);
  put(counts + 6, h.shnum, 2);
  // Grows the text but never cuts it, so a header always comes out whole; the cases that need a
  // shorter file cut it with substr.
  if (out.size() < size) out.resize(size, '\0');
  return out;
}

// An AppImage mark alone isn't enough: the file must also be an ELF image for this machine whose
// tables lie wholly within the bytes at hand. That tells a usable image from a truncated download
// or one for another machine. The expected images are therefore built from this program's own
// header, so the test holds on any architecture.
TEST(UpdatePackageKind, ToldByTheFirstBytes) {
  const ElfHeader own = own_header();
  const std::string type2("AI\x02", 3), type1("AI\x01", 3);
  const bool wide = own.elf_class == 2;
  // Where the section-header table of `own` ends: the least an image must hold.
  const size_t whole = static_cast<size_t>(own.shoff + own.shnum * own.shentsize);
  auto image = [&](std::string_view mark) { return elf_bytes(own, mark, whole); };
  // A type 1 image: its ISO 9660 volume descriptor at byte 32768.
  auto iso = [&](std::string_view mark, std::string_view identifier) {
    // The padding ends exactly at byte 32768, so the descriptor's type byte lands there and its
    // identifier begins at 32769.
    std::string bytes = elf_bytes(own, mark, 32768);
    return bytes + "\x01" + std::string(identifier) + std::string(10, '\0');
  };
  // Starts from an acceptable type 2 image and changes its header alone, so a refusal can be
  // traced to that one change. The size is passed separately because a file without section
  // headers may end after its program headers, at 176 at the latest.
  auto with = [&](const std::function<void(ElfHeader&)>& change, size_t size) {
    ElfHeader h = own;
    change(h);
    return elf_bytes(h, type2, size);
  };
  const uint16_t other_machine = testing::own_elf().other_machine();
  // The wrapping cases are chosen so that careless sums look small. In the 64-bit layout shoff is
  // 2^64 - 64 and two headers of 64 bytes add 128: the sum wraps to 64, well inside the 368 bytes.
  // With phoff at 2^64 - 1 the 112 bytes of program headers wrap to 111. The largest counts
  // multiply to 4294836225, too much for a 32-bit signed int, the type in which two uint16_t
  // values are multiplied. Texts with zero bytes are given their length, or they would end at the
  // first one.
  struct Case {
    std::string name;
    std::string bytes;
    PackageKind kind;
  } cases[] = {
      {"type 2 AppImage", image(type2), PackageKind::AppImage},
      {"type 1 AppImage", iso(type1, "CD001"), PackageKind::AppImage},
      {"type 1 mark without the ISO image", image(type1), PackageKind::Other},
      {"type 1 mark, another descriptor", iso(type1, "CD002"), PackageKind::Other},
      {"an unknown AppImage type", image(std::string_view("AI\x03", 3)), PackageKind::Other},
      {"a plain ELF program", image(std::string_view("\0\0\0", 3)), PackageKind::Other},
      {"the mark without ELF", std::string("\177ELG\2\1\1\0AI\2", 11), PackageKind::Other},
      {"cut off inside the mark", std::string("\177ELF\2\1\1\0AI", 10), PackageKind::Other},
      {"the mark alone",
       std::string("\x7f"
                   "ELF\x02\x01\x01\x00"
                   "AI\x02",
                   12),
       PackageKind::Other},
      {"the ELF header alone", image(type2).substr(0, wide ? 64 : 52), PackageKind::Other},
      {"one byte short of the section-header table", image(type2).substr(0, whole - 1), PackageKind::Other},
      {"program headers past the end", with([&](ElfHeader& h) { h.phoff = whole; }, whole), PackageKind::Other},
      {"no section-header table", with([](ElfHeader& h) { h.shoff = 0, h.shnum = 0; }, 176), PackageKind::AppImage},
      {"another machine", with([&](ElfHeader& h) { h.machine = other_machine; }, whole), PackageKind::Other},
      {"the other word size", with([&](ElfHeader& h) { h.elf_class = wide ? 1 : 2; }, whole), PackageKind::Other},
      {"the other byte order", with([&](ElfHeader& h) { h.byte_order = own.byte_order == 1 ? 2 : 1; }, whole),
       PackageKind::Other},
      {"an unknown word size", with([](ElfHeader& h) { h.elf_class = 3; }, whole), PackageKind::Other},
      // Offsets and counts from the file: no sum or product may wrap.
      {"a section-header table that wraps",
       with([&](ElfHeader& h) { h.shoff = wide ? ~uint64_t{0} - 63 : 0xFFFFFFFFu - 63, h.shnum = 2; }, whole),
       PackageKind::Other},
      {"program headers that wrap", with([&](ElfHeader& h) { h.phoff = wide ? ~uint64_t{0} : 0xFFFFFFFFu; }, whole),
       PackageKind::Other},
      {"the largest counts", with([](ElfHeader& h) { h.phentsize = h.phnum = h.shentsize = h.shnum = 0xFFFF; }, whole),
       PackageKind::Other},
      {"a shell script", "#!/bin/sh\n# AI\x02\nexec true\n", PackageKind::Other},
      {"a .deb", "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n", PackageKind::Deb},
      {"a .deb, GNU member name", "!<arch>\ndebian-binary/  0           0     0     100644  4         `\n",
       PackageKind::Deb},
      {"another ar archive", "!<arch>\ncontrol.tar.gz  0           0     0     100644  4         `\n",
       PackageKind::Other},
      {"an .rpm", std::string("\xed\xab\xee\xdb\x03\x00\x00\x00vessa-rera", 18), PackageKind::Rpm},
      {"an .rpm lead cut short", "\xed\xab\xee", PackageKind::Other},
      {"a zip archive", "PK\x03\x04", PackageKind::Other},
      {"nothing", "", PackageKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(package_kind(c.bytes), c.kind) << c.name;
}

// Each case is judged twice, by minisign_verify and by the minisign program, on the same key,
// signature and data. The table fixes the exact reason for a refusal; the program confirms that
// refusing or accepting is right at all.
TEST(Minisign, EachVerdictAgreesWithTheMinisignTool) {
  testing::TempDir dir("minisign");
  auto run = [](std::vector<std::string> argv) {
    testing::Child child(std::move(argv));
    // No exit code in time becomes -1, which none of the checks for 0 takes for success.
    return child.wait_exit(30).value_or(-1);
  };
  // -W makes keys without a password, so that no command stops to ask for one. Key "b" signs
  // nothing: it serves as the wrong key. These are ASSERTs because all that follows needs the
  // files.
  for (const char* name : {"a", "b"})
    ASSERT_EQ(run({"/usr/bin/minisign", "-G", "-W", "-p", dir / (std::string(name) + ".pub"), "-s",
                   dir / (std::string(name) + ".key")}),
              0);
  std::string data = "#!/bin/sh\necho new version\n" + std::string(3000, '\x7f');
  std::string data_file = dir.file("package", data);
  // The tool signs a hash of the file by default; -l in the next call makes it sign the file's
  // bytes themselves. Both forms must be accepted, so each gets its own signature file over the
  // same data.
  ASSERT_EQ(run({"/usr/bin/minisign", "-S", "-s", dir / "a.key", "-m", data_file, "-x", dir / "hashed.minisig", "-t",
                 "vessa-rera 0.4.0"}),
            0);
  ASSERT_EQ(run({"/usr/bin/minisign", "-S", "-l", "-s", dir / "a.key", "-m", data_file, "-x", dir / "legacy.minisig",
                 "-t", "vessa-rera 0.4.0"}),
            0);
  const std::string hashed = read_text(dir / "hashed.minisig");
  const std::string legacy = read_text(dir / "legacy.minisig");
  // Makes sure the tool really produced both forms. Two Base64 characters hold the first 12 bits:
  // "E" and the upper half of "D" give 17 and 20, R and U, while the upper half of "d" gives 22,
  // W. Should the tool's default change, the test stops here instead of checking one form twice.
  ASSERT_EQ(hashed.substr(hashed.find('\n') + 1, 2), "RU") << "prehashed: algorithm ED";
  ASSERT_EQ(legacy.substr(legacy.find('\n') + 1, 2), "RW") << "legacy: algorithm Ed";

  // Signature files may pass through systems that end lines with CRLF. The added "\r" must not
  // count as part of the Base64 or of the signed comment, or both checks would fail.
  auto crlf = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  // Changes the second of the two algorithm bytes and encodes the line again, so it stays valid
  // Base64 of the right length and just the algorithm is unknown. The line must decode, as the
  // result is used unchecked.
  auto with_algorithm = [](const std::string& line) {
    std::string raw = *decode_base64(line);
    raw[1] = 'X';
    return base64(raw);
  };
  std::string flipped = data;
  // The script text takes 27 bytes, so byte 40 is in the filler and goes from 0x7f to 0x7e. The
  // length stays the same, which leaves the content as the only difference.
  flipped[40] ^= 0x01;

  struct Case {
    std::string name;
    std::string key;  // "a" or "b"
    std::string signature;
    std::string data;
    std::optional<std::string> refusal;
  } cases[] = {
      {"prehashed", "a", hashed, data, std::nullopt},
      {"legacy", "a", legacy, data, std::nullopt},
      {"prehashed with CRLF", "a", crlf(hashed), data, std::nullopt},
      {"legacy with CRLF", "a", crlf(legacy), data, std::nullopt},
      {"another key", "b", hashed, data, "the package was signed with another key"},
      {"a flipped byte", "a", hashed, flipped, "the package doesn't match its signature"},
      {"a flipped byte, legacy", "a", legacy, flipped, "the package doesn't match its signature"},
      {"an edited trusted comment", "a", edit_line(hashed, 2, [](std::string line) { return line + "!"; }), data,
       "the trusted comment doesn't match its signature"},
      {"an unknown algorithm", "a", edit_line(hashed, 1, with_algorithm), data,
       "the signature uses an unknown algorithm"},
      {"broken Base64", "a", edit_line(hashed, 1, [](std::string line) { return line.insert(10, "!"); }), data,
       "the signature isn't valid Base64"},
      {"broken Base64 in the comment signature", "a",
       edit_line(hashed, 3, [](std::string line) { return line.substr(1); }), data, "the signature isn't valid Base64"},
      {"no trusted comment", "a", edit_line(hashed, 2, [](std::string) { return "comment: x"; }), data,
       "the signature file is malformed"},
      // The untrusted comment is free text after "untrusted comment: ", its
      // blank included; the words alone do not make one.
      {"an empty untrusted comment", "a", edit_line(hashed, 0, [](std::string) { return "untrusted comment: "; }), data,
       std::nullopt},
      {"an untrusted comment without its blank", "a",
       edit_line(hashed, 0, [](std::string) { return "untrusted comment:x"; }), data,
       "the signature file is malformed"},
      {"the untrusted comment's words alone", "a",
       edit_line(hashed, 0, [](std::string) { return "untrusted comment:"; }), data, "the signature file is malformed"},
      {"an untrusted comment in capitals", "a",
       edit_line(hashed, 0, [](std::string) { return "Untrusted comment: x"; }), data,
       "the signature file is malformed"},
  };
  for (const auto& c : cases) {
    std::string key_file = dir / (c.key + ".pub");
    // The tool reads files while minisign_verify takes texts, so the case is written out; the
    // names are reused and each round replaces the files of the last.
    std::string sig_file = dir.file("case.minisig", c.signature);
    std::string case_data = dir.file("case.data", c.data);
    EXPECT_EQ(minisign_verify(read_text(key_file), c.signature, c.data), c.refusal) << c.name;
    int tool = run({"/usr/bin/minisign", "-V", "-q", "-p", key_file, "-m", case_data, "-x", sig_file});
    // Just the verdict is compared with the tool, whose own wording isn't checked.
    EXPECT_EQ(tool == 0, !c.refusal) << c.name << ": minisign -V answered " << tool;
  }

  // The key as its key line alone, and keys that are none.
  std::string key_line = read_text(dir / "a.pub").substr(read_text(dir / "a.pub").find('\n') + 1);
  // The comment line above a key is optional, so a key can be configured as its single Base64
  // line.
  EXPECT_EQ(minisign_verify(key_line, hashed, data), std::nullopt);
  EXPECT_TRUE(minisign_public_key_valid(key_line));
  // A comment without a key line, a key line that is valid Base64 but decodes to two bytes, and a
  // signature file in the key's place must all be refused.
  for (std::string bad :
       {std::string(), std::string("untrusted comment: x\n"), std::string("untrusted comment: x\nRWQ=\n"), hashed})
    EXPECT_FALSE(minisign_public_key_valid(bad)) << bad;
  // A bad key is reported as such even though the signature is good, so a faulty configuration
  // isn't mistaken for a faulty package.
  EXPECT_EQ(minisign_verify("nonsense", hashed, data), "the update key is malformed");
}

// The decoder is strict: padding is required and nothing may follow it, and blanks, newlines and
// the "_" of the URL alphabet are refused. A caller must therefore strip line ends first.
TEST(Minisign, Base64IsTheStandardAlphabetWithPadding) {
  EXPECT_EQ(decode_base64("aGk="), "hi");
  // The empty text decodes to an empty result, not to a failure, so success alone doesn't tell a
  // caller that there are bytes to read.
  EXPECT_EQ(decode_base64(""), "");
  for (std::string bad : {"aGk", "aGk=\n", "aG k=", "aGk_", "a===", "aGk=aGk="})
    EXPECT_FALSE(decode_base64(bad)) << bad;
}

}  // namespace
}  // namespace vr

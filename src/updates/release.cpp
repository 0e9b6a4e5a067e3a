/*
 * Fills in the address template of the update endpoint and turns the endpoint's JSON answer into a
 * Release. Reading settles the version first, then the optional texts, then which object describes
 * the package, and the first problem found ends it with a reason. Nothing is kept between calls,
 * and malformed JSON comes back as a returned reason rather than an exception.
 */
#include "updates/release.h"

#include <array>

#include "updates/versions.h"
#include "util/ascii.h"
#include "util/url.h"

namespace vr {
namespace {

using json = nlohmann::json;

// Replaces every occurrence of `from`; `fold` compares ASCII letters without
// case.
void replace_all(std::string& text, std::string_view from, std::string_view to, bool fold) {
  // Matches are found in the lowered copy but cut from the original at the same offsets, so
  // lowering must not change the length. `from` must not be empty, or the search would never
  // advance.
  std::string haystack = fold ? ascii_lower(text) : text;
  std::string needle = fold ? ascii_lower(from) : std::string(from);
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t found = haystack.find(needle, at);
    if (found == std::string::npos) break;
    out.append(text, at, found - at);
    out.append(to);
    // Continues behind the match in the old text, so an inserted value is not searched again in
    // this call.
    at = found + needle.size();
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

// Text member: absent or null → nullopt; a text → it; else the reason.
std::variant<std::optional<std::string>, std::string> optional_text(const json& record, const char* name) {
  // The outer variant separates a wrong type, which is an error, from an absent value, which is
  // not.
  auto found = record.find(name);
  if (found == record.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return std::string("\"") + name + "\" is not a text";
  return std::optional<std::string>(found->get<std::string>());
}

// The package's address and signature from an object holding both.
std::optional<std::string> read_package(const json& where, Release& into) {
  auto url = where.find("url");
  auto signature = where.find("signature");
  if (url == where.end() || !url->is_string()) return std::string("the package's \"url\" is missing");
  if (signature == where.end() || !signature->is_string()) return std::string("the package's \"signature\" is missing");
  // `into` is written only after every check has passed, so a refusal leaves it unchanged. The
  // address is stored as the parser writes it, not as the host sent it.
  auto parsed = Url::parse(url->get<std::string>());
  if (!parsed || parsed->scheme() != "https") return std::string("the package's \"url\" is not an https address");
  into.url = parsed->href();
  into.signature = signature->get<std::string>();
  return std::nullopt;
}

}  // namespace

// Fixed when compiling: a 32-bit x86 build answers "i686" on a 64-bit system too.
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

// Values go in as they are, without percent-encoding, and names not in the table stay in the text.
// With arch "x86_64", both "{{arch}}" and "%7b%7barch%7D%7D" become "x86_64".
std::string expand_endpoint(std::string_view endpoint_template, const EndpointValues& values) {
  std::string out(endpoint_template);
  const std::array<std::pair<std::string_view, const std::string*>, 4> names = {{
      {"target", &values.target},
      {"arch", &values.arch},
      {"current_version", &values.current_version},
      {"bundle_type", &values.bundle_type},
  }};
  for (const auto& [name, value] : names) {
    replace_all(out, "{{" + std::string(name) + "}}", *value, false);
    replace_all(out, "%7B%7B" + std::string(name) + "%7D%7D", *value, true);
  }
  return out;
}

std::variant<Release, NoPackageHere, std::string> read_release(std::string_view body, std::string_view arch,
                                                               std::string_view bundle_type) {
  // With exceptions turned off, a syntax error gives a discarded value, which must be tested
  // before anything else is asked of it.
  json record = json::parse(body, nullptr, false);
  if (record.is_discarded()) return std::string("it is not JSON");
  if (!record.is_object()) return std::string("it is not a JSON object");

  Release release;
  auto version = record.find("version");
  if (version == record.end() || !version->is_string()) return std::string("\"version\" is missing");
  // A reference into `record`, which therefore has to stay in place until the end.
  const std::string& written = version->get_ref<const std::string&>();
  auto semantic = parse_semantic_version(written);
  if (!semantic) return "\"" + written + "\" is not a semantic version";
  // The version itself, without the "v" a host may write before it.
  release.version = semantic->text();
  for (auto [name, into] : {std::pair{"notes", &release.notes}, std::pair{"pub_date", &release.pub_date}}) {
    auto text = optional_text(record, name);
    if (auto* why = std::get_if<std::string>(&text)) return *why;
    *into = std::get<std::optional<std::string>>(text);
  }

  // The mere presence of "url" chooses the top-level form: if it is null or malformed, the answer
  // is refused and "platforms" is not tried.
  if (record.contains("url")) {
    if (auto why = read_package(record, release)) return *why;
  } else {
    auto platforms = record.find("platforms");
    if (platforms == record.end() || !platforms->is_object())
      return std::string("it names no package: neither \"url\" nor \"platforms\"");
    std::string general = "linux-" + std::string(arch);
    std::string specific = general + "-" + std::string(bundle_type);
    // For x86_64 and deb this looks for "linux-x86_64-deb", then "linux-x86_64". Only a missing
    // specific entry leads to the general one; a specific entry that is malformed is an error.
    auto entry = platforms->find(specific);
    if (entry == platforms->end()) entry = platforms->find(general);
    if (entry == platforms->end()) return NoPackageHere{release.version};
    if (!entry->is_object()) return "the entry \"" + entry.key() + "\" is not an object";
    if (auto why = read_package(*entry, release)) return *why;
  }
  // Moved last, since `written` and the iterators above point into the record.
  release.raw = std::move(record);
  return release;
}

}  // namespace vr

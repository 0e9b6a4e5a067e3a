// Helper of bench/offline.sh (not a test): saves a folder of files as an
// offline copy through the download commands, serves saved copies with the
// offline server, and times offline_put's verification of one file.
//
//   vr_offline_bench save DATA_DIR SOURCE_DIR   saves SOURCE_DIR as deck
//                                               dbenchbench22 (@bench/deck)
//   vr_offline_bench serve DATA_DIR [FILES]     starts the server (under a
//                                               limit of FILES open files,
//                                               when given), prints "port N",
//                                               runs until killed
//   vr_offline_bench verify FILE ROUNDS         prints the median seconds of
//                                               offline_put verifying FILE
//   vr_offline_bench load PORT NON_READERS TRICKLERS BUSY NEWCOMERS PERIOD_MS [once]
//                                               loads the server on PORT
//                                               (support/offline_load.h;
//                                               "once": a holder closed does
//                                               not ask again) and prints
//                                               what newcomers saw
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/platform.h"
#include "unit/fake_platform.h"
#include "offline/downloads.h"
#include "offline/index.h"
#include "offline/records.h"
#include "offline/server.h"
#include "support/offline_load.h"
#include "util/digest.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kId = "dbenchbench22";

// The application as the offline commands see it: a data folder, and no
// windows (the deck window asked for is never opened).
struct BenchApp : vr::testing::FakeApp {
  explicit BenchApp(std::string folder) { data = std::move(folder); }
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int fail(const std::string& why) {
  std::fprintf(stderr, "vr_offline_bench: %s\n", why.c_str());
  return 1;
}

std::string outcome(const vr::OfflineAnswer& answer) {
  if (auto* text = std::get_if<std::string>(&answer)) return *text;
  return "ok";
}

int save(const std::string& data, const fs::path& source) {
  BenchApp app(data);
  nlohmann::json files = nlohmann::json::array();
  std::vector<std::pair<std::string, std::string>> contents;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    std::string path = fs::relative(entry.path(), source).string();
    std::string bytes = read_all(entry.path());
    files.push_back({{"path", path}, {"size", bytes.size()}, {"sha256", vr::sha256_hex(bytes)}, {"type", "text/plain"}});
    contents.emplace_back(path, std::move(bytes));
  }
  nlohmann::json manifest = {{"id", kId}, {"handle", "bench"}, {"slug", "deck"}, {"version", 1}, {"files", files}};
  auto began = vr::offline_begin(app, std::get<vr::Manifest>(vr::read_manifest(manifest)));
  if (began.index() == 1) return fail("begin: " + std::get<1>(began));
  for (const auto& [path, bytes] : contents) {
    std::map<std::string, std::string> headers = {
        {"x-deck", kId}, {"x-version", "1"}, {"x-path", path}, {"x-sha256", vr::sha256_hex(bytes)}};
    if (auto put = outcome(vr::offline_put(app, headers, bytes)); put != "ok") return fail("put " + path + ": " + put);
  }
  if (auto commit = outcome(vr::offline_commit(app, kId, 1)); commit != "ok") return fail("commit: " + commit);
  return 0;
}

int serve(const std::string& data, std::optional<rlim_t> files) {
  if (files) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = *files;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail("no limit of open files");
  }
  BenchApp app(data);
  vr::rescan_offline_copies(app);
  auto presented = vr::open_offline_rera(app, kId, "rera");
  if (!presented.ok) return fail(presented.text);
  std::printf("port %u\n", static_cast<unsigned>(vr::offline_server_port().value_or(0)));
  std::fflush(stdout);
  for (;;) ::pause();
}

// offline_put on a body of the right length with its last byte changed:
// every check and the hash run, and the refusal comes after the hash, with
// nothing written.
int verify(const fs::path& file, int rounds) {
  char pattern[] = "/tmp/vr_offline_bench.XXXXXX";
  if (!::mkdtemp(pattern)) return fail("no temporary folder");
  BenchApp app(pattern);
  std::string bytes = read_all(file);
  if (bytes.empty()) return fail("empty file");
  const std::string sha = vr::sha256_hex(bytes);
  nlohmann::json manifest = {
      {"id", kId},
      {"handle", "bench"},
      {"slug", "deck"},
      {"version", 1},
      {"files", {{{"path", "index.html"}, {"size", bytes.size()}, {"sha256", sha}, {"type", "text/html"}}}}};
  auto began = vr::offline_begin(app, std::get<vr::Manifest>(vr::read_manifest(manifest)));
  if (began.index() == 1) return fail("begin: " + std::get<1>(began));
  bytes.back() ^= 1;
  std::map<std::string, std::string> headers = {
      {"x-deck", kId}, {"x-version", "1"}, {"x-path", "index.html"}, {"x-sha256", sha}};
  std::vector<double> seconds;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto answer = vr::offline_put(app, headers, bytes);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (outcome(answer).find("arrived damaged") == std::string::npos) return fail("unexpected: " + outcome(answer));
  }
  fs::remove_all(pattern);
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.6f\n", seconds[seconds.size() / 2]);
  return 0;
}

// Holders of places, busy clients and newcomers against the copy saved by
// `save` (it holds "small.js", "large.bin" and "huge.bin"): one line of
// what the newcomers saw.
int load(uint16_t port, const std::vector<size_t>& counts, bool once) {
  vr::testing::PlacesLoad load;
  load.copy = "/@bench/deck/";
  load.non_readers = counts[0];
  load.tricklers = counts[1];
  load.busy = counts[2];
  load.newcomers = counts[3];
  load.period = std::chrono::milliseconds(counts[4]);
  load.ask_again = !once;
  auto seen = std::make_unique<vr::testing::PlacesSeen>();
  vr::testing::run_places_load(port, load, *seen);
  const std::vector<uint32_t> waits = seen->waits();
  const size_t over_a_second =
      static_cast<size_t>(waits.end() - std::upper_bound(waits.begin(), waits.end(), uint32_t{1000}));
  std::printf(
      "newcomers %zu: answered %zu, cut off %zu, other %zu; wait median %u ms, p99 %u ms, longest %u ms, "
      "%zu over 1 s | holders asked %zu, closed by the server %zu | busy answers %zu\n",
      seen->newcomers_asked.load(), seen->newcomers_answered.load(), seen->newcomers_cut_off.load(),
      seen->newcomers_other.load(), vr::testing::wait_at(waits, 0.5), vr::testing::wait_at(waits, 0.99),
      waits.empty() ? 0u : waits.back(), over_a_second, seen->holders_asked.load(), seen->holders_closed.load(),
      seen->busy_answered.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "save") return save(args[1], args[2]);
  if ((args.size() == 2 || args.size() == 3) && args[0] == "serve")
    return serve(args[1], args.size() == 3 ? std::optional<rlim_t>(std::stoul(args[2])) : std::nullopt);
  if (args.size() == 3 && args[0] == "verify") return verify(args[1], std::stoi(args[2]));
  if ((args.size() == 7 || (args.size() == 8 && args[7] == "once")) && args[0] == "load") {
    std::vector<size_t> counts;
    for (size_t i = 2; i < 7; ++i) counts.push_back(std::stoul(args[i]));
    return load(static_cast<uint16_t>(std::stoul(args[1])), counts, args.size() == 8);
  }
  std::fprintf(stderr,
               "usage: vr_offline_bench save DATA_DIR SOURCE_DIR | serve DATA_DIR [FILES] | verify FILE ROUNDS | "
               "load PORT NON_READERS TRICKLERS BUSY NEWCOMERS PERIOD_MS [once]\n");
  return 2;
}

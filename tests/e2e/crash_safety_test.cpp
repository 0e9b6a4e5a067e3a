// Crash safety: the test variant is killed with SIGKILL at random moments
// while a dashboard page keeps it saving in three loops at once: settings
// (settings.set), the deck-folder list (local.present stamps a folder's last
// use, local.forget drops one) and offline copies (begin, puts and commit of
// new versions, downloads left unfinished, the same version saved again,
// the same version saved again with another file list, removals). After
// each kill:
// - "settings.json" and "local.json" each hold the state before the command
//   under way or the state after it, whole;
// - the application starts on what was left, and its dashboard sees the same;
// - every saved copy listed before the kill is listed at its old version or
//   at the version being saved (a removed one may be gone), with its old
//   file list or the one being saved, and the offline server serves each of
//   its files whole, byte for byte;
// - each deck folder holds nothing that no record names: its "meta.json",
//   the version that names and downloads ("v<n>.partial").
//
// The kills are random but the checks are not; the seed is printed, and
// VR_CRASH_SEED=<n> repeats a run's plans (VR_CRASH_ROUNDS=<n> sets the
// number of kills, 10 by default; VR_CRASH_AT=<kind> kills only after that
// kind of command: settings, present, forget, begin, puts, commit, abandon,
// recommit, reshape or remove).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "support/fake_deck_host.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/start_line.h"
#include "support/temp_home.h"
#include "support/text_file.h"
#include "support/wait.h"

namespace vr::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kDecks = 3;
constexpr int kFolders = 24;
constexpr int kFirstPort = 20000;
const char* const kDeckIds[kDecks] = {"dcrashdeckaaa", "dcrashdeckbbb", "dcrashdeckccc"};
const char* const kSlugs[kDecks] = {"deck-a", "deck-b", "deck-c"};

// ---------------------------------------------------------------------------
// What a deck's version holds: an index.html and 30-53 small files in a few
// folders, each text naming the deck, the version and the file. A version
// saved again may be reworked: another file list (a quarter of the files
// gone, three new ones), the files kept written anew.

struct DeckFile {
  std::string path, text, type;
};

// A saved copy: its version, and which of the version's two file lists.
struct Copy {
  uint32_t version = 0;
  int edition = 0;  // 0: as first published; 1: reworked
  friend auto operator<=>(const Copy&, const Copy&) = default;
};

std::string copy_text(const std::optional<Copy>& copy) {
  if (!copy) return "none";
  return "v" + std::to_string(copy->version) + (copy->edition ? " reworked" : "");
}

std::vector<DeckFile> deck_files(int deck, const Copy& copy) {
  const std::string name(1, static_cast<char>('A' + deck));
  const std::string v = std::to_string(copy.version) + (copy.edition ? " reworked" : "");
  std::vector<DeckFile> files;
  files.push_back({"index.html",
                   "<!doctype html><title>Deck " + name + " v" + v + "</title><p>deck " + name + ", version " + v +
                       "</p>\n",
                   "text/html"});
  const uint32_t count = 30 + (copy.version * 7 + static_cast<uint32_t>(deck) * 5) % 24;
  for (uint32_t i = 0; i < count; ++i) {
    if (copy.edition && i % 4 == 1) continue;
    const std::string line = "deck " + name + " version " + v + " file " + std::to_string(i) + "\n";
    std::string text;
    for (uint32_t r = 0; r < 4 + (i * 13 + copy.version) % 40; ++r) text += line;
    if (i % 3 == 0)
      files.push_back({"assets/f" + std::to_string(i) + ".js", text, "text/javascript"});
    else
      files.push_back({"slides/" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt", text, "text/plain"});
  }
  for (int k = 0; copy.edition && k < 3; ++k)
    files.push_back({"extra/e" + std::to_string(k) + ".txt", "deck " + name + " v" + v + " extra " + std::to_string(k),
                     "text/plain"});
  return files;
}

uint64_t deck_bytes(int deck, const Copy& copy) {
  uint64_t sum = 0;
  for (const auto& f : deck_files(deck, copy)) sum += f.text.size();
  return sum;
}

// ---------------------------------------------------------------------------
// The dashboard: reports what the application holds, waits for the test's
// go, then runs the three loops, each asking the test for its next command.

const char* const kDashboard = R"html(<!doctype html><html><head><title>Dashboard</title></head><body><script>
(async () => {
  const shell = window.__reraShell;
  const post = async (path, body) => (await fetch(path, { method: 'POST', body: JSON.stringify(body) })).json();
  const settle = (p) => p.then((ok) => ({ ok: ok === undefined ? null : ok }),
                               (e) => ({ err: String(e && e.message !== undefined ? e.message : e) }));
  const enc = new TextEncoder();
  const sha256 = async (bytes) =>
    Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)), (b) => b.toString(16).padStart(2, '0')).join('');

  const hello = { page: String(Math.random()), settings: await settle(shell.settings.get()), local: await settle(shell.local.list()),
                  offline: await settle(shell.offline.list()) };
  if (hello.offline.ok && hello.offline.ok.length) hello.present = await settle(shell.offline.present(hello.offline.ok[0].id));
  const { round } = await post('/hello', hello);

  async function save(op) {
    const files = [];
    for (const f of op.files) {
      const bytes = enc.encode(f.text);
      files.push({ path: f.path, type: f.type, bytes, sha256: await sha256(bytes) });
    }
    const manifest = { id: op.id, handle: op.handle, slug: op.slug, title: op.title, version: op.version, publishedAt: 1,
                       files: files.map((f) => ({ path: f.path, size: f.bytes.length, sha256: f.sha256, type: f.type })) };
    const begun = await settle(shell.offline.begin(manifest));
    if (begun.err !== undefined) return begun;
    const staged = new Set(begun.ok);
    await post('/mark', { round, step: 'puts' });
    const wanted = op.kind === 'abandon' ? files.slice(0, files.length >> 1) : files;
    for (const f of wanted) {
      if (staged.has(f.path)) continue;
      const put = await settle(shell.offline.put(op.id, op.version, f.path, f.sha256, f.bytes));
      if (put.err !== undefined) return put;
    }
    if (op.kind === 'abandon') return { ok: null };
    await post('/mark', { round, step: 'commit' });
    return settle(shell.offline.commit(op.id, op.version));
  }
  const run = {
    settings: (op) => settle(shell.settings.set({ localAiPorts: [op.port] })),
    folders: async (op) => {
      const answer = await settle(op.kind === 'forget' ? shell.local.forget(op.path) : shell.local.present(op.path));
      return { answer, list: await settle(shell.local.list()) };
    },
    offline: (op) => (op.kind === 'remove' ? settle(shell.offline.remove(op.id)) : save(op)),
  };
  const loop = async (lane) => {
    let result = null;
    for (let seq = 0; ; seq++) {
      const op = await post('/next', { round, lane, seq, result });
      if (op.stop) return;
      result = await run[lane](op);
    }
  };
  await Promise.all(['settings', 'folders', 'offline'].map(loop));
})();
</script></body></html>)html";

// ---------------------------------------------------------------------------
// The test's model of what was saved: the state last confirmed by an answer,
// and the command under way in each loop.

struct Pending {
  std::string kind;  // settings: "settings"; folders: "present", "forget";
                     // offline: "begin" (a save), "recommit" (the same copy
                     // again), "reshape" (its version with the other file
                     // list), "abandon", "remove"
  int deck = -1;
  uint32_t version = 0;
  int edition = 0;
  std::string path;
  int port = 0;
};

struct Model {
  int port = 0;                                 // 0: no extra model port saved
  std::map<std::string, uint64_t> folders;      // path -> lastUsedAt
  std::optional<Copy> committed[kDecks];        // the listed copy of each deck
  uint32_t newest[kDecks] = {0, 0, 0};          // the highest version handed out
  std::map<std::string, std::optional<Pending>> under_way;  // by loop
};

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The settings file's extra model port (0: none, or no file).
std::optional<int> saved_port(const fs::path& file, std::string& why) {
  if (!fs::exists(file)) return 0;
  const json saved = json::parse(read_text(file), nullptr, false);
  if (!saved.is_object() || !saved.contains("localAiPorts") || !saved["localAiPorts"].is_array()) {
    why = "settings.json is broken: " + read_text(file);
    return std::nullopt;
  }
  const json& ports = saved["localAiPorts"];
  if (ports.empty()) return 0;
  if (ports.size() != 1 || !ports[0].is_number_integer()) {
    why = "settings.json holds ports never asked for: " + ports.dump();
    return std::nullopt;
  }
  return ports[0].get<int>();
}

// The folder list's paths and last uses, from the file or from local.list.
std::optional<std::map<std::string, uint64_t>> folder_map(const json& list) {
  if (!list.is_array()) return std::nullopt;
  std::map<std::string, uint64_t> out;
  for (const json& f : list) {
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("lastUsedAt") ||
        !f["lastUsedAt"].is_number_unsigned())
      return std::nullopt;
    out[f["path"].get<std::string>()] = f["lastUsedAt"].get<uint64_t>();
  }
  return out;
}

// Whether `now` is `before`, or `before` with the command under way done.
bool folders_old_or_new(const std::map<std::string, uint64_t>& before, const std::map<std::string, uint64_t>& now,
                        const std::optional<Pending>& op) {
  if (now == before) return true;
  if (!op) return false;
  if (op->kind == "forget") {
    auto without = before;
    without.erase(op->path);
    return now == without;
  }
  if (now.size() != before.size()) return false;
  for (const auto& [path, used] : before) {
    auto found = now.find(path);
    if (found == now.end()) return false;
    if (path == op->path ? found->second < used : found->second != used) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

class Driver {
 public:
  // `decks`: the folder that holds our deck folders, ending with "/".
  Driver(uint64_t seed, std::string decks) : seed_(seed), decks_(std::move(decks)) {}

  // A new round: fresh plans for each loop, and no kill yet. `prefer`: the
  // kind of offline command planned whenever it can be ("reshape"), or none.
  void begin_round(int round, const std::string& prefer = "") {
    std::lock_guard lock(mutex_);
    round_ = round;
    prefer_ = prefer;
    killed_ = false;
    hello_.reset();
    answered_.clear();
    go_ = false;
    marks_.clear();
    for (const char* lane : {"settings", "folders", "offline"})
      rng_[lane].seed(seed_ * 1000003 + static_cast<uint64_t>(round) * 31 + std::hash<std::string>()(lane));
  }

  // The dashboard's report; answered once the test lets it go on.
  json hello(const std::string& body) {
    std::unique_lock lock(mutex_);
    json report = json::parse(body, nullptr, false);
    // Only our start lists our deck folders: a test variant started by
    // another test can load this page too, and must not drive the loops.
    bool ours = false;
    if (report.contains("local") && report["local"].contains("ok") && report["local"]["ok"].is_array())
      for (const json& f : report["local"]["ok"])
        ours = ours || (f.contains("path") && f["path"].is_string() && f["path"].get<std::string>().starts_with(decks_));
    if (!ours) {
      printf("[crash] round %d: another start loaded the dashboard\n", round_);
      fflush(stdout);
      return json{{"round", -1}};
    }
    if (hello_ && report.value("page", "") != hello_->value("page", "")) {
      // The dashboard loaded again in this start: the first one drives.
      printf("[crash] round %d: the dashboard loaded again: %s\n", round_, body.substr(0, 300).c_str());
      fflush(stdout);
      return json{{"round", -1}};
    }
    hello_ = std::move(report);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(120), [&] { return go_; });
    return json{{"round", round_}};
  }
  std::optional<json> wait_hello(double seconds) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return hello_.has_value(); });
    return hello_;
  }
  void let_go(bool loops) {
    std::lock_guard lock(mutex_);
    go_ = true;
    stop_loops_ = !loops;
    changed_.notify_all();
  }

  // The result of a loop's last command, and its next.
  json next(const std::string& body) {
    const json request = json::parse(body, nullptr, false);
    const std::string lane = request.value("lane", "");
    std::lock_guard lock(mutex_);
    // A page of a killed start may still be about: only this round's counts.
    if (killed_ || stop_loops_ || !rng_.count(lane) || request.value("round", -1) != round_)
      return json{{"stop", true}};
    // A request sent again (the browser retries one whose connection was
    // closed under it) gets the same answer, and confirms nothing twice.
    auto& [last_seq, last_op] = answered_.try_emplace(lane, -1, json()).first->second;
    const int seq = request.value("seq", -1);
    if (seq == last_seq) {
      printf("[crash] round %d: the %s loop's request %d came again\n", round_, lane.c_str(), seq);
      fflush(stdout);
      return last_op;
    }
    confirm(lane, request.contains("result") ? request["result"] : json());
    json op = plan(lane);
    mark(op["kind"].get<std::string>(), lane);
    last_seq = seq;
    last_op = op;
    return op;
  }
  json step(const std::string& body) {
    const json request = json::parse(body, nullptr, false);
    std::lock_guard lock(mutex_);
    if (!killed_ && request.value("round", -1) == round_) mark(request.value("step", ""), "offline");
    return json::object();
  }

  // Waits for the n-th mark of `kind` (a command about to be sent) made
  // while a command of `op_kind` (any when empty) was under way, at most
  // `seconds`; the command of that loop under way then, or nullopt.
  std::optional<Pending> wait_mark(const std::string& kind, int n, double seconds, const std::string& op_kind = "") {
    std::unique_lock lock(mutex_);
    std::optional<Pending> found;
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      int seen = 0;
      for (const auto& [mark, op] : marks_)
        if (mark == kind && (op_kind.empty() || op.kind == op_kind) && ++seen == n) found = op;
      return found.has_value();
    });
    return found;
  }

  // From here on the page's reports are ignored: what it tells after the
  // kill is about a dead application.
  void kill_now(pid_t pid) {
    {
      std::lock_guard lock(mutex_);
      killed_ = true;
    }
    ::kill(pid, SIGKILL);
  }

  Model& model() { return model_; }
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  int commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  void mark(const std::string& kind, const std::string& lane) {
    const std::optional<Pending>& op = model_.under_way[lane];
    if (!op) return;
    marks_.emplace_back(kind, *op);
    changed_.notify_all();
  }

  // An answer confirms the command under way.
  void confirm(const std::string& lane, const json& result) {
    std::optional<Pending>& op = model_.under_way[lane];
    if (!op) return;
    ++commands_;
    const bool ok = result.is_object() && result.contains("ok");
    if (lane == "settings") {
      if (ok) model_.port = op->port;
      else failures_.push_back("settings.set failed: " + result.dump());
    } else if (lane == "folders") {
      // A present runs into the folder's missing dev script once the last
      // use is saved; a forget answers null.
      const json& answer = result.contains("answer") ? result["answer"] : json();
      const bool expected = op->kind == "forget" ? answer == json{{"ok", nullptr}}
                                                 : answer == json{{"err", "This deck has no dev script to run."}};
      if (!expected) failures_.push_back(op->kind + " " + op->path + " answered " + answer.dump());
      auto list = result.contains("list") && result["list"].contains("ok") ? folder_map(result["list"]["ok"])
                                                                             : std::nullopt;
      if (list) model_.folders = *list;
      else failures_.push_back("local.list failed: " + result.dump());
    } else {
      if (!ok) {
        failures_.push_back(op->kind + " of " + kDeckIds[op->deck] + " v" + std::to_string(op->version) +
                            " failed: " + result.dump());
      } else if (op->kind == "remove") {
        model_.committed[op->deck].reset();
      } else if (op->kind != "abandon") {
        model_.committed[op->deck] = Copy{op->version, op->edition};
      }
    }
    op.reset();
  }

  json plan(const std::string& lane) {
    std::mt19937_64& rng = rng_[lane];
    Pending op;
    json out;
    if (lane == "settings") {
      op.kind = "settings";
      op.port = kFirstPort + (next_port_++ % 40000);
      out = {{"port", op.port}};
    } else if (lane == "folders") {
      std::vector<std::string> paths;
      for (const auto& [path, used] : model_.folders) paths.push_back(path);
      op.kind = paths.size() > 4 && rng() % 100 < 15 ? "forget" : "present";
      op.path = paths.empty() ? "/nowhere" : paths[rng() % paths.size()];
      out = {{"path", op.path}};
    } else {
      op.deck = static_cast<int>(rng() % kDecks);
      unsigned roll = static_cast<unsigned>(rng() % 100);
      if (prefer_ == "reshape") {
        // A saved deck, when there is one, is saved again reworked.
        for (int d = 0; d < kDecks; ++d)
          if (model_.committed[(op.deck + d) % kDecks]) {
            op.deck = (op.deck + d) % kDecks;
            roll = 40;
            break;
          }
      }
      const auto& committed = model_.committed[op.deck];
      if (committed && roll < 30) {
        op.kind = "remove";
        op.version = committed->version;
        op.edition = committed->edition;
      } else if (committed && roll < 38) {
        op.kind = "recommit";
        op.version = committed->version;
        op.edition = committed->edition;
      } else if (committed && roll < 48) {
        op.kind = "reshape";
        op.version = committed->version;
        op.edition = 1 - committed->edition;
      } else {
        op.kind = roll < 60 ? "abandon" : "begin";
        op.version = ++model_.newest[op.deck];
      }
      out = {{"id", kDeckIds[op.deck]}};
      if (op.kind != "remove") {
        json files = json::array();
        for (const auto& f : deck_files(op.deck, Copy{op.version, op.edition}))
          files.push_back({{"path", f.path}, {"text", f.text}, {"type", f.type}});
        out.update({{"handle", "crash"},
                    {"slug", kSlugs[op.deck]},
                    {"title", std::string("Deck ") + static_cast<char>('A' + op.deck)},
                    {"version", op.version},
                    {"files", files}});
      }
    }
    out["kind"] = op.kind;
    model_.under_way[lane] = op;
    return out;
  }

  uint64_t seed_;
  std::string decks_;
  int round_ = -1;
  std::string prefer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::mt19937_64> rng_;
  std::optional<json> hello_;
  bool go_ = false;
  bool stop_loops_ = false;
  bool killed_ = false;
  std::vector<std::pair<std::string, Pending>> marks_;
  std::vector<std::string> failures_;
  int next_port_ = 0;
  std::map<std::string, std::pair<int, json>> answered_;  // by loop: the last request's number and answer
  int commands_ = 0;
  Model model_;
};

// One file of a saved copy as the offline server serves it; index.html
// without the page script the server puts in.
std::optional<std::string> served(uint16_t port, const std::string& slug, const std::string& path, int& status) {
  RawHttp http(port);
  auto response = http.request("GET", "/@crash/" + slug + "/" + path, "127.0.0.1:" + std::to_string(port));
  if (!response) return std::nullopt;
  status = response->status;
  std::string body = response->body;
  if (path == "index.html") {
    const size_t start = body.find("<script>window.__VESSA_RERA__=");
    const size_t end = start == std::string::npos ? start : body.find("</script>", start);
    if (end != std::string::npos) body.erase(start, end + 9 - start);
  }
  return body;
}

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* given = getenv("VR_CRASH_SEED");
    seed = given && *given ? std::stoull(given) : std::random_device()();
    const char* rounds_given = getenv("VR_CRASH_ROUNDS");
    rounds = rounds_given && *rounds_given ? std::stoi(rounds_given) : 10;
    const char* at = getenv("VR_CRASH_AT");
    only_at = at ? at : "";
    printf("[crash] seed %llu (VR_CRASH_SEED=%llu repeats it), %d kills\n", static_cast<unsigned long long>(seed),
           static_cast<unsigned long long>(seed), rounds);
    fflush(stdout);
    driver = std::make_unique<Driver>(seed, fs::weakly_canonical(home.root / "decks").string() + "/");

    ASSERT_TRUE(host.listening());
    host.page("/app/", kDashboard);
    host.route("POST", "/hello", [this](const HostRequest& r) { return HostAnswer{200, driver->hello(r.body).dump()}; });
    host.route("POST", "/next", [this](const HostRequest& r) { return HostAnswer{200, driver->next(r.body).dump()}; });
    host.route("POST", "/mark", [this](const HostRequest& r) { return HostAnswer{200, driver->step(r.body).dump()}; });

    // Deck folders without a dev script: presenting one saves its last use
    // and then fails at once, without a process of its own.
    json folders = json::array();
    for (int i = 0; i < kFolders; ++i) {
      const fs::path folder = home.root / "decks" / ("f" + std::to_string(i));
      fs::create_directories(folder / "node_modules");
      std::ofstream(folder / "package.json") << R"({"name": "f)" << i << R"(", "version": "1.0.0"})";
      const uint64_t used = 1000 + static_cast<uint64_t>(i);
      folders.push_back({{"path", fs::canonical(folder).string()},
                         {"name", "f" + std::to_string(i)},
                         {"trusted", true},
                         {"addedAt", 1},
                         {"lastUsedAt", used}});
      driver->model().folders[fs::canonical(folder).string()] = used;
    }
    fs::create_directories(data);
    std::ofstream(data / "local.json") << json{{"folders", folders}}.dump(2);
  }

  // Starts the application, checks what its dashboard reports against the
  // model (which then takes it), and lets the loops run or not.
  void start_and_check(int round, bool loops, const std::string& prefer = "") {
    driver->begin_round(round, prefer);
    app = std::make_unique<Child>(std::vector<std::string>{VR_APP_TEST}, home.env());
    ASSERT_TRUE(app->wait_out(kStartLine, 60)) << "round " << round << ": no start\n" << app->err();
    auto hello = driver->wait_hello(90);
    ASSERT_TRUE(hello.has_value()) << "round " << round << ": the dashboard never reported\n" << app->err();
    check_hello(round, *hello);
    EXPECT_FALSE(fs::exists(data / "settings.json.tmp")) << "round " << round;
    EXPECT_FALSE(fs::exists(data / "local.json.tmp")) << "round " << round;
    driver->let_go(loops);
  }

  void check_hello(int round, const json& hello) {
    Model& model = driver->model();
    const std::string at = "round " + std::to_string(round) + " (seed " + std::to_string(seed) + "): ";
    // Settings: what the file holds.
    ASSERT_TRUE(hello["settings"].contains("ok")) << at << hello.dump();
    json expected_ports = {11434, 1234, 8080};
    if (model.port) expected_ports.push_back(model.port);
    EXPECT_EQ(hello["settings"]["ok"]["localAiPorts"], expected_ports) << at;
    // Folders: what the file holds.
    ASSERT_TRUE(hello["local"].contains("ok")) << at << hello.dump();
    auto listed = folder_map(hello["local"]["ok"]);
    ASSERT_TRUE(listed.has_value()) << at << hello["local"].dump();
    EXPECT_EQ(*listed, model.folders) << at;
    // Offline copies: each as before, or the copy being saved, or gone
    // when it was being removed; and served whole.
    ASSERT_TRUE(hello["offline"].contains("ok")) << at << hello.dump();
    const json& copies = hello["offline"]["ok"];
    std::optional<Copy> seen[kDecks];
    for (const json& copy : copies) {
      const std::string id = copy.value("id", "");
      const int deck = static_cast<int>(std::find(kDeckIds, kDeckIds + kDecks, id) - kDeckIds);
      ASSERT_LT(deck, kDecks) << at << "a copy never saved is listed: " << copy.dump();
      // Which of the version's file lists the record lists.
      for (int edition : {0, 1}) {
        const Copy listed{copy.value("version", 0u), edition};
        if (copy.value("bytes", 0ull) == deck_bytes(deck, listed) &&
            copy.value("files", 0ull) == deck_files(deck, listed).size())
          seen[deck] = listed;
      }
      EXPECT_TRUE(seen[deck].has_value()) << at << "the listing matches neither file list: " << copy.dump();
    }
    const std::optional<Pending>& op = model.under_way["offline"];
    for (int deck = 0; deck < kDecks; ++deck) {
      std::set<std::optional<Copy>> allowed{model.committed[deck]};
      if (op && op->deck == deck) {
        if (op->kind == "remove") allowed.insert(std::nullopt);
        if (op->kind == "begin" || op->kind == "recommit" || op->kind == "reshape")
          allowed.insert(Copy{op->version, op->edition});
      }
      std::string allowed_text;
      for (const auto& copy : allowed) allowed_text += copy_text(copy) + " ";
      EXPECT_TRUE(allowed.count(seen[deck])) << at << kDeckIds[deck] << " is listed as " << copy_text(seen[deck])
                                             << ", expected one of " << allowed_text;
      model.committed[deck] = seen[deck];
    }
    // Nothing left that no record names: the store was read (the list
    // answered) and nothing has changed it since.
    for (int deck = 0; deck < kDecks; ++deck) {
      const fs::path folder = data / "offline" / kDeckIds[deck];
      if (!fs::is_directory(folder)) continue;
      std::vector<std::string> strays;
      for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const bool named = name.ends_with(".partial") ||
                           (seen[deck] && (name == "meta.json" || name == "v" + std::to_string(seen[deck]->version)));
        if (!named) strays.push_back(name);
      }
      EXPECT_TRUE(strays.empty()) << at << kDeckIds[deck] << " (listed as " << copy_text(seen[deck])
                                  << ") holds what no record names: " << json(strays).dump();
    }
    if (!copies.empty()) {
      ASSERT_TRUE(hello.contains("present") && hello["present"].contains("ok")) << at << hello.dump();
      const std::string address = text_of(hello["present"]["ok"]);
      const size_t colon = address.find(':', 7);
      ASSERT_NE(colon, std::string::npos) << at << address;
      const auto port = static_cast<uint16_t>(std::stoi(address.substr(colon + 1)));
      for (int deck = 0; deck < kDecks; ++deck) {
        if (!seen[deck]) continue;
        int whole = 0;
        std::vector<std::string> broken;
        for (const DeckFile& f : deck_files(deck, *seen[deck])) {
          int status = 0;
          auto body = served(port, kSlugs[deck], f.path, status);
          if (body && status == 200 && *body == f.text) ++whole;
          else broken.push_back(f.path + (body ? " (" + std::to_string(status) + ")" : " (no answer)"));
        }
        EXPECT_TRUE(broken.empty()) << at << kDeckIds[deck] << " " << copy_text(seen[deck]) << " is listed, but "
                                    << broken.size() << " of its files are not served whole, the first: "
                                    << broken.front();
        served_files += whole;
      }
    }
    for (auto& [lane, under_way] : model.under_way) under_way.reset();
  }

  // After a kill: the two files, each the state before the command under way
  // or after it.
  void check_files(int round) {
    Model& model = driver->model();
    const std::string at = "round " + std::to_string(round) + " (seed " + std::to_string(seed) + "): ";
    std::string under_way;
    for (const auto& [lane, op] : model.under_way)
      if (op) under_way += " " + op->kind + (op->deck >= 0 ? " " + std::string(kDeckIds[op->deck]) + " v" + std::to_string(op->version) : "");
    printf("[crash] round %d: under way:%s\n", round, under_way.c_str());
    fflush(stdout);
    std::string why;
    auto port = saved_port(data / "settings.json", why);
    ASSERT_TRUE(port.has_value()) << at << why;
    const std::optional<Pending>& setting = model.under_way["settings"];
    EXPECT_TRUE(*port == model.port || (setting && *port == setting->port))
        << at << "settings.json has port " << *port << ", expected " << model.port << " or "
        << (setting ? setting->port : -1);
    model.port = *port;

    const json saved = json::parse(read_text(data / "local.json"), nullptr, false);
    ASSERT_TRUE(saved.is_object() && saved.contains("folders")) << at << "local.json is broken: "
                                                                << read_text(data / "local.json");
    auto folders = folder_map(saved["folders"]);
    ASSERT_TRUE(folders.has_value()) << at << "local.json is broken: " << saved.dump();
    EXPECT_TRUE(folders_old_or_new(model.folders, *folders, model.under_way["folders"]))
        << at << "local.json is neither the list before nor after the command under way";
    model.folders = *folders;
    model.under_way["settings"].reset();
    model.under_way["folders"].reset();
  }

  uint64_t seed = 0;
  int rounds = 10;
  std::string only_at;
  int served_files = 0;
  TempHome home{"crash-safety"};
  const fs::path data = home.root / "data" / VR_IDENTIFIER_TEST;
  FakeDeckHost host{VR_TEST_TLS, VR_TEST_PORT};
  std::unique_ptr<Driver> driver;
  std::unique_ptr<Child> app;
};

// Polls until `seen` holds, at most `seconds`, without sleeping: the moments
// watched for last a millisecond or two.
template <typename Fn>
bool spin_until(Fn seen, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!seen())
    if (Clock::now() > end) return false;
  return true;
}

TEST_F(CrashSafety, EverySaveIsOldOrNewAfterAKillAtAnyMoment) {
  std::mt19937_64 rng(seed);
  // Even rounds kill at a random pause after a random kind of command is
  // sent (a few milliseconds reach into the command's work); odd rounds
  // kill when the files show a save half done.
  struct Moment {
    std::string after;    // the mark
    int spread_ms = 0;    // the most the pause may be
    std::string watch;    // or the state on disk to wait for
    std::string op_kind;  // the offline command the mark must fall in, when not any
  };
  std::vector<Moment> timed;
  for (const auto& [after, spread] : std::vector<std::pair<std::string, int>>{
           {"settings", 8}, {"present", 8}, {"forget", 8}, {"begin", 12}, {"puts", 250},
           {"commit", 15}, {"abandon", 30}, {"recommit", 120}, {"reshape", 120}, {"remove", 10}})
    timed.push_back({after, spread, "", ""});
  std::vector<Moment> watched = {{"settings", 0, "settings.json.tmp written", ""},
                                 {"present", 0, "local.json.tmp written", ""},
                                 {"commit", 0, "new version in place", ""},
                                 {"commit", 0, "a reworked copy moved in", "reshape"},
                                 {"remove", 0, "files of the copy going", ""}};
  std::shuffle(watched.begin(), watched.end(), rng);
  if (!only_at.empty()) {
    std::erase_if(timed, [&](const Moment& m) { return m.after != only_at; });
    std::erase_if(watched, [&](const Moment& m) { return m.after != only_at && m.op_kind != only_at; });
    if (timed.empty()) timed = watched;
    if (watched.empty()) watched = timed;
  }
  ASSERT_FALSE(timed.empty()) << "VR_CRASH_AT=" << only_at << " names no kind of command";

  const fs::path store = data / "offline";
  const auto started = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    const Moment& moment = round % 2 ? watched[(round / 2) % watched.size()] : timed[rng() % timed.size()];
    // A round that waits for a reworked copy has one saved whenever it can.
    const bool reshape = moment.after == "reshape" || moment.op_kind == "reshape";
    ASSERT_NO_FATAL_FAILURE(start_and_check(round, true, reshape ? "reshape" : ""));
    const int nth = 1 + static_cast<int>(rng() % 2);
    const auto pause = std::chrono::microseconds(rng() % (static_cast<uint64_t>(moment.spread_ms) * 1000 + 1));
    const std::optional<Pending> op = driver->wait_mark(moment.after, nth, 8, moment.op_kind);
    std::string how = op ? "" : " (never sent: killed 8 s in)";
    if (op && moment.watch.empty()) {
      std::this_thread::sleep_for(pause);
      how = " " + std::to_string(pause.count()) + " us later";
    } else if (op) {
      const fs::path deck = op->deck >= 0 ? store / kDeckIds[op->deck] : store;
      const fs::path version = deck / ("v" + std::to_string(op->version));
      std::function<bool()> seen;
      if (moment.watch == "settings.json.tmp written") {
        seen = [&] { return fs::exists(data / "settings.json.tmp"); };
      } else if (moment.watch == "local.json.tmp written") {
        seen = [&] { return fs::exists(data / "local.json.tmp"); };
      } else if (moment.watch == "new version in place") {
        seen = [&] { return fs::is_directory(version / "files"); };
      } else if (moment.watch == "a reworked copy moved in") {
        // A file that only the file list being saved has, in the version's
        // own folder: the new files are there, whatever the record says.
        const std::vector<DeckFile> old_files = deck_files(op->deck, Copy{op->version, 1 - op->edition});
        fs::path only_new;
        for (const DeckFile& f : deck_files(op->deck, Copy{op->version, op->edition}))
          if (only_new.empty() && std::none_of(old_files.begin(), old_files.end(),
                                               [&](const DeckFile& o) { return o.path == f.path; }))
            only_new = version / "files" / f.path;
        seen = [only_new] { return fs::exists(only_new); };
      } else {
        const std::vector<DeckFile> files = deck_files(op->deck, Copy{op->version, op->edition});
        seen = [&, files] {
          for (const DeckFile& f : files)
            if (!fs::exists(version / "files" / f.path)) return true;
          return false;
        };
      }
      how = spin_until(seen, 5) ? " once " + moment.watch : " (" + moment.watch + " never seen: killed 5 s in)";
    }
    driver->kill_now(app->pid());
    ASSERT_EQ(app->wait_exit(30), 128 + SIGKILL) << app->err();
    printf("[crash] round %d: killed after %s #%d%s\n", round, moment.after.c_str(), nth, how.c_str());
    fflush(stdout);
    ASSERT_NO_FATAL_FAILURE(check_files(round));
    app.reset();
  }
  // The last start: checked, then ended the ordinary way.
  ASSERT_NO_FATAL_FAILURE(start_and_check(rounds, false));
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait_exit(30), 0) << app->err();

  for (const std::string& failure : driver->failures()) ADD_FAILURE() << failure;
  printf("[crash] %d kills, %d commands answered, %d saved files served whole, %.1f s\n", rounds, driver->commands(),
         served_files, std::chrono::duration<double>(Clock::now() - started).count());
}

}  // namespace
}  // namespace vr::testing

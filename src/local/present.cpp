/*
 * Takes a listed folder to a deck shown in the deck window and answers its address or a sentence.
 * start_dev_server claims the folder, settles trust and hands over to Start::run, which goes
 * through runtime, package install, port, server process and readiness wait. A stop can come from
 * another thread meanwhile, so status and child are set under the claim's id, and a step that
 * finds the claim gone ends with kStoppedEarly. A folder that already runs skips Start and has its
 * address opened again.
 */
#include "local/present.h"

#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "app/windows/rera_url.h"
#include "app/windows/window_services.h"
#include "local/create_open.h"
#include "local/job.h"
#include "local/readiness.h"
#include "local/runtime_detect.h"
#include "local/runtimes.h"
#include "local/saved_folders.h"
#include "local/tool_commands.h"
#include "local/tools.h"
#include "util/file.h"
#include "util/paths.h"
#include "util/url.h"
#include "util/url_encoding.h"

namespace vr {
namespace {

using Clock = std::chrono::steady_clock;
using Result = std::variant<DeckAddress, std::string>;

// Sets the saved folder's trust or last use, under folders_lock.
void update_saved_folder(App& app, const std::string& key, const std::function<void(Folder&)>& change) {
  // Looks the path up in the list being changed, so an entry removed since the caller took its
  // copy is not brought back.
  change_saved_folders(app, [&](std::vector<Folder>& folders) {
    for (Folder& f : folders) {
      if (f.path == key) {
        change(f);
        break;
      }
    }
  });
}

// Asks whether the folder's code may run, unless it is trusted; saves the
// trust. nullopt when it may run, else the answer.
std::optional<std::string> trust(App& app, const Folder& folder) {
  if (folder.trusted) return std::nullopt;
  auto answer = run_job("The trust question", [&] { return confirm_trust_folder(app, folder.path); });
  if (auto* failure = std::get_if<std::string>(&answer)) return std::move(*failure);
  if (!std::get<bool>(answer)) return "Not opened.";
  // Saved before the start goes on, so a start that fails later need not ask again. The caller's
  // copy of the folder stays as it was.
  update_saved_folder(app, folder.path, [](Folder& f) { f.trusted = true; });
  return std::nullopt;
}

void stamp_last_use(App& app, const std::string& key) {
  const uint64_t now = now_millis();
  update_saved_folder(app, key, [now](Folder& f) { f.last_used_at = now; });
}

// Holds a start's claim on its folder and lets it go on every way out.
class Claim {
 public:
  // Takes over an id that claim_start has already granted. Copying is deleted because a second
  // object would release the same id again.
  Claim(std::string key, uint64_t id) : key_(std::move(key)), id_(id) {}
  ~Claim() { release_start(key_, id_); }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  uint64_t id() const { return id_; }
  bool holds() const { return start_holds(key_, id_); }

 private:
  std::string key_;
  uint64_t id_;
};

// The start from a fresh claim on: runtime, install, port, dev server,
// readiness.
class Start {
 public:
  // Keeps references to the folder's path, the claim and the timings, which must outlive this
  // object; start_dev_server keeps them alive until run returns.
  Start(App& app, const Folder& folder, const Claim& claim, std::string suffix, const ReadinessTimings& timings)
      : app_(app), key_(folder.path), claim_(claim), suffix_(std::move(suffix)), timings_(timings) {}

  Result run() {
    auto choice = detect_runtime(app_, key_);
    if (!choice) return std::string(kNoRuntime);
    if (!claim_.holds()) return std::string(kStoppedEarly);
    forget_rera_child(key_);
    append_rera_log(key_, std::string("Using ") + (choice->kind == RuntimeKind::Bun ? "Bun" : "Node.js") + " at " +
                              url_internal::utf8_lossy(choice->program));

    // The presence of this folder alone decides; its content is not compared with package.json.
    if (!is_directory(path_join(key_, "node_modules"))) {
      if (!set_phase(FolderPhase::Installing)) return std::string(kStoppedEarly);
      append_rera_log(key_, "Installing packages (first run only) \u2026");
      const ToolCommand install = install_command(*choice);
      // An exception or a failed tool puts the folder into the error phase, whereas a stop returns
      // without setting a status.
      auto ran = run_job("The package install",
                         [&] { return run_claimed_tool_to_end(key_, claim_.id(), install, key_); });
      if (auto* failure = std::get_if<std::string>(&ran)) return fail(std::move(*failure));
      ClaimedToolRun& run = std::get<ClaimedToolRun>(ran);
      if (run.end == ClaimedToolRun::Stopped) return std::string(kStoppedEarly);
      if (run.end == ClaimedToolRun::Failed) return fail(std::move(run.failure));
    }

    // Nothing keeps the port reserved until the server binds it, so another program may take it
    // first; ready therefore also looks at who listens there.
    auto port = pick_free_port();
    if (!port) return fail("No free port on 127.0.0.1.");
    auto dev = dev_command(*choice, key_, *port);
    if (auto* none = std::get_if<std::string>(&dev)) return fail(std::move(*none));
    const ToolCommand& server = std::get<ToolCommand>(dev);
    if (!set_phase(FolderPhase::Starting, std::nullopt, port)) return std::string(kStoppedEarly);
    append_rera_log(key_, "$ " + describe_command(server));
    auto spawned = spawn_tool(key_, server, key_);
    if (auto* failure = std::get_if<std::string>(&spawned)) return fail(std::move(*failure));
    // The process already runs when it is registered. If the claim ended in between, it is handed
    // back and stopped here; otherwise the server would go on with nothing tracking it.
    if (auto refused = set_claimed_child(key_, claim_.id(), std::move(std::get<ReraProcess>(spawned)))) {
      stop_process_group(std::move(*refused));
      return std::string(kStoppedEarly);
    }
    return wait_until_ready(*port);
  }

 private:
  bool set_phase(FolderPhase phase, std::optional<std::string> message = std::nullopt,
                 std::optional<uint16_t> port = std::nullopt) {
    // False means the claim is no longer held, and the callers then answer kStoppedEarly.
    return set_claimed_status(app_, key_, claim_.id(), phase, std::move(message), port);
  }

  // The folder goes to "error" with the sentence, unless a stop came first.
  Result fail(std::string text) {
    if (!set_phase(FolderPhase::Error, text)) return std::string(kStoppedEarly);
    return text;
  }

  // Ready: the port takes a connection while our dev server still runs and
  // the listener there is ours.
  bool ready(uint16_t port) {
    // The tests stop at the first false, so the kernel's socket tables are read only after a
    // connection succeeded and the child was seen running.
    return loopback_port_answers(port, timings_.attempt) && rera_child_running(key_) &&
           loopback_listener_is_ours(port);
  }

  Result wait_until_ready(uint16_t port) {
    // A steady clock keeps a change of the system time from moving the deadline. With the
    // defaults, connecting and pausing take up to 300 + 400 = 700 ms a round. The limit is tested
    // after a failed try, so the port is tried at least once.
    const auto deadline = Clock::now() + timings_.limit;
    while (!ready(port)) {
      // Tested before the child, because a stop can end both, and that should not be reported as a
      // server that quit by itself.
      if (!claim_.holds()) return std::string(kStoppedEarly);
      if (!rera_child_running(key_)) return fail("The dev server stopped before it was ready \u2014 see the log.");
      if (Clock::now() > deadline) {
        // Ends the slow server before the error is reported, so that none is left running behind a
        // folder in the error phase.
        stop_rera_child(key_);
        return fail("The dev server didn't start within two minutes.");
      }
      std::this_thread::sleep_for(timings_.pause);
    }
    // Trusted first: the deck window shows a loopback address only then.
    trust_loopback_port(port);
    // A stop can still win here. The trust just given is then taken back, so that it does not pass
    // to whatever uses the port next.
    if (!set_phase(FolderPhase::Running, std::nullopt, port)) {
      untrust_loopback_port(port);
      return std::string(kStoppedEarly);
    }
    append_rera_log(key_, "\u2713 Running at http://127.0.0.1:" + std::to_string(port) + "/");
    return local_rera_url(app_, port, suffix_);
  }

  App& app_;
  const std::string& key_;
  const Claim& claim_;
  std::string suffix_;
  const ReadinessTimings& timings_;
};

}  // namespace

// An unknown view falls back to the plain deck and never becomes part of the address.
std::string_view view_suffix(std::string_view view) { return view == "presenter" ? "presenter" : ""; }

std::variant<DeckAddress, std::string> local_rera_url(App& app, uint16_t port, std::string_view suffix) {
  std::string text = "http://127.0.0.1:" + std::to_string(port) + "/" + std::string(suffix);
  auto url = Url::parse(text);
  if (!url) return "Not a valid address: " + text;
  open_in_rera_window(app, *url);
  return DeckAddress{std::move(text)};
}

std::variant<DeckAddress, std::string> start_dev_server(App& app, const std::string& key, const std::string& view,
                                                         const ReadinessTimings& timings) {
  // The path comes from the command, so it must name a listed folder before anything is run in it.
  auto listed = require_listed_folder(app, key);
  if (auto* refusal = std::get_if<std::string>(&listed)) return std::move(*refusal);
  const Folder folder = std::move(std::get<Folder>(listed));
  if (!is_directory(folder.path)) return std::string(kFolderGone);
  const std::string suffix(view_suffix(view));

  // The busy test and the claim are one step, before the trust question:
  // a second start (or a second question) meanwhile is refused.
  auto found = claim_start(key);
  if (std::holds_alternative<StartBusy>(found)) return std::string(kAlreadyStarting);
  // No claim was granted in this case, so there is none to release; trust is still settled before
  // the deck is shown.
  if (auto* running = std::get_if<StartRunning>(&found)) {
    if (auto answer = trust(app, folder)) return std::move(*answer);
    stamp_last_use(app, key);
    return local_rera_url(app, running->port, suffix);
  }
  // Declared outside the try block, so the claim is still held when the catch sets the error
  // status, and is released on every return after that.
  const Claim claim(key, std::get<StartClaimed>(found).id);
  try {
    if (auto answer = trust(app, folder)) return std::move(*answer);
    // The trust question may have stayed open for long; a stop in that time ends the start before
    // the last use is stamped.
    if (!claim.holds()) return std::string(kStoppedEarly);
    stamp_last_use(app, key);
    return Start(app, folder, claim, suffix, timings).run();
  } catch (const std::exception& e) {
    // Never left "installing" or "starting".
    std::string text = std::string("Something went wrong: ") + e.what();
    if (!set_claimed_status(app, key, claim.id(), FolderPhase::Error, text)) return std::string(kStoppedEarly);
    return text;
  }
}

}  // namespace vr

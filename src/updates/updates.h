#pragma once
// The application's own updates: the state every page, menu and the tray
// sees; the checks (in the background, when the main window gains the focus,
// and on request) with the download of a release; installing it now or on
// the way out; and the update dialogs.
//
// One process-wide record guards it all. Its lock is held only to read or
// change fields, never while a request, a download, an install, a dialog or
// an emission runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/platform.h"
#include "updates/installers.h"
#include "updates/update_state.h"
#include "updates/updater.h"
#include "util/process_value.h"

namespace vr {

inline constexpr std::chrono::seconds UPDATE_FIRST_DELAY_SECS{15};
inline constexpr std::chrono::seconds UPDATE_TICK_SECS{600};
inline constexpr uint64_t UPDATE_RECHECK_MS = 21'600'000;  // 6 hours
inline constexpr std::chrono::seconds UPDATER_TIMEOUT_SECS{60};

// What the updates need from around them; tests put in their own.
struct UpdateEnvironment {
  // A detached task on the shared pool (the loop, checks).
  std::function<void(std::function<void()>)> spawn_task;
  // A detached thread of its own (each dialog, an install from the menus).
  std::function<void(std::function<void()>)> spawn_thread;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<uint64_t()> now_millis;
  // The updater, or the text of the error building it gave.
  std::function<std::variant<std::unique_ptr<UpdateSource>, std::string>()> build_updater;
  // Why this copy can install no package at all (an AppImage build not
  // started from its AppImage, say), known before any download; else
  // nullopt.
  std::function<std::optional<std::string>()> installation_refusal;
  // Why a verified package cannot be installed here (an installation of
  // another kind, a package that cannot run on this machine), else nullopt.
  std::function<std::optional<std::string>(const DownloadedUpdate&)> check_package;
  // Why a verified package of the right kind doesn't start here, tried by
  // starting it (waiting work, never on the main thread); else nullopt.
  std::function<std::optional<std::string>(App&, const DownloadedUpdate&)> try_package;
  // Installs a downloaded package: what it replaced, or the reason of a
  // failure.
  std::function<InstallOutcome(const DownloadedUpdate&)> install;
  // What an install replaced: put back when the new version cannot start
  // (the failure's text), let go of once it has.
  std::function<std::optional<std::string>(const ReplacedInstallation&)> put_back;
  std::function<void(const ReplacedInstallation&)> let_go;
  // Stops every deck folder's tools before an install. The answer, called
  // when the install then fails, marks each folder it stopped "stopped" as
  // local_stop does.
  std::function<std::function<void(App&)>()> stop_all_local_decks;
  // RERA_NO_UPDATES is set (any value, the empty one included).
  std::function<bool()> updates_switched_off;
};

// The refusals of an install asked for now.
inline constexpr std::string_view kPresentingRefusal = "You're presenting. The update will wait until you finish.";
inline constexpr std::string_view kNothingDownloaded = "No update has been downloaded yet.";

class Updates {
 public:
  explicit Updates(UpdateEnvironment environment);
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // --- the state
  UpdateStatus update_status_snapshot();
  // Replaces the state, then emits.
  void set_update_state(App& app, UpdateState state);
  // The page event "update" to the main window, then a tray and menu rebuild.
  void emit_update_status(App& app);
  // The version of a ready update (deferred or not).
  std::optional<std::string> ready_update_version();
  // A check or download is under way.
  bool update_busy();

  // --- checks
  // A check has finished before, none runs, nothing waits to be installed
  // and more than 6 hours passed since the last one.
  bool update_check_due();
  // One check from start to end, the download included; the status after it.
  UpdateStatus check_for_update(App& app, bool interactive);
  // 15 s, a check, then every 600 s a check when due and a reminder of a
  // required update. Never returns.
  void update_loop(App& app);
  // Starts update_loop as a task.
  void start_update_loop(App& app);
  // The main window's events: gaining the focus starts a check when due.
  void on_focus_update_check(App& app, WindowEvent event);
  // Starts a check the user asked for, as a task.
  void run_menu_update_check(App& app);

  // --- installing
  // Installs the downloaded update and restarts; otherwise the refusal or
  // failure text. Never while presenting. The deck folders are stopped only
  // for a package that passes check_package; when the install fails after
  // that, each is marked stopped. When the new version cannot be started in
  // place of this process, what it replaced is put back and the
  // application carries on.
  std::optional<std::string> install_update_now(App& app);
  // The exit event's part: installs a downloaded update that passes
  // check_package, without a restart.
  void install_on_exit();
  // The menu and tray item: install the ready update, else check.
  void update_menu_action(App& app);
  // The dialog that fits the state at the end of a check.
  void after_update_check(App& app, bool interactive);
  // Asks for the restart of a required update, once at a time and never
  // while presenting.
  void prompt_required_update(App& app);

  // --- the dialogs, each on a thread of its own
  void show_app_message_dialog(App& app, std::string message);
  void show_update_required_dialog(App& app, std::string version);
  void show_update_ready_dialog(App& app, std::string version);
  void show_update_failed_dialog(App& app, std::string message);
  void show_up_to_date_dialog(App& app);

 private:
  // Marks a ready update deferred and emits.
  void defer_ready_update(App& app);
  // No update, an error's text, or the release with its verified package.
  using CheckOutcome = std::variant<NoUpdate, std::string, DownloadedUpdate>;
  // Asks the updater and downloads what it offers.
  CheckOutcome fetch_release(App& app);
  UpdateEnvironment env_;
  Guarded<UpdateStore> store_;
};

// The endpoint template and the update key of the application context,
// given once before anything checks.
void set_updater_source(std::string endpoint, std::string pubkey);

// The updater's settings: the context's endpoint template and key, the
// running version, the build's bundle type, 60-second time-outs and the
// application's user agent.
UpdaterSettings system_updater_settings();

// The real environment: the shared task pool, threads, sleeping, the wall
// clock, the updater of system_updater_settings(), the check and the
// installer of this kind of installation and the deck folders' stop.
UpdateEnvironment system_update_environment();

// The process-wide updates, made on first use with the system environment.
Updates& updates();

}  // namespace vr

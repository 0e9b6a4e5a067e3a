/*
 * Carries an update from the check through the download to the install, and keeps the record that
 * pages, menus and the tray read. A check claims check_running under the lock, works without it,
 * then writes its result, the flag and the time in one step. An install takes the package out of
 * the store, so only one caller can ever get it. A change of state is followed by an emission made
 * from a fresh snapshot. Blocking work runs in tasks and threads that hold `this` and the App by
 * plain pointer, so both must outlive them.
 */
#include "updates/updates.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/hooks.h"
#include "app/state.h"
#include "app/windows/window_services.h"
#include "bridge/events.h"
#include "commands/task_pool.h"
#include "config/build_settings.h"
#include "local/tools.h"
#include "net/http.h"
#include "updates/installers.h"
#include "updates/package_start.h"
#include "updates/versions.h"
#include "util/log.h"
#include "util/paths.h"

namespace vr {

namespace {

// The state `error`'s text, and the refusal, for a package that was not
// installed.
std::string not_installed(std::string_view reason) { return "The update didn't install: " + std::string(reason); }

// The amount that must arrive between two progress emissions.
uint64_t progress_step(std::optional<uint64_t> total) {
  // A known size gives steps of a fiftieth, but at least 65,536 bytes: 100,000,000 bytes report
  // every 2,000,000, while 1,000,000 bytes would give 20,000 and are raised to 65,536. This keeps
  // small pieces from each causing an emission and a tray rebuild.
  return total ? std::max<uint64_t>(65'536, *total / 50) : 80'000;
}

}  // namespace

Updates::Updates(UpdateEnvironment environment) : env_(std::move(environment)) {}

// --- the state -------------------------------------------------------------

UpdateStatus Updates::update_status_snapshot() {
  // State and time are copied under one lock, so they belong together. The version doesn't come
  // from the store and is filled in afterwards.
  UpdateStatus status = store_.with([](UpdateStore& s) { return UpdateStatus{{}, s.state, s.last_check_ms}; });
  status.current = version_string();
  return status;
}

void Updates::set_update_state(App& app, UpdateState state) {
  // The lock must be released before the emission, which takes it again for its snapshot.
  store_.with([&](UpdateStore& s) { s.state = std::move(state); });
  emit_update_status(app);
}

void Updates::emit_update_status(App& app) {
  emit_to_shell(app, "update", update_status_json(update_status_snapshot()));
  // The hook may be unset, in which case only the page event goes out.
  if (app_hooks().request_tray_rebuild) app_hooks().request_tray_rebuild(app);
}

std::optional<std::string> Updates::ready_update_version() {
  UpdateStatus status = update_status_snapshot();
  if (auto* ready = std::get_if<UpdateReady>(&status.state)) return ready->version;
  return std::nullopt;
}

bool Updates::update_busy() {
  UpdateStatus status = update_status_snapshot();
  return std::holds_alternative<UpdateChecking>(status.state) ||
         std::holds_alternative<UpdateDownloading>(status.state);
}

// --- checks ----------------------------------------------------------------

bool Updates::update_check_due() {
  uint64_t now = env_.now_millis();
  return store_.with([&](UpdateStore& s) {
    // Zero means the loop's first check hasn't finished, so gaining the focus right after the
    // start doesn't get ahead of it. A failed check sets the time too and is not retried before
    // the interval is over.
    if (s.last_check_ms == 0 || s.check_running || s.downloaded) return false;
    // When the clock was set back, the unsigned difference would wrap to a huge age and make a
    // check due at once; it counts as 0 instead.
    uint64_t age = now > s.last_check_ms ? now - s.last_check_ms : 0;
    return age > UPDATE_RECHECK_MS;
  });
}

// Does its work on the calling thread and sets only the downloading state itself. Every outcome
// goes back to check_for_update, which turns it into the final state.
Updates::CheckOutcome Updates::fetch_release(App& app) {
  auto built = env_.build_updater();
  if (auto* error = std::get_if<std::string>(&built)) return *error;
  const UpdateSource& updater = *std::get<std::unique_ptr<UpdateSource>>(built);
  UpdateCheckResult found = updater.check();
  if (auto* error = std::get_if<std::string>(&found)) return *error;
  if (std::holds_alternative<NoUpdate>(found)) return NoUpdate{};

  Release& release = std::get<Release>(found);
  // A copy that can install no package says so before it downloads one.
  if (auto why = env_.installation_refusal()) return not_installed(*why);
  set_update_state(app, UpdateDownloading{release.version, 0, std::nullopt});
  uint64_t received = 0;
  uint64_t emitted_at = 0;
  auto progress = [&](uint64_t piece, std::optional<uint64_t> total) {
    received += piece;
    // With a total of 100,000,000, pieces add up silently until 2,000,000 bytes have come since
    // the last emission. The final bytes may stay unreported, so a page can't count on seeing
    // `received` reach `total`.
    if (received - emitted_at < progress_step(total)) return;
    emitted_at = received;
    set_update_state(app, UpdateDownloading{release.version, received, total});
  };
  DownloadResult downloaded = updater.download(release, progress);
  if (auto* failure = std::get_if<DownloadFailure>(&downloaded))
    return "The update to " + release.version + " didn't download: " + failure->reason;
  // The release is moved only here because the progress callback and the failure text above still
  // read its version.
  DownloadedUpdate update{std::move(release), std::move(std::get<std::string>(downloaded))};
  // A package that can never install here, or that doesn't start here, is
  // not announced: nothing offers a restart for it. It is started only once
  // its signature has verified.
  if (auto why = env_.check_package(update)) return not_installed(*why);
  if (auto why = env_.try_package(app, update)) return not_installed(*why);
  return update;
}

// Blocks until the check and any download are over, so it belongs in a task and not on the main
// thread. The caller that sets check_running is the one that must clear it.
UpdateStatus Updates::check_for_update(App& app, bool interactive) {
  bool started = store_.with([](UpdateStore& s) {
    // Test and claim happen under one lock, so two callers can't both start. A package that
    // already waits also stops the check, which keeps the ready state from being overwritten.
    if (s.check_running || s.downloaded) return false;
    s.check_running = true;
    s.state = UpdateChecking{};
    return true;
  });
  if (!started) {
    // The user still gets an answer from the present state: a ready update shows its dialog again.
    // While another check or download runs, no dialog appears.
    if (interactive) after_update_check(app, true);
    return update_status_snapshot();
  }
  emit_update_status(app);

  CheckOutcome result;
  // An exception that got past this point would leave check_running set, and no later check could
  // start.
  try {
    result = fetch_release(app);
  } catch (const std::exception& e) {
    // Out of memory for a large package, say: the check still ends.
    result = std::string("The update check failed: ") + e.what();
  }

  const std::string running = version_string();
  // Read after the work, so the interval to the next check counts from the end of a long download
  // and not from its start.
  uint64_t now = env_.now_millis();
  // Flag, time, state and package change together. Otherwise another thread could see a finished
  // check with its old state, or a ready state with no package behind it.
  store_.with([&](UpdateStore& s) {
    s.check_running = false;
    s.last_check_ms = now;
    if (auto* error = std::get_if<std::string>(&result)) {
      s.state = UpdateError{*error};
    } else if (std::holds_alternative<NoUpdate>(result)) {
      s.state = UpdateUpToDate{now};
    } else {
      DownloadedUpdate& update = std::get<DownloadedUpdate>(result);
      // The state copies version and notes before the move below empties the release.
      s.state = UpdateReady{update.release.version, update.release.notes,
                            is_update_required(update.release.raw, running), false};
      s.downloaded = std::move(update);
    }
  });
  if (auto* error = std::get_if<std::string>(&result)) log_err("[deck] update check failed: " + *error);
  emit_update_status(app);
  // Called with the lock released, since it takes its own snapshot and may open a dialog.
  after_update_check(app, interactive);
  return update_status_snapshot();
}

// Sleeps on the thread it was started on and so keeps that thread for as long as the process runs.
void Updates::update_loop(App& app) {
  env_.sleep(UPDATE_FIRST_DELAY_SECS);
  check_for_update(app, false);
  for (;;) {
    env_.sleep(UPDATE_TICK_SECS);
    // Due is only looked at once per tick, so a check can start up to 600 s after the six hours
    // are over.
    if (update_check_due()) check_for_update(app, false);
    UpdateStatus status = update_status_snapshot();
    // Repeats the request for a required update at every tick. A dialog that is still open makes
    // the call do nothing, also when the check just above has opened one.
    if (auto* ready = std::get_if<UpdateReady>(&status.state); ready && ready->mandatory) prompt_required_update(app);
  }
}

void Updates::start_update_loop(App& app) {
  App* handle = &app;
  env_.spawn_task([this, handle] { update_loop(*handle); });
}

void Updates::on_focus_update_check(App& app, WindowEvent event) {
  if (event != WindowEvent::Focused) return;
  // The switch is asked about here for checks on focus; a check from the menu doesn't look at it.
  // Two quick focus events can both pass, and the claim in check_for_update then turns away the
  // one that overlaps.
  if (!update_check_due() || env_.updates_switched_off()) return;
  App* handle = &app;
  env_.spawn_task([this, handle] { check_for_update(*handle, false); });
}

void Updates::run_menu_update_check(App& app) {
  App* handle = &app;
  // Passing true makes the outcome visible: up to date, ready and failed each get a dialog, where
  // a background check stays quiet.
  env_.spawn_task([this, handle] { check_for_update(*handle, true); });
}

// --- installing ------------------------------------------------------------

void Updates::defer_ready_update(App& app) {
  // Only the flag changes. State and package stay, so the update can still be installed later or
  // on the way out.
  store_.with([](UpdateStore& s) {
    if (auto* ready = std::get_if<UpdateReady>(&s.state)) ready->deferred = true;
  });
  emit_update_status(app);
}

// The order matters: presenting is ruled out first, then the package is taken, checked again, the
// decks are stopped, and only then is anything installed. Blocks throughout, so it needs a thread
// that may wait.
std::optional<std::string> Updates::install_update_now(App& app) {
  // Must come before the package is taken, or a refusal would lose it.
  if (is_presenting(app)) {
    defer_ready_update(app);
    return std::string(kPresentingRefusal);
  }
  // Taking the package and emptying the store is one step. A second click, or the exit while this
  // runs, finds nothing and can't install the same package twice.
  std::optional<DownloadedUpdate> update = store_.with([](UpdateStore& s) { return std::exchange(s.downloaded, {}); });
  if (!update) return std::string(kNothingDownloaded);
  // Checked again before the decks stop: the installation may have changed
  // since the download.
  std::optional<std::string> reason = env_.check_package(*update);
  if (!reason) {
    // The decks are stopped by this call. The function it returns is kept for the failure path,
    // where it marks them as stopped.
    std::function<void(App&)> mark_decks_stopped = env_.stop_all_local_decks();
    InstallOutcome installed = env_.install(*update);
    if (auto* replaced = std::get_if<ReplacedInstallation>(&installed)) {
      // What the install replaced stays until the new version has started
      // in place of this process: the restart returns only when it has not.
      std::optional<std::string> failed = app.restart();
      if (!failed) {
        env_.let_go(*replaced);
        return std::nullopt;
      }
      // When putting back fails as well, both reasons are joined as "first; second", so the text
      // tells that the old installation wasn't restored.
      reason = package_does_not_start(*failed);
      if (auto why = env_.put_back(*replaced)) *reason += "; " + *why;
    } else {
      reason = std::move(std::get<std::string>(installed));
    }
    // Reached after a failed install and after a failed restart, but not when check_package
    // refused, since no deck was stopped then.
    mark_decks_stopped(app);
  }
  std::string text = not_installed(*reason);
  // The package is already out of the store, so the error doesn't block anything: the next menu
  // click starts a new check, which may download it again.
  set_update_state(app, UpdateError{text});
  return text;
}

// Has no App to emit to or show a dialog with, so a failure goes to the log only. A deferred
// update is installed here too, as its package is still in the store.
void Updates::install_on_exit() {
  std::optional<DownloadedUpdate> update = store_.with([](UpdateStore& s) { return std::exchange(s.downloaded, {}); });
  if (!update) return;
  log_out("[deck] installing " + update->release.version + " on the way out");
  std::optional<std::string> reason = env_.check_package(*update);
  if (!reason) {
    // No restart follows: nothing is kept to put back.
    InstallOutcome installed = env_.install(*update);
    if (auto* replaced = std::get_if<ReplacedInstallation>(&installed)) {
      env_.let_go(*replaced);
    } else {
      reason = std::move(std::get<std::string>(installed));
    }
  }
  if (reason) log_err("[deck] the update didn't install on quit: " + *reason);
}

void Updates::update_menu_action(App& app) {
  UpdateStatus status = update_status_snapshot();
  // Every other state leads to a check, the error state included, so the same menu item serves as
  // a retry.
  if (!std::holds_alternative<UpdateReady>(status.state)) {
    run_menu_update_check(app);
    return;
  }
  // The deck stops and the installer's password question must not hold up
  // the windows: the install runs on a thread of its own.
  App* handle = &app;
  env_.spawn_thread([this, handle] {
    // A text comes back only when nothing was installed for good; without one there is nothing to
    // show.
    if (auto refusal = install_update_now(*handle)) show_app_message_dialog(*handle, *refusal);
  });
}

// Reads the state afresh instead of taking the outcome as an argument, so it also serves a caller
// whose check never started. States without a branch here show nothing.
void Updates::after_update_check(App& app, bool interactive) {
  UpdateStatus status = update_status_snapshot();
  if (std::holds_alternative<UpdateUpToDate>(status.state)) {
    if (interactive) show_up_to_date_dialog(app);
  } else if (auto* ready = std::get_if<UpdateReady>(&status.state)) {
    // A required update asks even after a background check; the other outcomes speak up only when
    // the user asked.
    if (ready->mandatory) {
      prompt_required_update(app);
    } else if (interactive) {
      show_update_ready_dialog(app, ready->version);
    }
  } else if (auto* error = std::get_if<UpdateError>(&status.state)) {
    if (interactive) show_update_failed_dialog(app, error->message);
  }
}

void Updates::prompt_required_update(App& app) {
  // Nothing is asked now, but the state stays ready and mandatory, so the loop's next tick comes
  // back here.
  if (is_presenting(app)) {
    defer_ready_update(app);
    return;
  }
  std::optional<std::string> version = store_.with([](UpdateStore& s) -> std::optional<std::string> {
    auto* ready = std::get_if<UpdateReady>(&s.state);
    // prompt_open is tested and set under one lock, so a tick and a check that ends at the same
    // moment can't open two dialogs. The version is copied out for use after the lock is released.
    if (s.prompt_open || !ready) return std::nullopt;
    s.prompt_open = true;
    return ready->version;
  });
  if (version) show_update_required_dialog(app, *version);
}

// --- the dialogs -----------------------------------------------------------

void Updates::show_app_message_dialog(App& app, std::string message) {
  App* handle = &app;
  env_.spawn_thread([handle, message = std::move(message)] {
    handle->dialogs().ask(MessageDialog{"Vessa Rera", message, MessageKind::Info, {"OK"}});
  });
}

void Updates::show_update_required_dialog(App& app, std::string version) {
  App* handle = &app;
  env_.spawn_thread([this, handle, version = std::move(version)] {
    MessageDialog dialog{"Update required",
                         "This version of Vessa Rera is no longer supported. Version " + version +
                             " has been downloaded; restart to finish updating.",
                         MessageKind::Warning,
                         {"Restart now", "In a minute"}};
    // A refusal or failure is not shown: its state change reaches pages and menus.
    if (handle->dialogs().ask(dialog)) install_update_now(*handle);
    // Cleared only after the answer and any install are over, so no second dialog opens meanwhile.
    // If the user put it off, the state is still ready and the loop asks again at its next tick.
    store_.with([](UpdateStore& s) { s.prompt_open = false; });
  });
}

void Updates::show_update_ready_dialog(App& app, std::string version) {
  App* handle = &app;
  env_.spawn_thread([this, handle, version = std::move(version)] {
    MessageDialog dialog{"Update ready",
                         "Vessa Rera " + version +
                             " is ready. Restart now to finish updating, or keep working \u2014 it installs the next "
                             "time you quit.",
                         MessageKind::Info,
                         {"Restart now", "Later"}};
    // Declining changes nothing: the package stays in the store for install_on_exit. A refusal is
    // not shown here either, as its state change is emitted.
    if (handle->dialogs().ask(dialog)) install_update_now(*handle);
  });
}

void Updates::show_update_failed_dialog(App& app, std::string message) {
  App* handle = &app;
  env_.spawn_thread([handle, message = std::move(message)] {
    handle->dialogs().ask(MessageDialog{
        "Update check failed", "Couldn't check for updates.\n\n" + message, MessageKind::Warning, {"OK"}});
  });
}

void Updates::show_up_to_date_dialog(App& app) {
  App* handle = &app;
  env_.spawn_thread([handle] {
    handle->dialogs().ask(MessageDialog{
        "You're up to date", "Vessa Rera " + version_string() + " is the newest version.", MessageKind::Info, {"OK"}});
  });
}

// --- the process's own -----------------------------------------------------

namespace {

struct UpdaterSource {
  std::string endpoint;
  std::string pubkey;
};

// A local static is made on first use and made once even with several threads, so no order of
// start-up between source files matters.
Guarded<UpdaterSource>& updater_source() {
  static Guarded<UpdaterSource> source;
  return source;
}

}  // namespace

void set_updater_source(std::string endpoint, std::string pubkey) {
  updater_source().with([&](UpdaterSource& s) { s = UpdaterSource{std::move(endpoint), std::move(pubkey)}; });
}

UpdaterSettings system_updater_settings() {
  // Works on a copy, so the lock isn't held while the settings are put together.
  UpdaterSource source = updater_source().copy();
  UpdaterSettings settings;
  settings.endpoint = source.endpoint;
  settings.pubkey = source.pubkey;
  settings.current_version = version_string();
  settings.bundle_type = std::string(build_settings().bundle_type);
  settings.version_differs = [](std::string_view running, std::string_view offered) {
    return version_differs(running, offered);
  };
  settings.connect_timeout = UPDATER_TIMEOUT_SECS;
  settings.check_timeout = UPDATER_TIMEOUT_SECS;
  settings.stall_timeout = UPDATER_TIMEOUT_SECS;
  settings.user_agent = user_agent();
  settings.extra_ca_file = std::string(build_settings().extra_ca_file);
  return settings;
}

UpdateEnvironment system_update_environment() {
  UpdateEnvironment env;
  // Without a thread to spare the work is dropped, as a check that never
  // started; the next look or click tries again.
  env.spawn_task = [](std::function<void()> task) {
    try {
      spawn_task(std::move(task));
    } catch (const std::system_error& e) {
      log_err(std::string("[deck] could not start the update work: ") + e.what());
    }
  };
  env.spawn_thread = [](std::function<void()> job) {
    try {
      // Nobody joins these threads, since a dialog may stay open for as long as the user likes.
      std::thread(std::move(job)).detach();
    } catch (const std::system_error& e) {
      log_err(std::string("[deck] could not start the update work: ") + e.what());
    }
  };
  env.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  env.now_millis = [] { return now_millis(); };
  env.build_updater = []() -> std::variant<std::unique_ptr<UpdateSource>, std::string> {
    // The settings are read anew for each check, so a source set later counts from the next check
    // on.
    auto built = Updater::build(system_updater_settings());
    if (auto* error = std::get_if<std::string>(&built)) return *error;
    return std::move(std::get<std::unique_ptr<Updater>>(built));
  };
  env.installation_refusal = [] { return installation_refusal(system_installer_settings()); };
  env.check_package = [](const DownloadedUpdate& update) {
    return update_package_refusal(system_installer_settings(), update.package);
  };
  env.try_package = [](App& app, const DownloadedUpdate& update) -> std::optional<std::string> {
    // A .deb or .rpm is no program of its own: the package manager installs it.
    if (system_installer_settings().bundle_type != "appimage") return std::nullopt;
    PackageStartSettings settings;
    settings.folder = path_join(app_data_dir(app), "update-try");
    return package_start_failure(update.package, update.release.version, settings);
  };
  env.install = [](const DownloadedUpdate& update) {
    return install_update_package(system_installer_settings(), update.package);
  };
  env.put_back = [](const ReplacedInstallation& replaced) { return put_back(replaced); };
  env.let_go = [](const ReplacedInstallation& replaced) { let_go(replaced); };
  env.stop_all_local_decks = [] {
    return std::function<void(App&)>(
        [stopped = stop_all_local_decks()](App& app) { mark_local_decks_stopped(app, stopped); });
  };
  env.updates_switched_off = [] { return std::getenv("RERA_NO_UPDATES") != nullptr; };
  return env;
}

Updates& updates() {
  // Never destroyed: detached tasks and dialog threads refer to it.
  static Updates* instance = new Updates(system_update_environment());
  return *instance;
}

}  // namespace vr

#include "app/windows/window_services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/main_thread.h"
#include "app/windows/rera_url.h"
#include "app/windows/windows.h"
#include "config/build_settings.h"
#include "app/setup.h"
#include "util/file.h"
#include "util/log.h"
#include "util/process_value.h"

namespace vr {

void open_in_rera_window(App& app, const Url& url) {
  if (!is_rera_url(url)) return;
  // The deck window is looked up and built in one step on the main thread,
  // so two addresses opened at once never make two deck windows.
  App* handle = &app;
  app.main_thread().post([handle, url] { open_rera_window(*handle, url); });
}

void focus_main_window(App& app) {
  if (auto main = app.window("main")) {
    main->unminimize();
    main->show();
    main->focus();
  }
}

std::shared_ptr<Window> focused_or_main_window(App& app) {
  for (auto& window : app.windows())
    if (window->is_focused().value_or(false)) return window;
  return app.window("main");
}

void reload_page(const std::shared_ptr<Window>& window) {
  if (!window) return;
  if (window->shows_load_failure().value_or(false)) {
    window->reload();
  } else {
    window->eval("location.reload()");
  }
}

Url launcher_url(std::optional<std::string_view> next) {
  std::string text(kLauncherIndex);
  if (next) text += "?next=" + form_urlencode(*next);
  auto url = Url::parse(text);
  if (!url) std::abort();  // the launcher URL parses
  return *url;
}

void show_launcher(App& app) {
  if (auto main = app.window("main")) main->navigate(launcher_url().href());
}

void show_launcher_with_next(App& app, std::string_view next) {
  if (auto main = app.window("main")) main->navigate(launcher_url(next).href());
}

std::shared_ptr<Window> main_window_webviews(App& app) { return app.window("main"); }

bool is_presenting(App& app) { return app.window("share") || app.window("rera"); }

Guarded<ShareFillWatch>& share_fill_watch() {
  static Guarded<ShareFillWatch> watch;
  return watch;
}

namespace {

// Looks, a moment after a fill, whether the desktop did anything with it.
void check_fill_later(App& app, const std::shared_ptr<Window>& share, bool was_maximized, std::optional<Size> before) {
  uint64_t fill = share_fill_watch().with([](ShareFillWatch& watch) { return watch.warned ? 0 : ++watch.fills; });
  if (fill == 0) return;
  std::weak_ptr<Window> weak = share;
  app.main_thread().post_after(kFillCheckDelay, [weak, fill, was_maximized, before] {
    auto window = weak.lock();
    if (!window) return;
    auto maximized = window->is_maximized();
    auto size = window->inner_size_physical();
    if (!maximized || !size) return;  // the window has gone
    if (*maximized != was_maximized) return;
    if (before && (size->width != before->width || size->height != before->height)) return;
    bool warn = share_fill_watch().with([fill](ShareFillWatch& watch) {
      if (watch.warned || watch.fills != fill) return false;
      return watch.warned = true;
    });
    if (warn) log_err(kFillIgnored);
  });
}

}  // namespace

void share_fill_screen(App& app) {
  auto share = app.window("share");
  if (!share) return;
  if (!app.can_place_windows()) {
    // The window system places the windows (Wayland): a size alone would
    // leave the window hanging off its monitor. Maximising fills the
    // monitor the window is on, panels respected.
    const bool was_maximized = share->is_maximized().value_or(false);
    const std::optional<Size> before = share->inner_size_physical();
    if (was_maximized) {
      share->unmaximize();
      share->set_size(kShareWidth, kShareHeight);
    } else {
      share->maximize();
    }
    check_fill_later(app, share, was_maximized, before);
    return;
  }
  auto monitor = share->current_monitor();
  if (!monitor) return;
  const Rect& area = monitor->work_area;
  Size inner = share->inner_size_physical().value_or(Size{0, 0});
  if (std::abs(inner.width - area.width) > FILL_MATCH_SLACK || std::abs(inner.height - area.height) > FILL_MATCH_SLACK) {
    share->set_position_physical(area.x, area.y);
    share->set_size_physical(area.width, area.height);
  } else {
    share->set_size(kShareWidth, kShareHeight);
    share->center();
  }
}

void resize_share_window(App& app, double width, double height) {
  if (auto share = app.window("share")) {
    share->set_size(width, height);
    if (app.can_place_windows()) share->center();
  }
}

namespace {

bool private_dir_we_own(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 0777) == 0700;
}

// The fallback when no data folder can be resolved: the temporary folder
// joined with the identifier, but only when it is a private folder of ours;
// otherwise a fresh private folder, made once per process and made again
// only when it no longer is a private folder of ours (a cleaner of the
// temporary folder removed it, and another user may have taken its name).
std::string temporary_data_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string path = base + "/" + std::string(build_settings().identifier);
  mkdir(path.c_str(), 0700);
  if (private_dir_we_own(path)) return path;
  static Guarded<std::string> fresh;
  return fresh.with([&base](std::string& made) {
    if (made.empty() || !private_dir_we_own(made)) {
      std::string pattern = base + "/" + std::string(build_settings().identifier) + ".XXXXXX";
      made = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    return made;
  });
}

}  // namespace

std::string app_data_dir(App& app) {
  if (auto dir = app.data_dir()) {
    // Missing parents get the usual modes; the folder itself is private,
    // also when an older version made it open to others.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(*dir).parent_path(), ignored);
    keep_dir_private(*dir);
    return *dir;
  }
  return temporary_data_dir();
}

uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace vr

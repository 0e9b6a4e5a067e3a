/*
 * Stands in for the app's windows, dialogs, menus, tray and main thread, so that a test can drive
 * them and look at what was asked of them. The fake app holds one fake main thread and one set of
 * fake dialogs, keeps its windows by label, and hands out menu and tray handles that write back
 * into its own public fields. Calls are mostly recorded rather than acted on, and a test sets
 * fields beforehand to choose an answer or a failure. Only the main thread and the dialogs lock
 * their state; windows and the app's own fields have no lock.
 */
#pragma once
// Fakes of the platform interfaces for unit tests.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/platform.h"

namespace vr::testing {

// A main thread that runs posted work only when the test pumps it.
class FakeMainThread : public MainThread {
 public:
  bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    // Once closed, work is dropped without a word to the caller.
    if (!closed_) queue_.push_back(std::move(work));
  }
  // Timers are kept until the test runs them, whatever their delay.
  void post_after(std::chrono::milliseconds delay, std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    if (!closed_) timers_.emplace_back(delay, std::move(work));
  }
  // The delays of the timers not yet run, in the order they were set.
  std::vector<std::chrono::milliseconds> timer_delays() {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> delays;
    for (auto& timer : timers_) delays.push_back(timer.first);
    return delays;
  }
  // Runs every timer set so far, as if its time had come; returns how many ran.
  int run_timers() {
    std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> due;
    {
      // The timers are taken out under the lock but run without it, since a timer that posts or
      // sets another would otherwise deadlock on this mutex. One set while these run waits for the
      // next call and isn't counted in this one.
      std::lock_guard lock(mutex_);
      due.swap(timers_);
    }
    for (auto& timer : due) timer.second();
    return static_cast<int>(due.size());
  }
  // Runs what is queued; returns how many ran.
  int pump() {
    std::deque<std::function<void()>> batch;
    {
      // Same scheme as the timers: work posted by running work lands in the emptied queue, so one
      // pump never loops on work that posts itself again.
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
    }
    for (auto& w : batch) w();
    return static_cast<int>(batch.size());
  }
  void close() {
    // Declared before the lock, so it is destroyed after the unlock: whatever the queued closures
    // own may then call post from a destructor without deadlock.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    timers_.clear();
  }
  // Counts posted work only; waiting timers are not included.
  size_t queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  // The thread that constructs the fake counts as the main one, whichever thread pumps later.
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> timers_;
  bool closed_ = false;
};

// The second step of a scheme request, as the platform takes it: when the
// handler asked for the body, hands it over (TooLarge, with nothing kept,
// when it is longer than the limit). Returns the limit asked for, or nullopt
// when the handler read no body.
inline std::optional<size_t> send_body(std::optional<BodyRead> wanted, std::string body) {
  if (!wanted) return std::nullopt;
  SchemeBody read;
  // The limit itself still fits: with max_bytes 4, a body of 4 bytes is handed over and one of 5
  // gives TooLarge with bytes left empty.
  if (body.size() > wanted->max_bytes) {
    read.status = SchemeBody::Status::TooLarge;
  } else {
    read.bytes = std::move(body);
  }
  // Called before this function returns, on the caller's thread, so a test can check the handler's
  // reaction right after.
  wanted->then(std::move(read));
  return wanted->max_bytes;
}

// Writes each command to the log as one line of text, in call order, and answers queries from
// fields the test may set. Most commands change nothing but the log: focus leaves focused as it
// was, and close leaves the window in the app's map.
class FakeWindow : public Window {
 public:
  // The address is read from the stored spec, because the parameter has already been moved from;
  // this relies on spec being declared before current_url.
  explicit FakeWindow(WindowSpec s) : spec(std::move(s)), current_url(spec.url) {}
  const std::string& label() const override { return spec.label; }
  void navigate(std::string url) override { log.push_back("navigate " + url), current_url = url; }
  void navigate_unstored(std::string url, std::string secret) override {
    // The secret is logged only when there is one, so a test can tell the two kinds of call apart.
    log.push_back("navigate unstored " + url + (secret.empty() ? "" : " (secret " + secret + ")"));
    current_url = url;
  }
  void eval(std::string script) override { log.push_back("eval " + script); }
  void reload() override { log.push_back("reload"); }
  void show() override { log.push_back("show"); }
  void hide() override { log.push_back("hide"); }
  void unminimize() override { log.push_back("unminimize"); }
  void minimize() override { log.push_back("minimize"); }
  void focus() override { log.push_back("focus"); }
  void close() override { log.push_back("close"); }
  void set_title(std::string t) override { log.push_back("title " + t); }
  void set_size(double w, double h) override {
    // Fractions are cut off, not rounded: 800.9 by 600.5 is logged as "size 800x600".
    log.push_back("size " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
  }
  void set_size_physical(int w, int h) override {
    log.push_back("psize " + std::to_string(w) + "x" + std::to_string(h));
  }
  void set_position_physical(int x, int y) override {
    log.push_back("ppos " + std::to_string(x) + "," + std::to_string(y));
  }
  void center() override { log.push_back("center"); }
  void maximize() override { log.push_back("maximize"), maximized = true; }
  void unmaximize() override { log.push_back("unmaximize"), maximized = false; }
  std::optional<bool> is_focused() override { return focused; }
  // Stays true even after hide; whether a window was hidden shows only in the log.
  std::optional<bool> is_visible() override { return true; }
  std::optional<bool> is_maximized() override { return maximized; }
  std::optional<std::string> url() override { return current_url; }
  std::optional<bool> shows_load_failure() override { return load_failed; }
  std::optional<Size> inner_size_physical() override { return inner; }
  std::optional<MonitorInfo> current_monitor() override { return monitor; }
  std::optional<Point> position_physical() override { return position; }

  WindowSpec spec;
  std::string current_url;
  std::vector<std::string> log;
  std::optional<bool> focused = false;
  // The geometry answers are nullopt until a test fills them in; the size and position commands
  // don't update them.
  std::optional<Size> inner;
  std::optional<MonitorInfo> monitor;
  std::optional<Point> position;
  std::optional<bool> maximized = false;
  std::optional<bool> load_failed = false;
};

// Dialogs answered by the test: each call is recorded, then answered by
// the test's function (which may wait), else by the queued answers, else as
// dismissed.
class FakeDialogs : public Dialogs {
 public:
  bool ask(const MessageDialog& dialog) override {
    std::function<bool(const MessageDialog&)> answer;
    {
      std::lock_guard lock(mutex);
      asked.push_back(dialog);
      // Copied under the lock and called after it is released, so an answer that waits doesn't
      // block other threads that ask or read the record.
      answer = on_ask;
      // With a function set, the queued answers are neither used nor consumed.
      if (!answer && !answers.empty()) {
        bool a = answers.front();
        answers.pop_front();
        return a;
      }
    }
    return answer ? answer(dialog) : false;
  }
  std::optional<std::string> pick_folder(const std::string& title) override {
    std::function<std::optional<std::string>(const std::string&)> answer;
    {
      std::lock_guard lock(mutex);
      picked.push_back(title);
      answer = on_pick;
      // A queued nullopt is an answer too: it stands for a dialog the user dismissed, and is
      // consumed like a folder.
      if (!answer && !folders.empty()) {
        auto f = folders.front();
        folders.pop_front();
        return f;
      }
    }
    return answer ? answer(title) : std::nullopt;
  }
  // For a test that looks on while another thread may still be asking; reading the field directly
  // would race.
  std::vector<MessageDialog> asked_copy() {
    std::lock_guard lock(mutex);
    return asked;
  }
  std::vector<std::string> picked_copy() {
    std::lock_guard lock(mutex);
    return picked;
  }

  std::mutex mutex;
  std::vector<MessageDialog> asked;
  std::vector<std::string> picked;
  std::deque<bool> answers;
  std::deque<std::optional<std::string>> folders;
  std::function<bool(const MessageDialog&)> on_ask;
  std::function<std::optional<std::string>(const std::string&)> on_pick;
};

// Windows, menus and the tray are made here and kept in public fields, so a test can check them
// without going through the interfaces. Each failure string, when not empty, makes its call return
// that text before anything is recorded.
class FakeApp : public App {
 public:
  Dialogs& dialogs() override { return dialog; }
  MainThread& main_thread() override { return main; }
  std::shared_ptr<Window> window(std::string_view label) override {
    auto it = open.find(std::string(label));
    return it == open.end() ? nullptr : it->second;
  }
  bool can_place_windows() override { return placeable; }
  std::vector<std::shared_ptr<Window>> windows() override {
    std::vector<std::shared_ptr<Window>> out;
    // The map gives the windows in label order, not in the order they were opened.
    for (auto& [k, w] : open) out.push_back(w);
    return out;
  }
  std::variant<std::shared_ptr<Window>, std::string> create_window(WindowSpec spec) override {
    if (!create_failure.empty()) return create_failure;
    // Has to come before the spec is moved into the window. A second window with the same label
    // replaces the first in the map, while this list keeps both.
    created.push_back(spec.label);
    auto w = std::make_shared<FakeWindow>(std::move(spec));
    open[w->label()] = w;
    return std::shared_ptr<Window>(w);
  }
  std::optional<std::string> data_dir() override { return data; }
  std::optional<std::string> config_dir() override { return config; }
  std::variant<std::shared_ptr<MenuBarHandle>, std::string> install_app_menu(const MenuModel& model,
                                                                              const AboutDetails& details) override {
    if (!menu_failure.empty()) return menu_failure;
    menu = model;
    about = details;
    return std::shared_ptr<MenuBarHandle>(std::make_shared<FakeMenuBar>(*this));
  }
  void add_menu_event_handler(std::function<void(const std::string&)> handler) override {
    menu_handlers.push_back(std::move(handler));
  }
  std::variant<std::shared_ptr<TrayHandle>, std::string> create_tray(const TraySpec& spec) override {
    if (!tray_failure.empty()) return tray_failure;
    tray_spec = spec;
    // The first entry is the menu the tray was created with and set_menu appends the later ones,
    // so the last is the current one: a creation and two changes give three.
    tray_menus.push_back(spec.menu);
    return std::shared_ptr<TrayHandle>(std::make_shared<FakeTray>(*this));
  }
  // Opens a window as its builder would; returns the fake.
  std::shared_ptr<FakeWindow> open_window(const std::string& label, const std::string& url = "about:blank") {
    WindowSpec spec;
    spec.label = label;
    spec.url = url;
    create_window(spec);
    return open[label];
  }
  void click(const std::string& id) {
    // Handlers run at once, in the order they were added, and the id isn't checked against the
    // installed menu.
    for (auto& h : menu_handlers) h(id);
  }
  // Keeps only the pixel count, so a 32 by 32 icon reads as 1024.
  void set_default_icon(const unsigned char*, int w, int h) override { icon_size = w * h; }
  void exit(int status) override { exits.push_back(status); }
  // Restarted (or the loop had ended), unless restart_failure says why not.
  std::optional<std::string> restart() override {
    // A restart is recorded as -1 among the exit statuses, also when it is set to fail.
    exits.push_back(-1);
    return restart_failure;
  }
  std::optional<std::string> restart_failure;

  // Every item writes to the same two fields of the app, whatever its id, so they hold the last
  // change made to any item.
  struct FakeMenuItem : MenuItemHandle {
    explicit FakeMenuItem(FakeApp& a) : app(a) {}
    void set_label(const std::string& l) override { app.update_label = l; }
    void set_enabled(bool e) override { app.update_enabled = e; }
    FakeApp& app;
  };
  struct FakeMenuBar : MenuBarHandle {
    explicit FakeMenuBar(FakeApp& a) : app(a) {}
    std::shared_ptr<MenuItemHandle> item(const std::string& id) override {
      // An id that the installed menu lacks gives null.
      return find_menu_item(app.menu, id) ? std::make_shared<FakeMenuItem>(app) : nullptr;
    }
    // A plain reference, as in the other handles: the app must outlive the handles it gives out.
    FakeApp& app;
  };
  struct FakeTray : TrayHandle {
    explicit FakeTray(FakeApp& a) : app(a) {}
    std::optional<std::string> set_menu(const MenuModel& m) override {
      app.tray_menus.push_back(m);
      return std::nullopt;
    }
    FakeApp& app;
  };

  FakeMainThread main;
  FakeDialogs dialog;
  MenuModel menu;
  AboutDetails about;
  std::string menu_failure, tray_failure;
  std::vector<std::function<void(const std::string&)>> menu_handlers;
  TraySpec tray_spec;
  std::vector<MenuModel> tray_menus;
  std::string update_label;
  std::optional<bool> update_enabled;
  std::map<std::string, std::shared_ptr<FakeWindow>> open;
  std::vector<std::string> created;
  std::string create_failure;
  bool placeable = true;  // false: a display where windows cannot be placed (Wayland)
  std::optional<std::string> data = "/tmp/data";
  std::optional<std::string> config = "/tmp/config";
  int icon_size = 0;
  std::vector<int> exits;
};

}  // namespace vr::testing

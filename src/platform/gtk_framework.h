#pragma once
// Our layer over GTK 3 and WebKitGTK 4.1: the desktop web-view framework the
// core is written against.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/platform.h"
#include "app/windows/unstored_addresses.h"
#include "app/windows/window_state.h"
#include "platform/gtk_dialogs.h"
#include "platform/gtk_menus.h"

namespace vr {

class GtkWebWindow;

// Work posted to the main loop from any thread. Work posted after close() is
// dropped, and so is work still queued then.
class MainQueue final : public MainThread {
 public:
  MainQueue();
  bool is_main_thread() const override;
  void post(std::function<void()> work) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> work) override;
  void close();

 private:
  static gboolean drain(gpointer self);
  std::thread::id main_id_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
};

class GtkFramework final : public Framework, public App {
 public:
  GtkFramework(int argc, char** argv);
  ~GtkFramework() override;

  // Framework
  std::optional<std::string> open_display() override;
  InstanceResult start_instance(const std::string& identifier,
                                std::function<void(SecondStart)> on_second_start) override;
  void register_scheme(const std::string& scheme, SchemeHandler handler) override;
  std::vector<std::string> start_args() override;
  App& app() override { return *this; }
  std::variant<int, std::string> run_loop(std::function<std::optional<std::string>()> ready,
                                          std::function<void(RunEvent)> on_event) override;

  // App
  MainThread& main_thread() override { return queue_; }
  bool can_place_windows() override { return can_place_windows_; }
  std::shared_ptr<Window> window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  std::variant<std::shared_ptr<Window>, std::string> create_window(WindowSpec spec) override;
  std::optional<std::string> data_dir() override;
  std::optional<std::string> config_dir() override;
  std::variant<std::shared_ptr<MenuBarHandle>, std::string> install_app_menu(const MenuModel& model,
                                                                              const AboutDetails& about) override;
  void add_menu_event_handler(std::function<void(const std::string&)> handler) override;
  std::variant<std::shared_ptr<TrayHandle>, std::string> create_tray(const TraySpec& spec) override;
  void set_default_icon(const unsigned char* rgba, int width, int height) override;
  Dialogs& dialogs() override { return dialogs_; }
  void exit(int status) override;
  std::optional<std::string> restart() override;

  // Trusts the certificate in `pem_file` for `host` in every web view (the
  // test variant's deck host), from when the web views' context is made.
  void trust_certificate(const std::string& pem_file, const std::string& host);

  // Platform-side helpers (main thread).
  WebKitWebContext* web_context();
  std::shared_ptr<GtkWebWindow> find_by_view(WebKitWebView* view);
  void forget_window(GtkWebWindow* window);
  GtkApplication* gtk_app() const { return app_; }
  const std::string& identifier() const { return identifier_; }
  GtkMenus& menus() { return *menus_; }
  UnstoredAddresses& unstored_addresses() { return unstored_; }

  // The window-state facility: what was kept for a label, and keeping a
  // window's state now (written to the file at once).
  std::optional<SavedWindow> saved_window_state(const std::string& label);
  void keep_window_state(const std::string& label, const SavedWindow& state);
  void keep_all_window_states();

 private:
  std::variant<std::shared_ptr<Window>, std::string> create_window_on_main(WindowSpec spec);
  static int on_command_line(GApplication* app, GApplicationCommandLine* line, gpointer self);
  static void on_shutdown(GApplication* app, gpointer self);
  static gboolean on_end_signal(gpointer self);

  int argc_;
  char** argv_;
  MainQueue queue_;
  GtkDialogs dialogs_{*this};
  std::unique_ptr<GtkMenus> menus_;
  std::string identifier_;
  GtkApplication* app_ = nullptr;
  GDBusConnection* bus_ = nullptr;  // the session bus of the single instance
  WebKitWebContext* context_ = nullptr;
  std::vector<std::pair<std::string, std::string>> trusted_certificates_;  // file, host
  std::function<void(SecondStart)> on_second_start_;
  std::function<std::optional<std::string>()> ready_;
  std::function<void(RunEvent)> on_event_;
  bool ready_done_ = false;
  std::optional<std::string> setup_failure_;
  int exit_status_ = 0;
  bool loop_ended_ = false;
  std::atomic<bool> can_place_windows_ = false;  // the display is X11

  std::optional<WindowStates> window_states_;  // main thread only
  UnstoredAddresses unstored_;                 // main thread only

  std::mutex windows_mutex_;
  std::vector<std::shared_ptr<GtkWebWindow>> windows_;  // in creation order
};

}  // namespace vr

#pragma once
// A top-level GTK window holding one WebKit web view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "app/platform.h"
#include "app/windows/window_state.h"

namespace vr {

class GtkFramework;

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(GtkFramework& framework, WindowSpec spec);
  ~GtkWebWindow() override;

  // Builds the widgets (main thread). Returns the reason on failure.
  std::optional<std::string> build(const std::string& ipc_script);

  const std::string& label() const override { return spec_.label; }
  void navigate(std::string url) override;
  void navigate_unstored(std::string url, std::string secret) override;
  void eval(std::string script) override;
  void reload() override;
  void show() override;
  void hide() override;
  void unminimize() override;
  void minimize() override;
  void focus() override;
  void close() override;
  void set_title(std::string title) override;
  void set_size(double width, double height) override;
  void set_size_physical(int width, int height) override;
  void set_position_physical(int x, int y) override;
  void center() override;
  void maximize() override;
  void unmaximize() override;

  std::optional<bool> is_focused() override;
  std::optional<bool> is_visible() override;
  std::optional<bool> is_maximized() override;
  std::optional<std::string> url() override;
  std::optional<bool> shows_load_failure() override;
  std::optional<Size> inner_size_physical() override;
  std::optional<MonitorInfo> current_monitor() override;
  void start_drag() override;
  std::optional<bool> is_fullscreen() override;
  std::optional<Point> position_physical() override;

  // Main thread only.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  bool alive() const { return window_ != nullptr; }
  // Hands the window's size, place and state to the window-state facility.
  void keep_state_now();

 private:
  void request(std::function<void(GtkWebWindow&)> work);
  template <typename Fn>
  auto question(Fn fn) -> std::optional<std::invoke_result_t<Fn, GtkWebWindow&>>;
  int scale() const;
  void apply_saved_state();
  GdkMonitor* monitor() const;
  GdkMonitor* primary_monitor() const;
  // Places a window of this size (logical pixels) in the middle of the
  // monitor's work area; nothing where windows cannot be placed.
  void move_to_middle(GdkMonitor* monitor, int width, int height);
  // The last size and place the window had while neither maximised, full
  // screen nor minimised is noted once its size and state have settled.
  void note_normal_geometry_soon();
  void note_normal_geometry();
  bool in_normal_state() const;
  // Drops an ordinary load of an address to keep unstored (one loaded
  // unstored, or one holding a secret named with one) and makes it again as
  // an unstored load; notes the addresses of unstored loads (not those they
  // are redirected to).
  bool load_unstored_instead(WebKitURIRequest* request, const std::string& uri, bool redirect);
  // The loads asked of the web view (by address) until the navigation policy
  // has been asked about each: take_asked_load tells whether a navigation
  // asked for, not a redirect, is one of them.
  void note_asked_load(const std::string& url);
  bool take_asked_load(std::string_view uri);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_window_state(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_first_draw(GtkWidget*, cairo_t*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);

  GtkFramework& framework_;
  WindowSpec spec_;
  std::string committed_uri_;  // the main frame's page, as last committed
  std::string failed_uri_;     // the main frame's load that failed, until the next commit
  bool shows_failure_ = false;  // the committed page is the engine's page for a failed load
  // Loads asked for whose navigation decision has not come yet, the oldest
  // first; a load that never comes to one is let go of after this many more.
  static constexpr size_t kAskedLoadsKept = 16;
  std::deque<std::string> asked_loads_;
  // The main frame's load under way: its answer (or a redirect of it) makes
  // no page; it has failed without one.
  bool answer_shows_no_page_ = false;
  bool dropped_ = false;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool closing_ = false;  // a close request is on its way
  // The size last asked for (logical pixels) until the window has it: GTK
  // answers the old size until the window system has carried it out.
  std::optional<Size> asked_size_;
  SavedWindow normal_;  // position and size only
  guint normal_timer_ = 0;
  MaximizedState maximized_;
  gulong first_draw_ = 0;  // until the window has drawn its second frame
  int frames_drawn_ = 0;
};

}  // namespace vr

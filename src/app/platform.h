#pragma once
// What the application core asks of the desktop: the main thread, windows
// with one web view each, custom URI schemes and the application's life.
// The platform layer implements these over GTK and WebKitGTK; unit tests use
// fakes. Every method may be called from any thread unless it says otherwise.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/menus/menu_model.h"

namespace vr {

// ---------------------------------------------------------------------------
// The main thread.
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual bool is_main_thread() const = 0;
  // Queues work for the main loop and wakes it; returns at once. Work still
  // queued when the loop has ended is dropped (destroyed without running).
  virtual void post(std::function<void()> work) = 0;
  // The same once `delay` has passed; the main loop is not held up meanwhile.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

// ---------------------------------------------------------------------------
// Custom URI schemes. A request reaches its handler in two steps: its head
// first, then its body only when the handler asks for it, read without
// holding up the main loop and never much beyond the limit the handler sets.
struct SchemeRequest {
  std::string method;
  std::string uri;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string webview_label;  // the window whose web view asked
};

// A request's body as read for its handler.
struct SchemeBody {
  // TooLarge: the body had more bytes than the handler's limit; none of
  // them is kept. Failed: it could not be read.
  enum class Status { Complete, TooLarge, Failed };
  Status status = Status::Complete;
  std::string bytes;  // the whole body when Complete, else empty
};

// What a handler asks for after the head: the body, up to `max_bytes`,
// handed to `then` on the main thread.
struct BodyRead {
  size_t max_bytes = 0;
  std::function<void(SchemeBody body)> then;
  // When set, nothing of the body is read until the handler lets it: `admit`
  // is called at once with a starter, and the read begins when the starter
  // is called (once, from any thread). A starter let go of uncalled drops the
  // body unread, and `then` with it.
  std::function<void(std::function<void()> start)> admit = nullptr;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Kept with the body and let go of when the body is (the page's side has
  // read all of it, or the request is gone), whatever thread that is on:
  // the application counts what answers it has made are still held.
  std::shared_ptr<void> body_mark = nullptr;
};

// Takes the answer to one request, exactly once, from any thread.
class SchemeResponder {
 public:
  virtual ~SchemeResponder() = default;
  virtual void respond(SchemeResponse response) = 0;
  // Whether the request ended before it was answered: the page cancelled
  // it, or its page, worker, web view or web process is gone. An answer to
  // it goes nowhere. From any thread.
  virtual bool gone() const { return false; }
  // Runs `then` once, when the request ends before it is answered: at once
  // on this thread when it already has, or later on the main thread. Never
  // once it has been answered.
  virtual void when_gone(std::function<void()> then) { (void)then; }
};

// Called on the main thread with a request's head. Answers through the
// responder, now or later, and returns the body read it needs, or nullopt
// when it reads no body (nothing of the body is then read).
using SchemeHandler =
    std::function<std::optional<BodyRead>(SchemeRequest request, std::shared_ptr<SchemeResponder> responder)>;

// ---------------------------------------------------------------------------
// Windows.
// A navigation is put to the hook twice: when it is asked for, before the
// web view knows which frame it is for (main_frame unknown), and when its
// answer arrives (main_frame known). Refusing at either step stops it; a
// main frame refused at the second step keeps the page it had.
struct NavigationRequest {
  std::string url;
  std::optional<bool> main_frame;
  // The address of the page the window shows, as last committed (empty
  // before the first): for a sub-frame, its top document.
  std::string top_url = {};
  // At the asked-for step: the navigation is one under way that a server's
  // answer sent on to this address.
  bool redirect = false;
  // At the asked-for step: a load the application asked of the window (its
  // first page, navigate, navigate_unstored), not one its page started.
  bool asked_by_app = false;
};

// Started: the main frame has committed to a new address (its content is
// still loading). Finished: the load has ended. Kept: a main-frame load ended
// without a page, neither its own nor the engine's page for a failure (its
// answer refused by the navigation hook, without content, or taken as a
// download), and no other load is on its way: the window keeps the page it
// had (the address given). A load cut short by another is not Kept.
enum class PageLoad { Started, Finished, Kept };

enum class WindowEvent { Focused, Unfocused, CloseRequested, Destroyed };

struct Size {
  int width = 0;
  int height = 0;
};

struct Point {
  int x = 0;
  int y = 0;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct MonitorInfo {
  Rect geometry;   // physical pixels
  Rect work_area;  // physical pixels, without panels and docks
  double scale = 1;
};

struct WindowSpec {
  std::string label;
  std::string url;  // first page
  std::string title;
  double width = 800;  // inner size (menu bar included), logical pixels
  double height = 600;
  double min_width = 0;  // the same way
  double min_height = 0;
  bool centered = true;  // in the middle of the primary monitor's work area
  bool decorations = true;
  bool resizable = true;
  bool focus = true;
  bool keep_state = true;  // size and place kept across runs
  std::string init_script;  // top-level document only, before the page's scripts
  // Navigation policy: return false to refuse. Called on the main thread.
  std::function<bool(const NavigationRequest&)> on_navigation;
  // Main-frame page loads. Called on the main thread.
  std::function<void(PageLoad, const std::string& url)> on_page_load;
  std::function<void(WindowEvent)> on_event;
};

// The addresses loaded unstored, and the secrets named with them, whose
// later loads are kept unstored: the latest ones of each, this many and this
// many bytes at most (the latest one always).
inline constexpr size_t kUnstoredAddressesKept = 32;
inline constexpr size_t kUnstoredAddressBytesKept = 1 << 20;

// A window with its web view. Requests are carried out on the main thread:
// there at once, from other threads posted without waiting. Questions are
// answered by the main thread too; a caller elsewhere waits for the answer,
// and gets nullopt when the window or the main loop has gone away.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual void navigate(std::string url) = 0;
  // Loads `url` as navigate does, but so that the web view's disk cache keeps
  // no record of the address (its request says "Cache-Control: no-store", as
  // do those of the documents it is redirected to). For an address that
  // carries `secret`. The address stays unstored, and so does every address
  // holding the secret (in its path or query, as it stands or
  // percent-encoded; an empty one names none): a later load of one in a web
  // view of the application, a reload included, goes the same way (of the
  // latest kUnstoredAddressesKept such addresses and secrets).
  virtual void navigate_unstored(std::string url, std::string secret) = 0;
  virtual void eval(std::string script) = 0;
  // Reloads the page as the web view itself does, from its address; when the
  // window shows the engine's page for a load that failed, from the address
  // that failed. An address loaded unstored is reloaded unstored.
  virtual void reload() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void minimize() = 0;
  virtual void focus() = 0;
  virtual void close() = 0;
  virtual void set_title(std::string title) = 0;
  virtual void set_size(double width, double height) = 0;  // logical
  virtual void set_size_physical(int width, int height) = 0;
  virtual void set_position_physical(int x, int y) = 0;
  // Centres the window on the monitor it is on, at the size it was last
  // asked to have (a resize still on its way counts).
  virtual void center() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;

  virtual std::optional<bool> is_focused() = 0;
  virtual std::optional<bool> is_visible() = 0;
  virtual std::optional<bool> is_maximized() = 0;
  virtual std::optional<std::string> url() = 0;
  // Whether the page shown is the engine's page for a load that failed (the
  // address could not be loaded) rather than one that loaded.
  virtual std::optional<bool> shows_load_failure() = 0;
  virtual std::optional<Size> inner_size_physical() = 0;
  virtual std::optional<MonitorInfo> current_monitor() = 0;

  // Lets the window system move the window with the pointer, as a press on
  // its title bar would (frameless windows). A window that cannot ignores it.
  virtual void start_drag() {}
  // nullopt when the window cannot tell.
  virtual std::optional<bool> is_fullscreen() { return std::nullopt; }
  // The window's top-left corner on the screen, physical pixels; nullopt
  // where windows cannot tell (they cannot place themselves either).
  virtual std::optional<Point> position_physical() { return std::nullopt; }
};

// ---------------------------------------------------------------------------
// Menus and the tray icon. Handles may be used on the main thread only.
class MenuItemHandle {
 public:
  virtual ~MenuItemHandle() = default;
  virtual void set_label(const std::string& label) = 0;
  virtual void set_enabled(bool enabled) = 0;
};

class MenuBarHandle {
 public:
  virtual ~MenuBarHandle() = default;
  // The application item with this id, or nullptr.
  virtual std::shared_ptr<MenuItemHandle> item(const std::string& id) = 0;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<unsigned char> icon_rgba;  // 32x32 RGBA; empty for none
  MenuModel menu;
  // The tray libraries to try, in order.
  std::vector<std::string> libraries;
};

// Why create_tray made no icon on a desktop that is not X11 and has no
// status-notifier host: there the tray library's own fallback, a status icon
// that only X11 shows, would pretend to work.
inline constexpr std::string_view kNoStatusNotifierHost = "no status-notifier host on this desktop";

class TrayHandle {
 public:
  virtual ~TrayHandle() = default;
  // Replaces the menu; returns the failure's text.
  virtual std::optional<std::string> set_menu(const MenuModel& menu) = 0;
};

// ---------------------------------------------------------------------------
// Native dialogs, shown on the main thread. Both calls wait for the user's
// answer: make them from a thread that may wait, never from the main thread
// (there they answer at once as if the dialog had been dismissed).
enum class MessageKind { Info, Warning };

struct MessageDialog {
  std::string title;
  std::string text;  // shown as plain text: never markup, never a format
  MessageKind kind = MessageKind::Info;
  // One button ("OK") or two, the accepting one first; plain labels.
  std::vector<std::string> buttons;
  // The button (an index into `buttons`) that has the focus when the dialog
  // shows and that Return chooses; none: the toolkit's own choice.
  std::optional<size_t> default_button = std::nullopt;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // True only when the first button was chosen; any other end is false.
  virtual bool ask(const MessageDialog& dialog) = 0;
  // A folder chooser with this title: the local folder chosen, or nothing
  // (cancelled, closed, or a location that is not a local path).
  virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
};

// ---------------------------------------------------------------------------
// The running application: what every part of the core reaches through its
// application handle.
class App {
 public:
  virtual ~App() = default;
  virtual MainThread& main_thread() = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  // Whether the application may place its windows itself (X11). Where it
  // may not (Wayland), moving and centring a window do nothing.
  virtual bool can_place_windows() = 0;
  // Builds a window; on another thread the build is asked of the main thread.
  // Returns the window or the reason it could not be built.
  virtual std::variant<std::shared_ptr<Window>, std::string> create_window(WindowSpec spec) = 0;
  // The per-user data and configuration folders of the application (the
  // user's folder joined with the identifier), when they can be resolved.
  virtual std::optional<std::string> data_dir() = 0;
  virtual std::optional<std::string> config_dir() = 0;
  // Installs the application menu: a menu bar in every window with
  // decorations, and its accelerators in every window. Main thread.
  virtual std::variant<std::shared_ptr<MenuBarHandle>, std::string> install_app_menu(const MenuModel& model,
                                                                                      const AboutDetails& about) = 0;
  // Every activated application item of the menu bar or the tray reaches
  // every handler, in the order they were added. Main thread.
  virtual void add_menu_event_handler(std::function<void(const std::string& id)> handler) = 0;
  // Creates the tray icon; the reason when no tray can be made. Main thread.
  virtual std::variant<std::shared_ptr<TrayHandle>, std::string> create_tray(const TraySpec& spec) = 0;
  // The icon of every window: RGBA rows from the top.
  virtual void set_default_icon(const unsigned char* rgba, int width, int height) = 0;
  // The folder chooser and message dialogs.
  virtual Dialogs& dialogs() = 0;
  // Ends the event loop; the process then exits with this status.
  virtual void exit(int status) = 0;
  // Starts the application again in place of this process: every window's
  // state is kept, then the program on disk now replaces the process, with
  // the same command line. Returns only when that did not happen: nullopt
  // when the event loop has already ended (the process ends anyway), else
  // the reason the new start failed; the application then carries on. Any
  // thread.
  virtual std::optional<std::string> restart() = 0;
};

// ---------------------------------------------------------------------------
// Start-up: what the desktop framework does while the application starts.
enum class RunEvent { Ready, Exit };

enum class InstanceRole {
  Primary,    // this process is the running instance
  Secondary,  // another instance runs and has been handed our command line
  Alone,      // no session bus: the application runs without the check
};

struct InstanceResult {
  InstanceRole role = InstanceRole::Primary;
  std::string error;  // set when the single-instance facility failed
};

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

class Framework {
 public:
  virtual ~Framework() = default;
  // Opens the display; the reason when none can be opened.
  virtual std::optional<std::string> open_display() = 0;
  // Finds or becomes the single running instance under the identifier.
  virtual InstanceResult start_instance(const std::string& identifier,
                                        std::function<void(SecondStart)> on_second_start) = 0;
  virtual void register_scheme(const std::string& scheme, SchemeHandler handler) = 0;
  // The command line the process was started with (without the program).
  virtual std::vector<std::string> start_args() = 0;
  virtual App& app() = 0;
  // Runs the event loop. `ready` runs once on the first event; when it
  // returns an error the loop stops and run_loop returns that error. Every
  // run event, the ready event after `ready` and the exit event once, goes to
  // `on_event`. Returns the exit status or the setup failure.
  virtual std::variant<int, std::string> run_loop(std::function<std::optional<std::string>()> ready,
                                                  std::function<void(RunEvent)> on_event) = 0;
};

}  // namespace vr

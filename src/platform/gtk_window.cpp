#include "platform/gtk_window.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/main_thread.h"
#include "platform/gtk_framework.h"
#include "platform/unstored_request.h"

namespace vr {
namespace {

// Whether WebKit, left to decide, makes a page of a main-frame answer: not of
// one without content (204, 205), one it takes as a download (an
// attachment), or one of a type it cannot show.
bool engine_shows_answer(WebKitResponsePolicyDecision* decision) {
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  const guint status = webkit_uri_response_get_status_code(response);
  if (status == 204 || status == 205) return false;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (disposition) {
    std::string_view type(disposition);
    type = type.substr(0, type.find(';'));
    while (!type.empty() && g_ascii_isspace(type.front())) type.remove_prefix(1);
    while (!type.empty() && g_ascii_isspace(type.back())) type.remove_suffix(1);
    if (type.size() == 10 && g_ascii_strncasecmp(type.data(), "attachment", type.size()) == 0) return false;
  }
  return webkit_response_policy_decision_is_mime_type_supported(decision);
}

// The request's address, copied: WebKit frees the text it answers at its
// next call for the same request.
std::optional<std::string> request_uri(WebKitURIRequest* req) {
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (!uri) return std::nullopt;
  return std::string(uri);
}

}  // namespace

GtkWebWindow::GtkWebWindow(GtkFramework& framework, WindowSpec spec)
    : framework_(framework), spec_(std::move(spec)) {}

GtkWebWindow::~GtkWebWindow() = default;

std::optional<std::string> GtkWebWindow::build(const std::string& ipc_script) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* ipc = webkit_user_script_new(ipc_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, ipc);
  webkit_user_script_unref(ipc);
  if (!spec_.init_script.empty()) {
    WebKitUserScript* init =
        webkit_user_script_new(spec_.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, init);
    webkit_user_script_unref(init);
  }

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", framework_.web_context(),
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (!view) return "the web view could not be created";

  GtkWidget* window = gtk_application_window_new(framework_.gtk_app());
  if (!window) {
    gtk_widget_destroy(view);
    return "the window could not be created";
  }
  window_ = GTK_WINDOW(window);
  view_ = WEBKIT_WEB_VIEW(view);

  gtk_window_set_title(window_, spec_.title.c_str());
  int width = static_cast<int>(spec_.width), height = static_cast<int>(spec_.height);
  gtk_window_set_default_size(window_, width, height);
  normal_.width = width;
  normal_.height = height;
  gtk_window_set_decorated(window_, spec_.decorations);
  gtk_window_set_resizable(window_, spec_.resizable);
  // GTK would centre on the monitor under the pointer.
  if (spec_.centered) move_to_middle(primary_monitor(), width, height);
  // The application menu: a bar in windows with a title bar, its
  // accelerators in every window. Sizes count the bar and the page alike.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(box, static_cast<int>(spec_.min_width), static_cast<int>(spec_.min_height));
  if (GtkWidget* bar = framework_.menus().attach(*this, spec_.decorations))
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  first_draw_ = g_signal_connect(window, "draw", G_CALLBACK(on_first_draw), this);

  if (spec_.keep_state) apply_saved_state();
  gtk_window_get_position(window_, &normal_.x, &normal_.y);  // the place asked for
  note_asked_load(spec_.url);
  webkit_web_view_load_uri(view_, spec_.url.c_str());
  gtk_widget_show_all(window);
  if (spec_.focus) {
    gtk_window_present(window_);
    gtk_widget_grab_focus(view);
  }
  return std::nullopt;
}

void GtkWebWindow::apply_saved_state() {
  auto saved = framework_.saved_window_state(spec_.label);
  if (!saved) return;
  gtk_window_set_default_size(window_, saved->width, saved->height);
  normal_ = *saved;
  std::vector<Rect> monitors;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    monitors.push_back(Rect{area.x, area.y, area.width, area.height});
  }
  if (auto place = restored_position(*saved, monitors)) {
    gtk_window_set_position(window_, GTK_WIN_POS_NONE);
    gtk_window_move(window_, place->first, place->second);
  } else {
    move_to_middle(primary_monitor(), saved->width, saved->height);
  }
  gtk_window_set_decorated(window_, saved->decorated);
  if (saved->maximized) {
    maximized_.asked_to_maximize();
    gtk_window_maximize(window_);
  }
  if (saved->fullscreen) gtk_window_fullscreen(window_);
  // A window is never restored hidden: it always shows.
}

void GtkWebWindow::keep_state_now() {
  if (!window_ || !spec_.keep_state) return;
  // A maximised, full-screen or minimised window is kept with the size and
  // place it had before, so that "restore down" returns to them.
  note_normal_geometry();
  SavedWindow state = normal_;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  state.maximized = maximized_.keep_as_maximized();
  state.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
  state.decorated = gtk_window_get_decorated(window_);
  if (state.width <= 0 || state.height <= 0) return;
  framework_.keep_window_state(spec_.label, state);
}

bool GtkWebWindow::in_normal_state() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return true;
  constexpr int kNotNormal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED |
                             GDK_WINDOW_STATE_TILED;
  return (gdk_window_get_state(gdk) & kNotNormal) == 0;
}

void GtkWebWindow::note_normal_geometry() {
  if (!window_ || !in_normal_state()) return;
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  if (width <= 0 || height <= 0) return;
  gtk_window_get_position(window_, &normal_.x, &normal_.y);
  normal_.width = width;
  normal_.height = height;
}

// A window manager that maximises a window resizes it before it announces
// the new state, so the size seen at once may already be the maximised one:
// it is noted only once things have been quiet for a moment.
void GtkWebWindow::note_normal_geometry_soon() {
  if (!spec_.keep_state) return;
  if (normal_timer_) g_source_remove(normal_timer_);
  normal_timer_ = g_timeout_add(
      250,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->normal_timer_ = 0;
        self->note_normal_geometry();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkWebWindow::request(std::function<void(GtkWebWindow&)> work) {
  auto self = shared_from_this();
  on_main(framework_.main_thread(), [self, work = std::move(work)] {
    if (self->alive()) work(*self);
  });
}

template <typename Fn>
auto GtkWebWindow::question(Fn fn) -> std::optional<std::invoke_result_t<Fn, GtkWebWindow&>> {
  using T = std::invoke_result_t<Fn, GtkWebWindow&>;
  auto self = shared_from_this();
  auto answer = ask_main(framework_.main_thread(), [self, fn]() -> std::optional<T> {
    if (!self->alive()) return std::nullopt;
    return fn(*self);
  });
  return answer ? *answer : std::nullopt;
}

int GtkWebWindow::scale() const { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))); }

GdkMonitor* GtkWebWindow::monitor() const {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk) return gdk_display_get_monitor_at_window(display, gdk);
  return primary_monitor();
}

// The monitor marked primary, else the first.
GdkMonitor* GtkWebWindow::primary_monitor() const {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  return primary ? primary : gdk_display_get_monitor(display, 0);
}

void GtkWebWindow::move_to_middle(GdkMonitor* mon, int width, int height) {
  if (!mon || !framework_.can_place_windows()) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(mon, &area);
  gtk_window_set_position(window_, GTK_WIN_POS_NONE);
  gtk_window_move(window_, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void GtkWebWindow::navigate(std::string url) {
  request([url = std::move(url)](GtkWebWindow& w) {
    w.note_asked_load(url);
    webkit_web_view_load_uri(w.view_, url.c_str());
  });
}

void GtkWebWindow::navigate_unstored(std::string url, std::string secret) {
  // Removing the cache's records once the load is over would race with
  // their writing, which WebKit puts off: they are never made instead.
  request([url = std::move(url), secret = std::move(secret)](GtkWebWindow& w) {
    w.framework_.unstored_addresses().add_secret(secret);
    w.note_asked_load(url);
    WebKitURIRequest* req = unstored_request(url);
    webkit_web_view_load_request(w.view_, req);
    g_object_unref(req);
  });
}

// WebKitGTK puts the application's loads to the navigation policy as it does
// the page's own, both of the type "other": each load asked for is told by
// its address, in WebKit's own spelling, when its decision comes (once per
// load, in the order asked).
void GtkWebWindow::note_asked_load(const std::string& url) {
  WebKitURIRequest* req = webkit_uri_request_new(url.c_str());
  asked_loads_.push_back(request_uri(req).value_or(""));
  g_object_unref(req);
  if (asked_loads_.size() > kAskedLoadsKept) asked_loads_.pop_front();
}

bool GtkWebWindow::take_asked_load(std::string_view uri) {
  auto found = std::find(asked_loads_.begin(), asked_loads_.end(), uri);
  if (found == asked_loads_.end()) return false;
  // Loads asked for before it have had their decisions, or will have none.
  asked_loads_.erase(asked_loads_.begin(), found + 1);
  return true;
}

void GtkWebWindow::eval(std::string script) {
  request([script = std::move(script)](GtkWebWindow& w) {
    webkit_web_view_evaluate_javascript(w.view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkWebWindow::reload() {
  // On the engine's page for a failed load, the web view's reload loads the
  // address that failed; an address loaded unstored comes back through the
  // navigation policy as an unstored load.
  request([](GtkWebWindow& w) { webkit_web_view_reload(w.view_); });
}

void GtkWebWindow::show() {
  request([](GtkWebWindow& w) { gtk_widget_show(GTK_WIDGET(w.window_)); });
}

void GtkWebWindow::hide() {
  request([](GtkWebWindow& w) { gtk_widget_hide(GTK_WIDGET(w.window_)); });
}

void GtkWebWindow::unminimize() {
  request([](GtkWebWindow& w) { gtk_window_deiconify(w.window_); });
}

void GtkWebWindow::minimize() {
  request([](GtkWebWindow& w) { gtk_window_iconify(w.window_); });
}

void GtkWebWindow::focus() {
  request([](GtkWebWindow& w) {
    gtk_window_present(w.window_);
    gtk_widget_grab_focus(GTK_WIDGET(w.view_));
  });
}

void GtkWebWindow::close() {
  // GTK keeps only the latest of several pending close requests and would
  // run an older one after the window is gone: ask once.
  request([](GtkWebWindow& w) {
    if (w.closing_) return;
    w.closing_ = true;
    gtk_window_close(w.window_);
  });
}

void GtkWebWindow::set_title(std::string title) {
  request([title = std::move(title)](GtkWebWindow& w) { gtk_window_set_title(w.window_, title.c_str()); });
}

void GtkWebWindow::set_size(double width, double height) {
  request([width, height](GtkWebWindow& w) {
    w.asked_size_ = Size{std::max(1, static_cast<int>(width)), std::max(1, static_cast<int>(height))};
    gtk_window_resize(w.window_, w.asked_size_->width, w.asked_size_->height);
  });
}

void GtkWebWindow::set_size_physical(int width, int height) {
  request([width, height](GtkWebWindow& w) {
    int s = w.scale();
    w.asked_size_ = Size{std::max(1, width / s), std::max(1, height / s)};
    gtk_window_resize(w.window_, w.asked_size_->width, w.asked_size_->height);
  });
}

void GtkWebWindow::set_position_physical(int x, int y) {
  request([x, y](GtkWebWindow& w) {
    int s = w.scale();
    gtk_window_move(w.window_, x / s, y / s);
  });
}

void GtkWebWindow::center() {
  request([](GtkWebWindow& w) {
    int width = 0, height = 0;
    if (w.asked_size_) {
      width = w.asked_size_->width;
      height = w.asked_size_->height;
    } else {
      gtk_window_get_size(w.window_, &width, &height);
    }
    w.move_to_middle(w.monitor(), width, height);
  });
}

void GtkWebWindow::maximize() {
  request([](GtkWebWindow& w) {
    w.maximized_.asked_to_maximize();
    gtk_window_maximize(w.window_);
  });
}

void GtkWebWindow::unmaximize() {
  request([](GtkWebWindow& w) { gtk_window_unmaximize(w.window_); });
}

std::optional<bool> GtkWebWindow::is_focused() {
  return question([](GtkWebWindow& w) { return static_cast<bool>(gtk_window_is_active(w.window_)); });
}

std::optional<bool> GtkWebWindow::is_visible() {
  return question([](GtkWebWindow& w) { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.window_))); });
}

std::optional<bool> GtkWebWindow::is_maximized() {
  return question([](GtkWebWindow& w) { return static_cast<bool>(gtk_window_is_maximized(w.window_)); });
}

std::optional<std::string> GtkWebWindow::url() {
  return question([](GtkWebWindow& w) {
    const char* uri = webkit_web_view_get_uri(w.view_);
    return std::string(uri ? uri : "");
  });
}

std::optional<bool> GtkWebWindow::shows_load_failure() {
  return question([](GtkWebWindow& w) { return w.shows_failure_; });
}

std::optional<Size> GtkWebWindow::inner_size_physical() {
  return question([](GtkWebWindow& w) {
    int width = 0, height = 0;
    gtk_window_get_size(w.window_, &width, &height);
    int s = w.scale();
    return Size{width * s, height * s};
  });
}

std::optional<MonitorInfo> GtkWebWindow::current_monitor() {
  auto answer = question([](GtkWebWindow& w) -> std::optional<MonitorInfo> {
    GdkMonitor* mon = w.monitor();
    if (!mon) return std::nullopt;
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(mon, &geometry);
    gdk_monitor_get_workarea(mon, &work);
    int s = std::max(1, gdk_monitor_get_scale_factor(mon));
    auto scaled = [s](const GdkRectangle& r) { return Rect{r.x * s, r.y * s, r.width * s, r.height * s}; };
    return MonitorInfo{scaled(geometry), scaled(work), static_cast<double>(s)};
  });
  return answer ? *answer : std::nullopt;
}

void GtkWebWindow::start_drag() {
  request([](GtkWebWindow& w) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w.window_)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w.window_, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  });
}

std::optional<bool> GtkWebWindow::is_fullscreen() {
  return question([](GtkWebWindow& w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window_));
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  });
}

std::optional<Point> GtkWebWindow::position_physical() {
  if (!framework_.can_place_windows()) return std::nullopt;
  return question([](GtkWebWindow& w) {
    int x = 0, y = 0;
    gtk_window_get_position(w.window_, &x, &y);
    int s = w.scale();
    return Point{x * s, y * s};
  });
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No new-window hook: a request for a new window opens nothing.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  NavigationRequest request;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // WebKitGTK does not say here which frame the navigation is for.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const std::optional<std::string> uri = request_uri(req);
    const bool redirect = webkit_navigation_action_is_redirect(action);
    const bool asked = !redirect && uri && self->take_asked_load(*uri);
    if (uri && self->load_unstored_instead(req, *uri, redirect)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (!self->spec_.on_navigation) return FALSE;
    request = NavigationRequest{uri.value_or(""), std::nullopt};
    request.redirect = redirect;
    request.asked_by_app = asked;
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    if (!self->spec_.on_navigation) return FALSE;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIRequest* req = webkit_response_policy_decision_get_request(response_decision);
    // Answers are put to this hook for documents only, of the main frame or
    // of a sub-frame; subresources never come here.
    bool main = webkit_response_policy_decision_is_main_frame_main_resource(response_decision);
    request = NavigationRequest{request_uri(req).value_or(""), main};
  } else {
    return FALSE;
  }
  request.top_url = self->committed_uri_;
  const bool allowed = self->spec_.on_navigation(request);
  // What the main frame's load under way makes of its answer: a page, or
  // none (the answer refused here, a redirect refused here, or an answer the
  // engine shows no page for).
  if (request.main_frame == true)
    self->answer_shows_no_page_ =
        !allowed || !engine_shows_answer(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  else if (request.redirect && !allowed)
    self->answer_shows_no_page_ = true;
  if (!allowed) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// WebKitGTK does not say which frame a navigation is for until its answer
// arrives, and by then the request has gone out: a later load of an address
// to keep unstored is taken for the main frame's (a page that put such an
// address, which holds a secret, into a frame of its own would lose its page).
bool GtkWebWindow::load_unstored_instead(WebKitURIRequest* req, const std::string& uri, bool redirect) {
  UnstoredAddresses& unstored = framework_.unstored_addresses();
  if (is_unstored_request(req)) {
    // The address asked for holds the secret: a page it is redirected to is
    // loaded unstored this time, but stays an ordinary page (its forms and
    // later loads go out as they are made) unless its own address holds a
    // secret named.
    if (!redirect) unstored.add(uri);
    return false;
  }
  // A form's submission (a POST) keeps its method: made again, it would be a
  // GET. The disk cache keeps no answer to a POST.
  const char* method = webkit_uri_request_get_http_method(req);
  if (method && g_strcmp0(method, "GET") != 0) return false;
  if (!unstored.holds(uri)) return false;
  // Not from inside the policy decision: once it has been answered.
  auto self = shared_from_this();
  framework_.main_thread().post([self, url = uri] {
    if (self->alive()) self->navigate_unstored(url, "");
  });
  return true;
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  // Not the web view's address, which follows a main-frame load as soon as it
  // starts: the page whose frames are loading is the committed one.
  if (event == WEBKIT_LOAD_COMMITTED) {
    self->committed_uri_ = uri ? uri : "";
    // The engine's page for a failed load commits under the address that
    // failed, but its document is an empty one of the engine's own; the
    // page's own reload would reload only that.
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
    const char* document = resource ? webkit_web_resource_get_uri(resource) : nullptr;
    self->shows_failure_ = !self->failed_uri_.empty() && self->failed_uri_ == self->committed_uri_ && document &&
                           self->committed_uri_ != document;
    self->failed_uri_.clear();
  }
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) {
    self->dropped_ = false;
    self->answer_shows_no_page_ = false;
  }
  // The load that ended was dropped, and no other is on its way: none being
  // loaded, nor one asked for (the view names that one from the moment it is
  // asked for until it has started or been refused).
  const bool kept = event == WEBKIT_LOAD_FINISHED && std::exchange(self->dropped_, false) &&
                    !webkit_web_view_is_loading(view) && self->committed_uri_ == (uri ? uri : "");
  if (!self->spec_.on_page_load) return;
  if (event == WEBKIT_LOAD_COMMITTED) self->spec_.on_page_load(PageLoad::Started, uri ? uri : "");
  if (event == WEBKIT_LOAD_FINISHED) self->spec_.on_page_load(PageLoad::Finished, uri ? uri : "");
  if (kept && self->alive()) self->spec_.on_page_load(PageLoad::Kept, self->committed_uri_);
}

gboolean GtkWebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* failing_uri, GError* error,
                                      gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  self->failed_uri_ = failing_uri ? failing_uri : "";
  // A load whose answer the policy turned away (refused here, without
  // content, or taken as a download) ends without a page: the engine shows
  // none of its own for it, as it does for other failures. A load cut short
  // by one its page starts fails the same way, even with an answer that
  // would have made a page; one cut short by a load asked for fails as
  // cancelled.
  if (event != WEBKIT_LOAD_COMMITTED &&
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    self->dropped_ = self->answer_shows_no_page_;
  return FALSE;  // the engine's page for the failure follows
}

// Pages get no dialogs: an alert shows nothing, a confirmation answers false
// and a prompt answers null. Leaving a page is never held up.
gboolean GtkWebWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
    default:
      break;
  }
  return TRUE;
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean GtkWebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->spec_.on_event) self->spec_.on_event(WindowEvent::Focused);
  return FALSE;
}

gboolean GtkWebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->spec_.on_event) self->spec_.on_event(WindowEvent::Unfocused);
  return FALSE;
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  self->closing_ = false;  // the request has been delivered
  self->keep_state_now();
  if (self->spec_.on_event) self->spec_.on_event(WindowEvent::CloseRequested);
  return FALSE;
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  const auto& configure = event->configure;
  if (self->asked_size_ && self->asked_size_->width == configure.width && self->asked_size_->height == configure.height)
    self->asked_size_.reset();
  self->note_normal_geometry_soon();
  return FALSE;
}

gboolean GtkWebWindow::on_window_state(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  // What the desktop reported before the window's second frame is how it
  // placed the window as it appeared. An X11 window is placed as it is
  // mapped, before its first frame; a Wayland window is mapped by its first
  // frame, and a tiling compositor sends the tile's state in answer to it,
  // before it lets the window draw the next one.
  bool maximized = event->window_state.new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  self->maximized_.state_changed(maximized, self->first_draw_ != 0);
  self->note_normal_geometry_soon();
  return FALSE;
}

gboolean GtkWebWindow::on_first_draw(GtkWidget* widget, cairo_t*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (++self->frames_drawn_ < 2) return FALSE;
  g_signal_handler_disconnect(widget, self->first_draw_);
  self->first_draw_ = 0;
  return FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  auto keep = self->shared_from_this();
  if (self->normal_timer_) g_source_remove(self->normal_timer_);
  self->normal_timer_ = 0;
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->framework_.forget_window(self);
  if (self->spec_.on_event) self->spec_.on_event(WindowEvent::Destroyed);
}

}  // namespace vr

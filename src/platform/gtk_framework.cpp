#include "platform/gtk_framework.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <libsoup/soup.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/main_thread.h"
#include "app/run.h"
#include "app/windows/window_services.h"
#include "commands/channel.h"
#include "platform/gtk_window.h"
#include "platform/paced_answer.h"
#include "platform/scheme_body.h"
#include "util/file.h"
#include "util/log.h"
#include "util/self_exec.h"

namespace vr {

namespace {
// How long a restarted program waits for the old process to leave the bus.
constexpr auto kRestartNameWait = std::chrono::seconds(5);
}  // namespace

// ---------------------------------------------------------------------------
MainQueue::MainQueue() : main_id_(std::this_thread::get_id()) {}

bool MainQueue::is_main_thread() const { return std::this_thread::get_id() == main_id_; }

void MainQueue::post(std::function<void()> work) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // `work` is dropped unrun
    queue_.push_back(std::move(work));
    if (!scheduled_) schedule = scheduled_ = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
}

void MainQueue::post_after(std::chrono::milliseconds delay, std::function<void()> work) {
  struct Delayed {
    MainQueue* queue;
    std::function<void()> work;
  };
  // The timer hands the work to the queue, which drops it once closed.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(0, delay.count())),
      [](gpointer data) -> gboolean {
        auto* delayed = static_cast<Delayed*>(data);
        delayed->queue->post(std::move(delayed->work));
        return G_SOURCE_REMOVE;
      },
      new Delayed{this, std::move(work)}, [](gpointer data) { delete static_cast<Delayed*>(data); });
}

gboolean MainQueue::drain(gpointer data) {
  auto* self = static_cast<MainQueue*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->mutex_);
    batch.swap(self->queue_);
    self->scheduled_ = false;
  }
  for (auto& work : batch) work();
  return G_SOURCE_REMOVE;
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
}

// ---------------------------------------------------------------------------
// Answers one custom-scheme request. WebKit is called on the main thread
// only; a request never answered is answered with an error when the last
// reference goes.
namespace {

// What a responder knows of its request until it answers: WebKit holds the
// request until it is answered or has ended (the page cancelled it, its page
// or worker went, its web view or web process is gone), so the request is
// watched, not held, and its end is seen when it is finalized.
class RequestWatch {
 public:
  // Main thread.
  static std::shared_ptr<RequestWatch> make(MainThread& main, WebKitURISchemeRequest* request) {
    auto watch = std::shared_ptr<RequestWatch>(new RequestWatch(main, request));
    watch->self_ = new std::shared_ptr<RequestWatch>(watch);
    g_object_weak_ref(G_OBJECT(request), &RequestWatch::finalized, watch->self_);
    return watch;
  }

  // Main thread: the request, or nullptr once it has ended. Watching stops
  // at the first call: the caller answers it now.
  WebKitURISchemeRequest* take() {
    {
      std::lock_guard lock(mutex_);
      answered_ = true;
      std::vector<std::function<void()>>().swap(then_);
    }
    if (!request_) return nullptr;
    g_object_weak_unref(G_OBJECT(request_), &RequestWatch::finalized, self_);
    delete std::exchange(self_, nullptr);  // `this` lives on in the caller's copy
    return std::exchange(request_, nullptr);
  }

  bool gone() const { return gone_.load(); }

  void when_gone(std::function<void()> then) {
    {
      std::lock_guard lock(mutex_);
      if (answered_) return;
      if (!gone_.load()) {
        then_.push_back(std::move(then));
        return;
      }
    }
    then();
  }

 private:
  RequestWatch(MainThread& main, WebKitURISchemeRequest* request) : main_(main), request_(request) {}

  // WebKit let go of the request unanswered (main thread, while it is being
  // finalized): what waits for its end runs from the main loop.
  static void finalized(gpointer data, GObject*) {
    auto* held = static_cast<std::shared_ptr<RequestWatch>*>(data);
    std::shared_ptr<RequestWatch> watch = std::move(*held);
    delete held;
    watch->self_ = nullptr;
    watch->request_ = nullptr;
    std::vector<std::function<void()>> then;
    {
      std::lock_guard lock(watch->mutex_);
      watch->gone_ = true;
      then.swap(watch->then_);
    }
    if (then.empty()) return;
    watch->main_.post([then = std::move(then)] {
      for (const auto& run : then) run();
    });
  }

  MainThread& main_;
  WebKitURISchemeRequest* request_;             // main thread
  std::shared_ptr<RequestWatch>* self_ = nullptr;  // the weak reference's hold on this
  std::atomic<bool> gone_{false};
  std::mutex mutex_;
  bool answered_ = false;
  std::vector<std::function<void()>> then_;
};

class WebKitResponder final : public SchemeResponder {
 public:
  WebKitResponder(MainThread& main, WebKitURISchemeRequest* request)
      : main_(main), watch_(RequestWatch::make(main, request)) {}

  ~WebKitResponder() override {
    if (!responded_) respond(SchemeResponse{500, "text/plain", {}, "No answer"});
  }

  void respond(SchemeResponse response) override {
    if (responded_.exchange(true)) return;
    on_main(main_, [watch = watch_, response = std::move(response)]() mutable {
      // A request that has ended takes no answer: the answer (its mark with
      // it) goes here.
      WebKitURISchemeRequest* request = watch->take();
      if (!request) return;
      g_object_ref(request);
      // An answer goes to the page no faster than its web process takes it
      // in, so the page's other calls are answered meanwhile.
      const auto size = static_cast<gint64>(response.body.size());
      GInputStream* stream = paced_answer_stream(std::move(response.body), std::move(response.body_mark),
                                                 webkit_uri_scheme_request_get_web_view(request));
      WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, size);
      webkit_uri_scheme_response_set_status(out, static_cast<guint>(response.status), nullptr);
      webkit_uri_scheme_response_set_content_type(out, response.content_type.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
      for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
      webkit_uri_scheme_response_set_http_headers(out, headers);  // takes ownership
      webkit_uri_scheme_request_finish_with_response(request, out);
      g_object_unref(out);
      g_object_unref(stream);
      g_object_unref(request);
    });
  }

  bool gone() const override { return watch_->gone(); }
  void when_gone(std::function<void()> then) override { watch_->when_gone(std::move(then)); }

 private:
  MainThread& main_;
  std::shared_ptr<RequestWatch> watch_;
  std::atomic<bool> responded_{false};
};

struct SchemeEntry {
  GtkFramework* framework;
  SchemeHandler handler;
};

// The head goes to the handler first; the body is read only when the
// handler asks for it, up to its limit.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer into) {
          std::string key = name;
          for (char& c : key) c = static_cast<char>(g_ascii_tolower(c));
          static_cast<std::map<std::string, std::string>*>(into)->emplace(key, value);
        },
        &req.headers);
  }
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (auto window = entry->framework->find_by_view(view)) req.webview_label = window->label();
  }
  auto responder = std::make_shared<WebKitResponder>(entry->framework->main_thread(), request);
  std::optional<BodyRead> wanted = entry->handler(std::move(req), std::move(responder));
  if (!wanted) return;
  // Ours to release (transfer full): the reader releases it on every path.
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!wanted->admit) {
    read_scheme_body(body, wanted->max_bytes, std::move(wanted->then));
    return;
  }
  wanted->admit(
      read_scheme_body_later(entry->framework->main_thread(), body, wanted->max_bytes, std::move(wanted->then)));
}

}  // namespace

// ---------------------------------------------------------------------------
GtkFramework::GtkFramework(int argc, char** argv)
    : argc_(argc), argv_(argv), menus_(std::make_unique<GtkMenus>(*this)) {
  // A restart starts the program found at this path when the process began.
  startup_program_path();
}

GtkFramework::~GtkFramework() {
  queue_.close();
  if (bus_) g_object_unref(bus_);
  if (app_) g_object_unref(app_);
}

std::optional<std::string> GtkFramework::open_display() {
  if (gtk_init_check(nullptr, nullptr)) {
    can_place_windows_ = GDK_IS_X11_DISPLAY(gdk_display_get_default());
    return std::nullopt;
  }
  auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = g_getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  return display_failure_reason(DisplayEnvironment{variable("GDK_BACKEND"), variable("WAYLAND_DISPLAY"),
                                                   variable("XDG_RUNTIME_DIR"), variable("DISPLAY")});
}

InstanceResult GtkFramework::start_instance(const std::string& identifier,
                                            std::function<void(SecondStart)> on_second_start) {
  identifier_ = identifier;
  on_second_start_ = std::move(on_second_start);
  if (!g_application_id_is_valid(identifier.c_str()))
    return InstanceResult{InstanceRole::Primary, "the identifier " + identifier + " is not a valid application id"};
  // After a restart the old process may still own the name for a moment.
  const bool restarted = take_restart_mark();
  const auto give_up = std::chrono::steady_clock::now() + kRestartNameWait;
  for (;;) {
    app_ = gtk_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app_, "command-line", G_CALLBACK(&GtkFramework::on_command_line), this);
    g_signal_connect(app_, "shutdown", G_CALLBACK(&GtkFramework::on_shutdown), this);

    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
      std::string reason = error ? error->message : "the application could not be registered";
      g_clear_error(&error);
      return InstanceResult{InstanceRole::Primary, reason};
    }
    if (!g_application_get_is_remote(G_APPLICATION(app_))) break;
    if (!restarted || std::chrono::steady_clock::now() >= give_up) {
      // Hands our arguments and working folder to the running instance.
      g_application_run(G_APPLICATION(app_), argc_, argv_);
      return InstanceResult{InstanceRole::Secondary, ""};
    }
    g_object_unref(app_);
    app_ = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
  if (!bus) return InstanceResult{InstanceRole::Alone, ""};
  // Kept for a restart: once the loop has ended the application no longer
  // answers which connection it had.
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  return InstanceResult{InstanceRole::Primary, ""};
}

void GtkFramework::register_scheme(const std::string& scheme, SchemeHandler handler) {
  auto* entry = new SchemeEntry{this, std::move(handler)};
  webkit_web_context_register_uri_scheme(
      web_context(), scheme.c_str(), on_scheme_request, entry,
      [](gpointer p) { delete static_cast<SchemeEntry*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

std::vector<std::string> GtkFramework::start_args() {
  std::vector<std::string> args;
  for (int i = 1; i < argc_; ++i) args.emplace_back(argv_[i]);
  return args;
}

WebKitWebContext* GtkFramework::web_context() {
  if (context_) return context_;
  // Cookies and website data persist in a folder of their own, so a signed-in
  // dashboard stays signed in across starts. That folder and the cache's hold
  // the session and the pages seen: both are the user's alone, whatever the
  // modes of the files the web views write into them.
  std::string data = app_data_dir(*this) + "/webview";
  std::string cache_base = std::string(g_get_user_cache_dir()) + "/" + identifier_;
  std::string cache = cache_base + "/webview";
  for (const std::string& dir : {data, cache_base, cache})
    if (auto failure = keep_dir_private(dir)) log_err("[deck] " + *failure);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
  std::string cookie_file = data + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(manager);
  for (const auto& [file, host] : trusted_certificates_) {
    GError* error = nullptr;
    if (GTlsCertificate* certificate = g_tls_certificate_new_from_file(file.c_str(), &error)) {
      webkit_web_context_allow_tls_certificate_for_host(context_, certificate, host.c_str());
      g_object_unref(certificate);
    } else {
      log_err("[deck] could not read the certificate " + file + ": " + (error ? error->message : ""));
      g_clear_error(&error);
    }
  }
  return context_;
}

std::variant<int, std::string> GtkFramework::run_loop(std::function<std::optional<std::string>()> ready,
                                                      std::function<void(RunEvent)> on_event) {
  ready_ = std::move(ready);
  on_event_ = std::move(on_event);
  // A desktop session ends its programs with SIGTERM: the three ending
  // signals quit as the last window closing does, so the exit work runs.
  std::vector<guint> signal_sources;
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    signal_sources.push_back(g_unix_signal_add(signal, &GtkFramework::on_end_signal, this));
  int status = g_application_run(G_APPLICATION(app_), argc_, argv_);
  for (guint source : signal_sources) g_source_remove(source);
  queue_.close();
  if (setup_failure_) return *setup_failure_;
  return exit_status_ != 0 ? exit_status_ : status;
}

int GtkFramework::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto* self = static_cast<GtkFramework*>(data);
  if (g_application_command_line_get_is_remote(line)) {
    SecondStart start;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    for (int i = 1; i < argc; ++i) start.args.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    start.cwd = cwd ? cwd : "";
    if (self->on_second_start_) self->on_second_start_(std::move(start));
    return 0;
  }
  if (self->ready_done_) return 0;
  self->ready_done_ = true;
  if (self->ready_) {
    if (auto failure = self->ready_()) {
      self->setup_failure_ = std::move(failure);
      g_application_quit(G_APPLICATION(self->app_));
      return 0;
    }
  }
  if (self->on_event_) self->on_event_(RunEvent::Ready);
  return 0;
}

gboolean GtkFramework::on_end_signal(gpointer data) {
  auto* self = static_cast<GtkFramework*>(data);
  if (self->app_) g_application_quit(G_APPLICATION(self->app_));
  return G_SOURCE_CONTINUE;
}

void GtkFramework::on_shutdown(GApplication*, gpointer data) {
  auto* self = static_cast<GtkFramework*>(data);
  self->loop_ended_ = true;
  self->keep_all_window_states();
  if (self->setup_failure_) return;
  if (self->on_event_) self->on_event_(RunEvent::Exit);
}

std::shared_ptr<Window> GtkFramework::window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::vector<std::shared_ptr<Window>> GtkFramework::windows() {
  std::lock_guard lock(windows_mutex_);
  return {windows_.begin(), windows_.end()};
}

std::shared_ptr<GtkWebWindow> GtkFramework::find_by_view(WebKitWebView* view) {
  std::lock_guard lock(windows_mutex_);
  for (auto& w : windows_)
    if (w->web_view() == view) return w;
  return nullptr;
}

void GtkFramework::forget_window(GtkWebWindow* window) {
  std::shared_ptr<GtkWebWindow> keep;  // released after the lock
  std::lock_guard lock(windows_mutex_);
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() == window) {
      keep = *it;
      windows_.erase(it);
      break;
    }
  }
}

std::variant<std::shared_ptr<Window>, std::string> GtkFramework::create_window(WindowSpec spec) {
  // The caller waits for the answer, so the window description is lent rather than copied.
  auto answer = ask_main(queue_, [&] { return create_window_on_main(std::move(spec)); });
  if (!answer) return std::string("the application is shutting down");
  return std::move(*answer);
}

std::variant<std::shared_ptr<Window>, std::string> GtkFramework::create_window_on_main(WindowSpec spec) {
  if (window(spec.label)) return "a window labelled " + spec.label + " already exists";
  auto w = std::make_shared<GtkWebWindow>(*this, std::move(spec));
  {
    std::lock_guard lock(windows_mutex_);
    windows_.push_back(w);
  }
  if (auto failure = w->build(std::string(kIpcPageScript))) {
    forget_window(w.get());
    return *failure;
  }
  return std::shared_ptr<Window>(w);
}

std::optional<std::string> GtkFramework::data_dir() {
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return std::nullopt;
  return std::string(base) + "/" + identifier_;
}

std::optional<std::string> GtkFramework::config_dir() {
  const char* base = g_get_user_config_dir();
  if (!base || !*base) return std::nullopt;
  return std::string(base) + "/" + identifier_;
}

void GtkFramework::exit(int status) {
  on_main(queue_, [this, status] {
    if (loop_ended_) return;  // the status is settled once the loop has ended
    exit_status_ = status;
    if (app_) g_application_quit(G_APPLICATION(app_));
  });
}

std::optional<SavedWindow> GtkFramework::saved_window_state(const std::string& label) {
  if (!window_states_) {
    window_states_ = WindowStates{};
    if (auto dir = config_dir()) {
      const std::string file = *dir + "/" + kWindowStateFile;
      remove_stale_temp(file);
      if (auto text = read_file(file)) window_states_ = parse_window_states(*text);
    }
  }
  auto found = window_states_->find(label);
  if (found == window_states_->end()) return std::nullopt;
  return found->second;
}

void GtkFramework::keep_window_state(const std::string& label, const SavedWindow& state) {
  saved_window_state(label);  // loads the file first, so other windows' entries stay
  (*window_states_)[label] = state;
  auto dir = config_dir();
  if (!dir) return;
  g_mkdir_with_parents(dir->c_str(), 0700);
  if (auto failure = write_file_atomic(*dir + "/" + kWindowStateFile, serialize_window_states(*window_states_)))
    log_err("[deck] could not keep the window state: " + *failure);
}

void GtkFramework::keep_all_window_states() {
  std::vector<std::shared_ptr<GtkWebWindow>> open;
  {
    std::lock_guard lock(windows_mutex_);
    open = windows_;
  }
  for (auto& w : open) w->keep_state_now();
}

void GtkFramework::trust_certificate(const std::string& pem_file, const std::string& host) {
  trusted_certificates_.emplace_back(pem_file, host);
}

std::optional<std::string> GtkFramework::restart() {
  auto failure = ask_main(queue_, [this]() -> std::optional<std::string> {
    if (loop_ended_) return std::nullopt;
    // The program as it is on disk now: after an update, the new one.
    auto program = restart_program();
    if (!program) {
      log_err("[deck] could not restart: the program's path is unknown");
      return std::string("the program's path is unknown");
    }
    keep_all_window_states();
    // What we sent reaches the bus. Our connection closes with the exec, so
    // the new start soon owns the name; until then it waits for it. Should
    // the exec fail, this process is still the running instance.
    if (bus_) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    std::vector<char*> args(argv_, argv_ + argc_);
    args.push_back(nullptr);
    int err = exec_restart(*program, args.data());
    log_err("[deck] could not restart " + *program + ": " + os_error_text(err));
    return os_error_text(err);
  });
  // Not run: the loop ended meanwhile.
  return failure.value_or(std::nullopt);
}

std::variant<std::shared_ptr<MenuBarHandle>, std::string> GtkFramework::install_app_menu(const MenuModel& model,
                                                                                        const AboutDetails& about) {
  return menus_->install(model, about);
}

void GtkFramework::add_menu_event_handler(std::function<void(const std::string&)> handler) {
  menus_->add_handler(std::move(handler));
}

std::variant<std::shared_ptr<TrayHandle>, std::string> GtkFramework::create_tray(const TraySpec& spec) {
  return create_indicator_tray(*menus_, spec);
}

void GtkFramework::set_default_icon(const unsigned char* rgba, int width, int height) {
  GBytes* bytes = g_bytes_new_static(rgba, static_cast<gsize>(width) * height * 4);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

}  // namespace vr

/*
 * Starts the application and serves its own pages. The run function opens the display, claims the
 * single instance, registers the URI schemes and then enters the event loop, and a failure before
 * or during setup ends in kStartFailed. The shared context built early on feeds the page handler,
 * the command channel and the setup hook. Requests on the "app" scheme are answered by
 * serve_launcher_asset from the built-in assets, while display_failure_reason turns environment
 * variables into the text for a display that did not open.
 */
#include "app/run.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "util/log.h"

namespace vr {

SchemeResponse serve_launcher_asset(const LauncherAssets& assets, const SchemeRequest& request) {
  constexpr std::string_view prefix = "app://localhost";
  std::string_view uri = request.uri;
  std::string_view path = uri.substr(0, uri.find_first_of("?#"));
  if (path.substr(0, prefix.size()) != prefix) return SchemeResponse{404, "text/plain", {}, "Not found"};
  path.remove_prefix(prefix.size());
  if (path.empty() || path == "/") path = "/index.html";
  const LauncherAsset* asset = find_asset(assets, path);
  if (!asset) return SchemeResponse{404, "text/plain", {}, "Not found"};
  // An unknown path was already answered with 404; a known asset that fails to unpack gives 500.
  auto body = decompress_asset(*asset);
  if (!body) return SchemeResponse{500, "text/plain", {}, "The page could not be unpacked"};
  // Only the launcher itself may frame its pages.
  return SchemeResponse{200,
                        std::string(asset_content_type(path)),
                        {{"Cache-Control", "no-cache"},
                         {"Content-Security-Policy", "frame-ancestors 'self'"},
                         {"X-Frame-Options", "SAMEORIGIN"}},
                        std::move(*body)};
}

std::string display_failure_reason(const DisplayEnvironment& env) {
  // A variable set to the empty string counts as unset.
  auto set = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  // GTK tries the backends that GDK_BACKEND names, in its order ("*" for
  // any: Wayland, then X11); Wayland only when there is a runtime folder
  // for its socket, unless the variable names it alone.
  std::vector<std::string> tried;
  // Keeps the first position of a name, so "x11,*" does not list the X11 display twice.
  auto add = [&tried](std::string name) {
    for (const auto& seen : tried)
      if (seen == name) return;
    tried.push_back(std::move(name));
  };
  const std::string wayland = set(env.wayland_display) ? *env.wayland_display : "wayland-0";
  const std::string x11 = set(env.x11_display) ? *env.x11_display : "(no DISPLAY set)";
  std::string_view list = env.gdk_backend ? std::string_view(*env.gdk_backend) : std::string_view("*");
  // The end is clamped to the list's size, so the step past the last item ends the loop.
  // "wayland,x11" has 11 characters: the items start at 0 and 8, and the next start, 12, stops it.
  for (size_t start = 0; start <= list.size();) {
    size_t end = std::min(list.find(',', start), list.size());
    std::string_view backend = list.substr(start, end - start);
    if (backend == "*") {
      if (set(env.runtime_dir)) add(wayland);
      add(x11);
    } else if (backend == "wayland") {
      add(set(env.runtime_dir) ? wayland : wayland + " (no XDG_RUNTIME_DIR set)");
    } else if (backend == "x11") {
      add(x11);
    }
    start = end + 1;
  }
  std::string reason = "cannot open display: ";
  // Reading gdk_backend is valid here: when it is unset the list is "*", which adds the X11 entry,
  // so tried is empty only if the variable is set.
  if (tried.empty()) return reason + "GDK_BACKEND \"" + *env.gdk_backend + "\" names no X11 or Wayland display";
  for (size_t i = 0; i < tried.size(); ++i) reason += (i ? " or " : "") + tried[i];
  return reason;
}

int run(Framework& framework, RunHandlers handlers) {
  // No display: nothing else happens, no running instance is contacted.
  if (auto reason = framework.open_display()) {
    log_err("Failed to initialize gtk backend!: " + *reason);
    return kStartFailed;
  }

  // The context is small and built here, before the application is assembled.
  auto context = std::make_shared<const AppContext>(app_context(builtin_launcher_assets()));
  App& app = framework.app();

  auto on_second = handlers.on_second_instance;
  InstanceResult instance = framework.start_instance(context->config.identifier, [&app, on_second](SecondStart start) {
    if (on_second) on_second(app, start);
  });
  if (!instance.error.empty()) {
    log_err("error while building Vessa Rera: " + instance.error);
    return kStartFailed;
  }
  // A second start leaves with success before any scheme is registered or the loop is entered.
  if (instance.role == InstanceRole::Secondary) return 0;
  if (instance.role == InstanceRole::Alone)
    log_err("[deck] no session bus: running without the single-instance check");

  if (handlers.bridge) framework.register_scheme("vdshell", handlers.bridge);
  // The application's own pages read no request body.
  framework.register_scheme("app", [context](SchemeRequest request, std::shared_ptr<SchemeResponder> out) {
    out->respond(serve_launcher_asset(*context->assets, request));
    return std::optional<BodyRead>();
  });
  // Without a factory, the stand-by dispatcher returns false for every command.
  CommandHandler dispatcher =
      handlers.make_dispatcher ? handlers.make_dispatcher(*context) : CommandHandler([](CommandCall&) { return false; });
  auto channel = std::make_shared<CommandChannel>(context->permissions, std::move(dispatcher));
  // Capturing the context keeps it alive with the channel, whose dispatcher was made from a
  // reference to it.
  framework.register_scheme("ipc", [channel, context](SchemeRequest request, std::shared_ptr<SchemeResponder> out) {
    return channel->handle(std::move(request), std::move(out));
  });

  auto setup = handlers.setup;
  auto on_event = handlers.on_run_event;
  // Lets the Exit event through to the handler once, even if the loop reports it again; other
  // events pass each time. The loop's callbacks hold it by reference, so they must not outlive
  // this call.
  bool exited = false;
  auto outcome = framework.run_loop(
      [&]() -> std::optional<std::string> {
        return setup ? setup(app, *context, framework.start_args()) : std::nullopt;
      },
      [&](RunEvent event) {
        if (event == RunEvent::Exit) {
          if (exited) return;
          exited = true;
        }
        if (on_event) on_event(app, event);
      });
  // The outcome holds either setup's failure text or the loop's exit status.
  if (auto* failure = std::get_if<std::string>(&outcome)) {
    log_err("Failed to setup app: error encountered during setup hook: " + *failure);
    return kStartFailed;
  }
  return std::get<int>(outcome);
}

}  // namespace vr

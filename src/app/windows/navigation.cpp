#include "app/windows/navigation.h"

#include <optional>
#include <utility>

#include "app/hooks.h"
#include "app/windows/rera_url.h"
#include "app/state.h"
#include "app/windows/window_services.h"
#include "util/log.h"
#include "util/spawn.h"

namespace vr {
namespace {

void refuse_log(std::string_view scheme) {
  log_err("[deck] refused to navigate to " + std::string(scheme) + ":\u2026");
}

void remember(std::string_view label, const Url& url) {
  last_good_urls().with([&](auto& map) { map[std::string(label)] = url.href(); });
}

void restore(App& app, std::string_view label) {
  std::optional<std::string> kept = last_good_urls().with([&](auto& map) -> std::optional<std::string> {
    auto found = map.find(std::string(label));
    if (found == map.end()) return std::nullopt;
    return found->second;
  });
  auto window = app.window(label);
  if (!window) return;
  if (kept) {
    window->navigate(*kept);
  } else if (label == "main") {
    window->navigate(launcher_url().href());
  } else {
    window->close();
  }
}

void show_in_main(App& app, const Url& url) {
  if (auto main = app.window("main")) main->navigate(url.href());
  focus_main_window(app);
}

void hand_to_browser(App& app, std::string_view label, const Url& url) {
  log_err("[deck] the " + std::string(label) + " window left for " + url.origin() +
          " \u2014 handing that to the browser");
  open_in_browser(url.href());
  restore(app, label);
}

}  // namespace

bool has_dashboard_path(const Url& url) {
  // Invalid UTF-8 left by the decoding cannot matter here: every check
  // below looks at ASCII bytes only.
  const std::string path = percent_decode(url.pathname());
  if (path.find("..") != std::string::npos) return false;
  return path == "/app" || path.rfind("/app/", 0) == 0;
}

bool navigation_allowed(const NavigationRequest& request) {
  auto url = Url::parse(request.url);
  if (!url) {
    refuse_log(request.url.substr(0, request.url.find(':')));
    return false;
  }
  const std::string& scheme = url->scheme();
  if (scheme == "vdshell" || (url->has_host() && url->hostname() == "vdshell.localhost")) {
    refuse_log(scheme);
    return false;
  }
  // The application's own pages are framed by themselves only: in a frame of
  // another site's page they would hold their grants under that page's
  // buttons. Their answers say so ("frame-ancestors 'self'", "SAMEORIGIN"),
  // but WebKitGTK (2.50) enforces neither for a custom scheme's answer, so
  // the frame's document is refused here, before its script can run, unless
  // the window's page is the launcher's own. The launcher frames no other
  // page, so its being the top document means every ancestor is the launcher.
  if (scheme == kAssetScheme && request.main_frame == false) {
    auto top = Url::parse(request.top_url);
    if (!top || !is_launcher_url(*top)) {
      refuse_log(scheme);
      return false;
    }
  }
  if (scheme == "ipc" || scheme == "http" || scheme == "https" || scheme == kAssetScheme || scheme == "about")
    return true;
  if (scheme == "mailto") {
    open_in_browser(url->href());
    return false;
  }
  // A page may put its own content into a frame of its own; never into the
  // window's page. The frame is known when the document's answer arrives.
  if ((scheme == "data" || scheme == "blob") && request.main_frame != true) return true;
  refuse_log(scheme);
  return false;
}

namespace {

// A navigation the launcher page starts toward the dashboard while a link sent
// to main is under way: the launcher's hand-over, which would supersede the
// link's page. Only the asked-for step of a navigation that is no redirect
// counts (the link's own load may be sent on), and only while the launcher is
// the page main shows.
std::optional<MainLink> link_superseded_by_launcher(const NavigationRequest& request, const std::optional<Url>& url) {
  if (request.main_frame.has_value() || request.redirect || !url) return std::nullopt;
  if (!is_rera_host_url(*url) || !has_dashboard_path(*url)) return std::nullopt;
  auto top = Url::parse(request.top_url);
  if (!top || !is_launcher_url(*top)) return std::nullopt;
  return main_link_under_way().with([&](std::optional<MainLink>& link) -> std::optional<MainLink> {
    if (!link || link->url == url->href()) return std::nullopt;
    return std::exchange(link, std::nullopt);
  });
}

void load_in_main(Window& main, const MainLink& link) {
  if (link.unstored) {
    main.navigate_unstored(link.url);
  } else {
    main.navigate(link.url);
  }
}

}  // namespace

void send_link_to_main(App& app, const std::string& url, MainLoad load) {
  auto main = app.window("main");
  if (!main) return;
  MainLink link{url, load == MainLoad::Unstored};
  main_link_under_way().with([&](std::optional<MainLink>& slot) { slot = link; });
  load_in_main(*main, link);
}

bool route_main_navigation(App& app, const NavigationRequest& request) {
  auto url = Url::parse(request.url);
  if (auto link = link_superseded_by_launcher(request, url)) {
    App* handle = &app;
    app.main_thread().post([handle, link = std::move(*link)] {
      if (auto main = handle->window("main")) load_in_main(*main, link);
    });
    return false;
  }
  if (url && is_rera_url(*url)) {
    // Only the window's own page moves to the deck window: a deck in a frame
    // of the dashboard stays there. Until the frame is known, let it go on.
    if (request.main_frame == true) {
      open_in_rera_window(app, *url);
      return false;
    }
    return true;
  }
  return navigation_allowed(request);
}

void handle_page_load(App& app, std::string_view label, const std::string& text, PageLoad event) {
  // A page has replaced the launcher's.
  if (label == "main" && event == PageLoad::Started)
    main_link_under_way().with([](std::optional<MainLink>& link) { link.reset(); });
  if (event != PageLoad::Started) return;
  auto url = Url::parse(text);
  if (!url || url->scheme() == "about") return;

  if (label == "main") {
    if (is_rera_url(*url)) {
      open_in_rera_window(app, *url);
      restore(app, label);
    } else if (is_rera_host_url(*url) || is_launcher_url(*url)) {
      remember(label, *url);
    } else {
      hand_to_browser(app, label, *url);
    }
    return;
  }
  if (is_rera_url(*url)) {
    remember(label, *url);
    if (label == "rera" && !is_trusted_loopback(*url)) {
      const AppHooks& hooks = app_hooks();
      if (hooks.record_recent_visit && hooks.record_recent_visit(app, *url) && hooks.request_tray_rebuild)
        hooks.request_tray_rebuild(app);
    }
  } else if (is_launcher_url(*url) || (is_rera_host_url(*url) && has_dashboard_path(*url))) {
    show_in_main(app, *url);
    restore(app, label);
  } else {
    hand_to_browser(app, label, *url);
  }
}

void open_in_browser(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return;
  const std::string& scheme = url->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    log_err("[deck] refused to open a " + scheme + ": link outside the app");
    return;
  }
  if (auto failure = spawn_detached("xdg-open", {url->href()}))
    log_err("[deck] could not open a link in the browser: " + *failure);
}

}  // namespace vr

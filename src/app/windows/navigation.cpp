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

// The launcher page's own hand-over to the dashboard: a navigation that the
// page main shows, the launcher, starts toward the deck host's dashboard. Not
// a load the application asked for (a link's, the launcher's own loaded
// again), nor a server's redirect of one.
bool is_launchers_hand_over(const NavigationRequest& request, const std::optional<Url>& url) {
  if (request.main_frame.has_value() || request.redirect || request.asked_by_app || !url) return false;
  if (!is_rera_host_url(*url) || !has_dashboard_path(*url)) return false;
  auto top = Url::parse(request.top_url);
  return top && is_launcher_url(*top);
}

// The link under way in main that the launcher's hand-over would supersede.
bool hand_over_supersedes_link(const NavigationRequest& request, const std::optional<Url>& url) {
  if (!is_launchers_hand_over(request, url)) return false;
  return main_link_under_way().with(
      [&](const std::optional<MainLink>& link) { return link && link->url != url->href(); });
}

void load_in_main(Window& main, const MainLink& link) {
  if (link.unstored) {
    main.navigate_unstored(link.url, link.secret);
  } else {
    main.navigate(link.url);
  }
}

// The link's navigation has ended in main; whether one was under way.
bool end_main_link() {
  return main_link_under_way().with(
      [](std::optional<MainLink>& link) { return std::exchange(link, std::nullopt).has_value(); });
}

}  // namespace

void send_link_to_main(App& app, const std::string& url, MainLoad load, const std::string& secret) {
  auto main = app.window("main");
  if (!main) return;
  MainLink link{url, load == MainLoad::Unstored, load == MainLoad::Unstored ? secret : ""};
  main_link_under_way().with([&](std::optional<MainLink>& slot) { slot = link; });
  load_in_main(*main, link);
}

void main_window_gone() { end_main_link(); }

bool route_main_navigation(App& app, const NavigationRequest& request) {
  auto url = Url::parse(request.url);
  if (hand_over_supersedes_link(request, url)) {
    // The engine has already cut the link's load short for the hand-over:
    // the link (the latest, when another came meanwhile) is asked for again.
    App* handle = &app;
    app.main_thread().post([handle] {
      auto link = main_link_under_way().with([](const std::optional<MainLink>& l) { return l; });
      auto main = handle->window("main");
      if (link && main) load_in_main(*main, *link);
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
  // A link's navigation in main ends with main's next page, or with main
  // keeping the page it had.
  const bool link_ended = label == "main" && event != PageLoad::Finished && end_main_link();
  if (event == PageLoad::Kept) {
    // The link gave main no page (its host sent it on to a deck, answered
    // without content, or with a download). The launcher main still shows
    // may have had its host check cut short by the link's load, or its
    // hand-over refused for the link: it is loaded again, to check and hand
    // over afresh.
    auto url = Url::parse(text);
    if (link_ended && url && is_launcher_url(*url)) restore(app, label);
    return;
  }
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

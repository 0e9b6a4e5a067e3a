#pragma once
// Keeps each kind of page in its own window: the dashboard and the launcher
// in "main", decks in "rera" and "share", everything else in the browser.
#include <string>
#include <string_view>

#include "app/platform.h"
#include "util/url.h"

namespace vr {

// The navigation hook of "rera" and "share".
bool navigation_allowed(const NavigationRequest& request);
// The navigation hook of "main": deck addresses go to the deck window.
bool route_main_navigation(App& app, const NavigationRequest& request);
// Sends main to a link's page (a deep link's, the sign-in's completion),
// loaded unstored when the address holds a secret: no address holding
// `secret` is stored from then on either (Window::navigate_unstored). The
// latest link sent is the one under way, until main commits a page, keeps
// the one it had (the link gave it none) or is closed. Main may still show
// the launcher, about to hand over to the dashboard: while a link is under
// way, the launcher page's own hand-over is not followed and the link is
// asked for again, so the hand-over cannot take the link's place whichever
// comes first. When the link gives main no page, the launcher is loaded
// again to hand over afresh.
enum class MainLoad { Ordinary, Unstored };
void send_link_to_main(App& app, const std::string& url, MainLoad load = MainLoad::Ordinary,
                       const std::string& secret = "");
// The main window has gone: no link is under way in it any more.
void main_window_gone();
// The page-load routing of every window.
void handle_page_load(App& app, std::string_view label, const std::string& url, PageLoad event);
// Hands an http, https or mailto link to the desktop's opener.
void open_in_browser(std::string_view text);

// The decoded path is exactly "/app" or below "/app/", without "..".
bool has_dashboard_path(const Url& url);

}  // namespace vr

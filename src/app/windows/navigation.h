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
// loaded unstored when the address holds a secret. Main may still show the
// launcher, about to hand over to the dashboard: until a page has replaced
// the launcher's, a navigation that the launcher page starts toward the
// dashboard is not followed (the link's page is asked for again instead), so
// it cannot take the link's place whichever comes first.
enum class MainLoad { Ordinary, Unstored };
void send_link_to_main(App& app, const std::string& url, MainLoad load = MainLoad::Ordinary);
// The page-load routing of every window.
void handle_page_load(App& app, std::string_view label, const std::string& url, PageLoad event);
// Hands an http, https or mailto link to the desktop's opener.
void open_in_browser(std::string_view text);

// The decoded path is exactly "/app" or below "/app/", without "..".
bool has_dashboard_path(const Url& url);

}  // namespace vr

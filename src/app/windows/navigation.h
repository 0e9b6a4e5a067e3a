#pragma once
// Keeps each kind of page in its own window: the dashboard and the launcher
// in "main", decks in "rera" and "share", everything else in the browser.
#include <string_view>

#include "app/platform.h"
#include "util/url.h"

namespace vr {

// The navigation hook of "rera" and "share".
bool navigation_allowed(const NavigationRequest& request);
// The navigation hook of "main": deck addresses go to the deck window.
bool route_main_navigation(App& app, const NavigationRequest& request);
// The page-load routing of every window.
void handle_page_load(App& app, std::string_view label, const std::string& url, PageLoad event);
// Hands an http, https or mailto link to the desktop's opener.
void open_in_browser(std::string_view text);

// The decoded path is exactly "/app" or below "/app/", without "..".
bool has_dashboard_path(const Url& url);

}  // namespace vr

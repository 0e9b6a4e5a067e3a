#pragma once
// The tray icon and its menu: the main window, recent decks, offline copies,
// deck folders, the update item and quit.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "app/menus/menu_model.h"
#include "app/platform.h"
#include "config/context.h"
#include "util/process_value.h"

namespace vr {

inline constexpr std::array<std::string_view, 4> kTrayLibraries = {
    "libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so", "libappindicator3.so"};

Guarded<std::shared_ptr<TrayHandle>>& tray_icon();

// A label made from data: its first 48 characters on one line (see
// one_line_text), each "&" doubled.
std::string tray_label(std::string_view text);

MenuModel build_tray_menu(App& app);
// Creates the icon; "[deck] no tray icon: " and the reason when it cannot.
void create_tray_icon(App& app, const AppContext& context, const std::vector<std::string>& libraries);
// From any thread: rebuilds the tray menu and retitles the update item.
void request_tray_rebuild(App& app);
void refresh_menus(App& app);
void handle_tray_menu_event(App& app, const std::string& id);

// For tests, whose fake applications come and go within one process: drops
// the icon, the update item, what both were last shown and a rebuild left
// waiting on a main thread that is gone, as a fresh process would have them.
void forget_tray_for_tests();

}  // namespace vr

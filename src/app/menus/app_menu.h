#pragma once
// The application menu bar and what its items do.
#include <memory>
#include <string>

#include "app/menus/menu_model.h"
#include "app/platform.h"
#include "util/process_value.h"

namespace vr {

MenuModel build_app_menu();
AboutDetails about_details();
void handle_menu_event(App& app, const std::string& id);

// The menu bar's update item, which follows the update state.
Guarded<std::shared_ptr<MenuItemHandle>>& update_menu_item();

}  // namespace vr

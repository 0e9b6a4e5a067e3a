/*
 * Lists the names of the commands in one compile-time array, in alphabetical order. The dispatcher
 * checks its own table against it during compilation, so a command added, renamed or removed here
 * needs the same change there.
 */
#pragma once
// The application's commands, as pages call them over the command channel.
#include <array>
#include <string_view>

namespace vr {

// The size also appears in the dispatcher's table and in the registry's array of bodies; change
// them together.
inline constexpr std::array<std::string_view, 28> kCommandNames = {
    "desktop_sign_in",  "desktop_sign_in_cancel", "desktop_sign_in_reopen", "launcher_state",
    "local_ai_cancel",  "local_ai_read",          "local_ai_start",         "local_create",
    "local_forget",     "local_list",             "local_logs",             "local_open",
    "local_present",    "local_reveal",           "local_stop",             "offline_begin",
    "offline_commit",   "offline_list",           "offline_present",        "offline_put",
    "offline_remove",   "runtime_install_bun",    "runtime_status",         "settings_get",
    "settings_set",     "update_apply",           "update_check",           "update_status",
};

}  // namespace vr

#pragma once
// The shell shim: the application's own script, run in the top-level
// document of every page of the three windows before the page's scripts. It
// defines window.__reraShell and gives pages their desktop behaviours.
#include <string>
#include <string_view>

namespace vr {

// The shim with its META filled in, built anew on each call.
std::string shell_shim_script();

// META as compact JSON: bridge, reraHost (without trailing "/"), platform,
// version, in that order.
std::string shell_meta_json(std::string_view rera_host, std::string_view version);

// The script's text with the placeholder "__RERA_SHELL_META__".
extern const std::string_view kShellShimTemplate;

}  // namespace vr

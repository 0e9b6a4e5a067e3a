/*
 * Turns the script template into the text that is run in a page, by writing one JSON object of
 * settings over every placeholder. The object is built once per call and copied to each place, so
 * all copies within a script agree. The host and version are read on each call, so a later script
 * follows their current values.
 */
#include "bridge/shim.h"

#include <nlohmann/json.hpp>

#include "app/state.h"
#include "net/hosts.h"

namespace vr {

namespace {
constexpr std::string_view kPlaceholder = "__RERA_SHELL_META__";
}

// Every trailing slash is dropped, so a host ending in "//" loses both, and one made only of
// slashes becomes empty.
std::string shell_meta_json(std::string_view rera_host, std::string_view version) {
  while (!rera_host.empty() && rera_host.back() == '/') rera_host.remove_suffix(1);
  // The ordered type writes keys in the order they are assigned below; plain nlohmann::json would
  // sort them by name.
  nlohmann::ordered_json meta;
  meta["bridge"] = "vdshell://localhost/";
  meta["reraHost"] = std::string(rera_host);
  meta["platform"] = "linux";
  meta["version"] = std::string(version);
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw here and no script would be built.
  return meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string shell_shim_script() {
  const std::string meta = shell_meta_json(rera_host_text(), version_string());
  std::string script;
  // A view of the part not yet copied; it only moves forward over the template.
  std::string_view rest = kShellShimTemplate;
  for (size_t at; (at = rest.find(kPlaceholder)) != std::string_view::npos;) {
    script.append(rest.substr(0, at));
    script.append(meta);
    // The search goes on after the placeholder and never looks at the inserted JSON, so a setting
    // that held the placeholder's text could not make the loop run on.
    rest.remove_prefix(at + kPlaceholder.size());
  }
  // What follows the last placeholder, or the whole template if it has none.
  script.append(rest);
  return script;
}

}  // namespace vr

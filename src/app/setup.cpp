#include "app/setup.h"

#include "app/state.h"
#include "app/windows.h"
#include "config/build_settings.h"
#include "util/log.h"

namespace vr {

std::string startup_line(std::string_view version, std::string_view rera_host) {
  std::string host(rera_host);
  if (host.empty() || host.back() != '/') host.push_back('/');
  return "[deck] Vessa Rera " + std::string(version) + " \u2014 host " + host;
}

std::optional<std::string> setup_app(App& app, const AppContext& context) {
  set_version_string(context.package.version.text());

  app.set_default_icon(context.default_icon.data(), 32, 32);

  auto built = app.create_window(main_window_spec(app));
  if (auto* failure = std::get_if<std::string>(&built)) return *failure;

  log_out(startup_line(version_string(), build_settings().rera_host));
  return std::nullopt;
}

}  // namespace vr

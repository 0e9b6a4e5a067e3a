/*
 * Turns the settings fixed at build time into the context the application reads at start-up.
 * app_context derives the host from the deck address, fills the configuration and its plugin
 * settings, parses the version and builds the permission table. The getters read the plugin JSON
 * back by key, so the keys written and the keys read must stay the same; a missing one throws.
 */
#include "config/context.h"

#include <charconv>
#include <stdexcept>

#include "config/build_settings.h"

namespace vr {

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

SemVer SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  auto cut = [&](char sep, std::string& into) {
    auto at = rest.find(sep);
    if (at == std::string_view::npos) return;
    into = std::string(rest.substr(at + 1));
    rest = rest.substr(0, at);
  };
  // Build metadata is cut first because it may hold a '-' of its own: "1.2.3-rc.1+a-b" gives build
  // "a-b", then pre "rc.1", and leaves "1.2.3". The other order would split inside the metadata.
  cut('+', v.build);
  cut('-', v.pre);
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
    // The first two parts need a dot after them and the third takes all that is left, so "1.2"
    // fails here. A lone "0" passes, "01" does not.
    if (part.empty() || (i < 2 && dot == std::string_view::npos) ||
        (part.size() > 1 && part[0] == '0'))
      throw std::invalid_argument("not a semantic version: " + std::string(text));
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    if (ec != std::errc() || end != part.data() + part.size())
      throw std::invalid_argument("not a semantic version: " + std::string(text));
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

std::vector<std::string> AppContext::deep_link_schemes() const {
  return config.plugins.at("deep-link").at("desktop").at("schemes").get<std::vector<std::string>>();
}

std::vector<std::string> AppContext::update_endpoints() const {
  return config.plugins.at("updater").at("endpoints").get<std::vector<std::string>>();
}

std::string AppContext::update_pubkey() const {
  return config.plugins.at("updater").at("pubkey").get<std::string>();
}

// The context keeps a pointer to `assets`, which must therefore outlive it. Throws when the
// build's version is malformed.
AppContext app_context(const LauncherAssets& assets) {
  const BuildSettings& build = build_settings();
  std::string host = address_host(build.rera_host);

  AppConfig config;
  config.product_name = std::string(build.product_name);
  config.version = std::string(build.version);
  config.identifier = std::string(build.identifier);
  config.frontend_dist = "../launcher";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.plugins = nlohmann::json::object();
  config.plugins["deep-link"] = {{"desktop", {{"schemes", {std::string(build.deep_link_scheme)}}}}};
  config.plugins["updater"] = {
      {"endpoints",
       {"https://" + host + "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}"}},
      {"pubkey", std::string(build.update_pubkey)},
      {"windows", {{"installMode", "passive"}}},
  };

  PackageInfo package;
  package.name = config.product_name;
  package.version = SemVer::parse(config.version);
  package.authors = "";
  package.description = host + " in a window of its own";
  package.package_name = "rera-desktop";

  // `config` is moved only now, after the package has copied its name and version from it.
  return AppContext{std::move(config),
                    std::move(package),
                    &assets,
                    std::string(assets.script_hash),
                    default_window_icon(),
                    CommandPermissions::build(build.rera_host)};
}

}  // namespace vr

#pragma once
// The application's fixed identity and settings of the build, gathered once
// at start-up and read-only afterwards.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "config/assets.h"
#include "config/permissions.h"

namespace vr {

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  nlohmann::json plugins;  // plugin name -> its settings
};

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;
  std::string build;
  std::string text() const;
  static SemVer parse(std::string_view text);  // throws on a malformed version
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  const LauncherAssets* assets = nullptr;
  std::string script_hash;
  std::span<const unsigned char, 4096> default_icon;  // 32x32 RGBA, rows from the top
  CommandPermissions permissions;

  // The deep-link schemes to register with the desktop.
  std::vector<std::string> deep_link_schemes() const;
  // The update endpoint templates and the public key.
  std::vector<std::string> update_endpoints() const;
  std::string update_pubkey() const;
};

// The default window icon, drawn when the application is built.
std::span<const unsigned char, 4096> default_window_icon();

AppContext app_context(const LauncherAssets& assets);

}  // namespace vr

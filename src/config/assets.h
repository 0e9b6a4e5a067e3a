#pragma once
// The launcher page's files, stored Brotli-compressed in the executable and
// served decompressed from the application's own origin.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vr {

struct LauncherAsset {
  std::string_view path;  // "/index.html", "/launcher.js", "/launcher.css"
  std::span<const unsigned char> compressed;
};

struct LauncherAssets {
  std::span<const LauncherAsset> files;
  // "'sha256-" + Base64 of the SHA-256 of the plain "/launcher.js" + "'".
  std::string_view script_hash;
};

// The table compiled in from launcher/.
const LauncherAssets& builtin_launcher_assets();

const LauncherAsset* find_asset(const LauncherAssets& assets, std::string_view path);
std::optional<std::string> decompress_asset(const LauncherAsset& asset);
std::string_view asset_content_type(std::string_view path);

}  // namespace vr

#pragma once
// Installing a pinned Bun: the release archive is downloaded, checked
// against the SHA-256 digest fixed in the build, and its one executable is
// put into the managed Bun folder, where runtime detection finds it last.
// Progress and failures go to the registry entry RUNTIME_KEY.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/platform.h"

namespace vr {

// The release file's name without ".zip", and the archive's top folder.
inline constexpr std::string_view BUN_ASSET = "bun-linux-x64-baseline";
inline constexpr size_t kMaxBunDownload = size_t{256} * 1024 * 1024;

// Where the release lies and the digest it must have: settings of the build.
struct BunRelease {
  std::string base;    // ends with "/"
  std::string digest;  // 64 lowercase hexadecimal digits
};
BunRelease build_bun_release();

// base + "bun-v" BUN_VERSION "/" BUN_ASSET ".zip"
std::string bun_download_url(const BunRelease& release);

// Takes "<asset>/bun" out of the archive (read whole, so its CRC-32 is
// checked) into `folder` as "bun.download", flushed, mode 0755, then renamed
// to "bun". The failure's text.
std::optional<std::string> install_bun_from_zip(std::string_view archive, std::string_view asset,
                                                const std::string& folder);

// The body of runtime_install_bun: the runtime status afterwards, or the
// sentence for the user. One install at a time. Blocks: never on the main
// thread.
std::variant<nlohmann::ordered_json, std::string> install_bun(App& app, const BunRelease& release);

}  // namespace vr

#pragma once
// The updater: asks the deck host's update endpoint whether it offers a
// release other than the running one, and downloads that release's package
// over https, verified against the update key before anyone sees a byte of
// it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/http.h"
#include "updates/release.h"

namespace vr {

inline constexpr uint64_t MAX_UPDATE_PACKAGE_BYTES = 512ull << 20;
inline constexpr uint64_t MAX_RELEASE_RECORD_BYTES = 1ull << 20;

struct UpdaterSettings {
  std::string endpoint;  // the template
  std::string pubkey;    // Base64 of a minisign public key file
  std::string current_version;
  std::string bundle_type;
  std::string arch = std::string(build_arch());
  // Whether the offered version is an update of the running one.
  std::function<bool(std::string_view running, std::string_view offered)> version_differs;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(60)};
  // The whole answer of the endpoint.
  std::chrono::milliseconds check_timeout{std::chrono::seconds(60)};
  // The download fails once this long passes without a byte received.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  uint64_t max_package_bytes = MAX_UPDATE_PACKAGE_BYTES;
  std::string user_agent;
  std::string extra_ca_file;
};

struct NoUpdate {};
// Nothing to update to, a release, or the error's text.
using UpdateCheckResult = std::variant<NoUpdate, Release, std::string>;
// Per piece of the package: its length and the announced size, if any.
using DownloadProgress = std::function<void(uint64_t piece, std::optional<uint64_t> total)>;
struct DownloadFailure {
  std::string reason;
};
// The verified package, or why it could not be had.
using DownloadResult = std::variant<std::string, DownloadFailure>;

// What a check asks of the updater.
class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  // Whether a release other than the running version is offered.
  virtual UpdateCheckResult check() const = 0;
  // The release's package, verified against the update key.
  virtual DownloadResult download(const Release& release, const DownloadProgress& progress) const = 0;
};

class Updater final : public UpdateSource {
 public:
  // The text of the error when the settings cannot make an updater.
  static std::variant<std::unique_ptr<Updater>, std::string> build(UpdaterSettings settings);

  // Asks the endpoint: 204, or a release whose version does not differ, is
  // no update.
  UpdateCheckResult check() const override;
  // Downloads the package and verifies its signature.
  DownloadResult download(const Release& release, const DownloadProgress& progress) const override;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Updater(UpdaterSettings settings, std::string public_key);
  UpdaterSettings settings_;
  std::string public_key_;  // the text of the key file
  std::unique_ptr<HttpClient> client_;
};

}  // namespace vr

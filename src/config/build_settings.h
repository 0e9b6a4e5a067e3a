#pragma once
// Settings fixed when the application is built. The executable links exactly
// one definition of build_settings(): the release's or the test variant's.
#include <string_view>

namespace vr {

struct BuildSettings {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view deep_link_scheme;
  std::string_view rera_host;   // the deck host: dashboard, sign-in, updates
  std::string_view decks_host;  // published decks
  std::string_view update_pubkey;
  std::string_view bundle_type;  // appimage, deb, rpm or unknown
  std::string_view extra_ca_file;  // empty in a release: only the system store is trusted
  // The deck host's own certificate, trusted by the web views for that host;
  // empty in a release.
  std::string_view web_certificate_file;
  // Where the pinned Bun release lies (ending with "/"), and the SHA-256 of
  // its archive; without a digest Bun cannot be installed.
  std::string_view bun_release_base;
  std::string_view bun_digest;
};

const BuildSettings& build_settings();

}  // namespace vr

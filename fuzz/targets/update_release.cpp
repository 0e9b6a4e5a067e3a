// The deck host's answer to an update check, read for this build's
// processor and kind of installation, then compared with the running
// version as the check does, and its signature's Base64 decoded as the
// download does.
#include "app/state.h"
#include "config/build_settings.h"
#include "input.h"
#include "updates/minisign.h"
#include "updates/release.h"
#include "updates/versions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = vr::read_release(vr::fuzz::text_of(data, size), vr::build_arch(), vr::build_settings().bundle_type);
  const std::string running = vr::version_string();
  if (auto* none = std::get_if<vr::NoPackageHere>(&read)) vr::version_differs(running, none->version);
  if (auto* release = std::get_if<vr::Release>(&read)) {
    vr::version_differs(running, release->version);
    vr::is_update_required(release->raw, running);
    vr::decode_base64(release->signature);
  }
  return 0;
}

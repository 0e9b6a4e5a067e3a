// "settings.json" as the application reads it at start-up; what it reads is
// what a save writes back, and that reads back the same.
#include <string>

#include "app/settings/settings.h"
#include "input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(vr::fuzz::text_of(data, size));
  auto settings = vr::settings_from_text(text);
  if (!settings) return 0;
  auto again = vr::settings_from_text(vr::settings_file_text(*settings));
  if (!again || !(*again == *settings)) vr::fuzz::fail("saved settings read back differently");
  return 0;
}

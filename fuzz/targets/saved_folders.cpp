// "local.json", the saved deck folders, as the application reads it; a list
// read is written back as a save writes it, and reads back the same.
#include "input.h"
#include "local/saved_folders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto folders = vr::parse_saved_folders(vr::fuzz::text_of(data, size));
  if (!folders) return 0;
  if (vr::parse_saved_folders(vr::saved_folders_text(*folders)) != folders)
    vr::fuzz::fail("a saved local.json read back differently");
  return 0;
}

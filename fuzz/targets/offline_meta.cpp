// A saved copy's "meta.json" (and a download's "manifest.json", the same
// record) as the offline index reads it; a record read is written back as
// the store writes it, and reads back the same.
#include "input.h"
#include "offline/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto meta = vr::meta_from_json(vr::fuzz::text_of(data, size));
  auto* record = std::get_if<vr::Meta>(&meta);
  if (!record) return 0;
  auto again = vr::meta_from_bytes(vr::meta_file_text(*record));
  if (!again || !(*again == *record)) vr::fuzz::fail("a saved meta.json read back differently");
  return 0;
}

// The deck host's answer to the start of a device sign-in.
#include "input.h"
#include "signin/sign_in.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vr::read_started(vr::fuzz::text_of(data, size));
  return 0;
}

// A minisign signature file, as a downloaded update package comes with it,
// checked against the tests' update key and the package its seeds sign.
#include <fstream>
#include <sstream>
#include <string>

#include "input.h"
#include "updates/minisign.h"

namespace {

std::string read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) vr::fuzz::fail(std::string("cannot read ") + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key = read_whole(VR_FUZZ_UPDATE_KEY);
  static const std::string package = read_whole(VR_FUZZ_PACKAGE);
  vr::minisign_verify(key, vr::fuzz::text_of(data, size), package);
  return 0;
}

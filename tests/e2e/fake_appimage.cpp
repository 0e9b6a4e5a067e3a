// The new version offered by the update tests. The test writes the AppImage
// mark into a copy of this program's ELF header and puts an image after its
// ELF part, where an AppImage's runtime finds the file system it mounts:
//
//   "vessa-rera-image " LENGTH "\n" "version " VERSION "\n" filler
//
// LENGTH being the whole image's. Like an AppImage, it does not start when
// that image is not all there. Started with RERA_VERSION_FILE, it writes
// the version there and ends, as the program does first thing. Otherwise,
// started after the install, it notes how it was started in the file
// VR_TEST_RESTARTED names, then becomes the test variant with the same
// arguments.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The unsigned number of `width` bytes at `offset` in the ELF header's byte
// order; 0 past the end.
uint64_t number_at(const std::string& elf, size_t offset, size_t width) {
  if (elf.size() < 6 || offset + width > elf.size()) return 0;
  const bool little = elf[5] == 1;
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    const auto byte = static_cast<unsigned char>(elf[offset + (little ? width - 1 - i : i)]);
    value = value << 8 | byte;
  }
  return value;
}

// The version in the image after the ELF part (which ends with the
// section-header table), or why there is none.
bool image_version(std::string& version, std::string& why) {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  const std::string self((std::istreambuf_iterator<char>(in)), {});
  const bool wide = self.size() > 4 && self[4] == 2;
  const uint64_t shoff = number_at(self, wide ? 40 : 32, wide ? 8 : 4);
  const uint64_t shentsize = number_at(self, wide ? 58 : 46, 2), shnum = number_at(self, wide ? 60 : 48, 2);
  const uint64_t end = shoff + shentsize * shnum;
  const std::string image = end <= self.size() ? self.substr(end) : std::string();
  const std::string head = "vessa-rera-image ";
  if (image.compare(0, head.size(), head) != 0) {
    why = "no image after the ELF part";
    return false;
  }
  const unsigned long long length = std::strtoull(image.c_str() + head.size(), nullptr, 10);
  if (image.size() != length) {
    why = "the image is cut short: " + std::to_string(image.size()) + " of " + std::to_string(length) + " bytes";
    return false;
  }
  const size_t at = image.find("\nversion ");
  if (at == std::string::npos) {
    why = "the image names no version";
    return false;
  }
  const size_t from = at + 9;
  version = image.substr(from, image.find('\n', from) - from);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string version, why;
  if (!image_version(version, why)) {
    std::fprintf(stderr, "fake AppImage: %s\n", why.c_str());
    return 1;
  }
  if (const char* file = std::getenv("RERA_VERSION_FILE")) {
    FILE* out = std::fopen(file, "w");
    if (!out) return 1;
    std::fprintf(out, "%s\n", version.c_str());
    return std::fclose(out) == 0 ? 0 : 1;
  }
  if (const char* note = std::getenv("VR_TEST_RESTARTED")) {
    std::string line = "started ";
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    if (FILE* out = std::fopen(note, "w")) {
      std::fprintf(out, "%s\n", line.c_str());
      std::fclose(out);
    }
  }
  argv[0] = const_cast<char*>(VR_APP_TEST);
  ::execv(VR_APP_TEST, argv);
  std::perror("exec of the test variant");
  return 127;
}

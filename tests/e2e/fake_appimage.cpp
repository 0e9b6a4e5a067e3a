// The new version offered by the update test. The test writes the AppImage
// mark into a copy of this program's ELF header and signs it; started after
// the install, it notes how it was started in the file VR_TEST_RESTARTED
// names, then becomes the test variant with the same arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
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

#pragma once
// A stub "xdg-open" first on PATH that records what would go to the browser.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/text_file.h"

namespace vr::testing {

// Installs the stub for this process and its children; returns its log.
inline std::string install_stub_opener() {
  std::string tmp = std::getenv("VR_TEST_TMP") ? std::getenv("VR_TEST_TMP") : "/tmp";
  std::string bin = tmp + "/bin";
  std::filesystem::create_directories(bin);
  std::string log = tmp + "/xdg-open.log";
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log << "'\n";
  chmod((bin + "/xdg-open").c_str(), 0755);
  setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
  return log;
}

}  // namespace vr::testing

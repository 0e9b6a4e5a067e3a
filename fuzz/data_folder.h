#pragma once
// A private folder for the targets that read or write files: made once in
// the temporary folder, removed when the target ends; and a fake
// application whose data and configuration folders lie in it.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "unit/fake_platform.h"

namespace vr::fuzz {

class DataFolder {
 public:
  DataFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vr-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~DataFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  const std::string& path() const { return path_; }

  // Writes a file below the folder, making its folders.
  void write(const std::string& relative, const std::string& bytes) const {
    const std::filesystem::path file = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }

 private:
  std::string path_;
};

// Gives the application the folders "data" and "config" below `folder`.
inline void place_in(testing::FakeApp& app, const DataFolder& folder) {
  app.data = folder.path() + "/data";
  app.config = folder.path() + "/config";
}

struct AppInFolder {
  DataFolder folder;
  testing::FakeApp app;
  AppInFolder() { place_in(app, folder); }
};

}  // namespace vr::fuzz

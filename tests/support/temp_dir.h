#pragma once
// A temporary folder for one test, removed with everything in it afterwards,
// with helpers that lay out fixture files, folders and links in it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vr::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& name = "vr-test") {
    std::string pattern = ::testing::TempDir() + name + "-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
    EXPECT_FALSE(path_.empty()) << "mkdtemp " << pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `rel` inside the folder.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file (making its folders); returns its path.
  std::string file(const std::string& rel, const std::string& content = "") const {
    std::filesystem::path p = *this / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string dir(const std::string& rel) const {
    std::filesystem::create_directories(*this / rel);
    return *this / rel;
  }
  // A symbolic link at `rel` pointing at `target` (which need not exist).
  std::string link(const std::string& rel, const std::string& target) const {
    std::filesystem::path p = *this / rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
    return p.string();
  }

 private:
  std::string path_;
};

}  // namespace vr::testing

#include "util/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace vr {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, OnlyARegularFileOfSaneSizeIsRead) {
  std::string pattern = ::testing::TempDir() + "vr-file-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  auto sized = [&](const char* name, size_t size) {
    std::ofstream(dir / name, std::ios::binary) << std::string(size, 'x');
    return dir / name;
  };
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking read would wait for ever
  fs::create_directory(dir / "folder");

  using R = std::variant<std::string, FileUnreadable>;
  struct Case {
    fs::path path;
    R expected;
  } cases[] = {
      {sized("small", 5), R{std::string(5, 'x')}},
      {sized("empty", 0), R{std::string()}},
      {sized("limit", kMaxReadFileBytes), R{std::string(kMaxReadFileBytes, 'x')}},
      {sized("over", kMaxReadFileBytes + 1), R{FileUnreadable::TooLarge}},
      {fifo, R{FileUnreadable::NotRegular}},
      {dir / "folder", R{FileUnreadable::NotRegular}},
      {"/dev/zero", R{FileUnreadable::NotRegular}},
      {dir / "missing", R{FileUnreadable::Missing}},
      {dir / "small" / "below", R{FileUnreadable::Missing}},
  };
  for (const Case& c : cases) {
    R got = read_regular_file(c.path);
    EXPECT_TRUE(got == c.expected) << c.path;
    EXPECT_EQ(read_file(c.path).has_value(), std::holds_alternative<std::string>(c.expected)) << c.path;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vr

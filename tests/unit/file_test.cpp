/*
 * Checks the file helpers against real files, folders and a pipe, each test in a fresh temporary
 * folder that it removes at its end. One test covers which paths are read and which reason is
 * given for a refusal; the other checks the mode a folder ends up with.
 */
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
  // mkdtemp replaces the X's in place, so the string itself becomes the folder's path.
  std::string pattern = ::testing::TempDir() + "vr-file-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  auto sized = [&](const char* name, size_t size) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path is used.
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
    // Compared as a boolean, so a failure prints the path and not a file's worth of bytes.
    EXPECT_TRUE(got == c.expected) << c.path;
    // The simpler call must succeed for exactly the same paths.
    EXPECT_EQ(read_file(c.path).has_value(), std::holds_alternative<std::string>(c.expected)) << c.path;
  }
  fs::remove_all(dir);
}

// A folder that holds what only the user may read: made private, or made
// private again when it is there already and open to others.
TEST(KeepDirPrivate, TheFolderEndsTheUsersAlone) {
  std::string pattern = ::testing::TempDir() + "vr-private-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  auto mode = [](const fs::path& path) {
    struct stat st;
    // The mask keeps the sticky and set-id bits, so 01777 has to become exactly 0700. A failed
    // stat gives 0, which never matches.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  fs::create_directory(dir / "sticky");
  ::chmod((dir / "sticky").c_str(), 01777);
  std::ofstream(dir / "file") << "x";
  struct Case {
    fs::path path;
    bool fails;
  } cases[] = {
      {dir / "new" / "below", false},  // made, with its missing parent
      {dir / "open", false},           // 0755
      {dir / "sticky", false},         // 01777
      {dir / "file", true},            // no folder
      {dir / "file" / "below", true},
  };
  for (const Case& c : cases) {
    auto failure = keep_dir_private(c.path);
    EXPECT_EQ(failure.has_value(), c.fails) << c.path << ": " << failure.value_or("");
    if (!c.fails) {
      EXPECT_EQ(mode(c.path), 0700u) << c.path;
    }
  }
  // The parent made on the way to "below" must be private as well.
  EXPECT_EQ(mode(dir / "new"), 0700u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vr

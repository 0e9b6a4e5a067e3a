/*
 * Checks how a program is registered as the handler of a URL scheme on a Linux desktop. Two tables
 * feed strings to the quoting of an Exec argument and to the merge into mimeapps.list, with no
 * disk involved. The fixture tests then run the whole registration inside a temporary folder and
 * compare the bytes, modes, inodes and times of the two files it leaves: the desktop entry and
 * mimeapps.list. The registration calls return an optional text, where nullopt means success and a
 * value is the reason for failure. The last fixture test reaches the same code through environment
 * variables, which are put back when it ends.
 */
#include "app/links/desktop_entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vr {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "x-scheme-handler/vessa-rera";
// The form every merged line must take, with no spaces around the equals sign. It is built from
// kKey, so it has to stay below it: globals of one file are initialised in order.
const std::string kOurs = kKey + "=example.app.desktop";

// Two layers of escaping meet here: the argument is quoted first, then each backslash is doubled
// for the file's string syntax. So a"b becomes a\"b and then a\\"b, and a single backslash ends up
// as four. A percent sign is doubled but does not by itself call for quotes, while a space does.
// An empty argument becomes a pair of quotes, since otherwise it would vanish from the line.
TEST(DesktopEntryExec, QuotingTable) {
  struct Case {
    std::string argument;
    // The raw strings keep backslashes literal, so \t and \n in this column are two characters
    // each, while in the argument column they are a real tab and newline.
    std::string exec;  // as written in the file
  } cases[] = {
      {"/usr/bin/vessa-rera", "/usr/bin/vessa-rera"},
      {"/opt/Vessa Rera/vessa-rera", R"x("/opt/Vessa Rera/vessa-rera")x"},
      {"/opt/a\"b", R"x("/opt/a\\"b")x"},
      {"/opt/$HOME/x", R"x("/opt/\\$HOME/x")x"},
      {"/opt/`id`", R"x("/opt/\\`id\\`")x"},
      {"/opt/a\\b", R"x("/opt/a\\\\b")x"},
      {"/opt/50%/x", "/opt/50%%/x"},
      {"/opt/50% off/x", R"x("/opt/50%% off/x")x"},
      {"/opt/%u", "/opt/%%u"},
      {"/opt/it's", R"x("/opt/it's")x"},
      {"/opt/a;b&c|d", R"x("/opt/a;b&c|d")x"},
      {"/opt/~x", R"x("/opt/~x")x"},
      {"/opt/a(b)", R"x("/opt/a(b)")x"},
      {"/opt/a\tb", R"x("/opt/a\tb")x"},
      {"/opt/new\nline", R"x("/opt/new\nline")x"},
      {"/opt/r\xC3\xA9sum\xC3\xA9/app", "/opt/r\xC3\xA9sum\xC3\xA9/app"},
      {"/opt/a=b,c+d", "/opt/a=b,c+d"},
      {"", R"x("")x"},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_exec_argument(c.argument), c.exec) << c.argument;
}

// The merge may touch only lines for the key inside [Default Applications]; every other byte has
// to come back as it was. When the group lacks the key, the new line goes after the group's last
// entry and before the blank line that precedes the next group. When the group itself is missing,
// it is appended after a blank line, and an unfinished last line gets its newline first.
TEST(DesktopEntryMimeapps, MergeTable) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"missing file", "", "[Default Applications]\n" + kOurs + "\n"},
      {"other groups, keys and comments stay",
       "# kept\n[Added Associations]\ntext/html=web.desktop;\n" + kKey +
           "=other.desktop;\n\n[Default Applications]\ntext/html=web.desktop\n  # indented\n"
           "x-scheme-handler/https=web.desktop\n\n[Removed Associations]\nimage/png=paint.desktop;\n",
       "# kept\n[Added Associations]\ntext/html=web.desktop;\n" + kKey +
           "=other.desktop;\n\n[Default Applications]\ntext/html=web.desktop\n  # indented\n"
           "x-scheme-handler/https=web.desktop\n" +
           kOurs + "\n\n[Removed Associations]\nimage/png=paint.desktop;\n"},
      {"another handler is replaced in place",
       "[Default Applications]\na=b.desktop\n" + kKey + " = old.desktop\nc=d.desktop\n",
       "[Default Applications]\na=b.desktop\n" + kOurs + "\nc=d.desktop\n"},
      {"every repeat of the key is replaced",
       "[Default Applications]\n" + kKey + "=old.desktop\nz=y\n" + kKey + "=older.desktop\n",
       "[Default Applications]\n" + kOurs + "\nz=y\n" + kOurs + "\n"},
      {"already ours", "# c\n[Default Applications]\n" + kOurs + "\n", "# c\n[Default Applications]\n" + kOurs + "\n"},
      {"last line without a newline", "[Default Applications]\na=b.desktop",
       "[Default Applications]\na=b.desktop\n" + kOurs + "\n"},
      {"group missing, no final newline", "[Added Associations]\na=b;",
       "[Added Associations]\na=b;\n\n[Default Applications]\n" + kOurs + "\n"},
      {"group missing", "[Added Associations]\na=b;\n",
       "[Added Associations]\na=b;\n\n[Default Applications]\n" + kOurs + "\n"},
      {"empty group followed by another", "[Default Applications]\n[Other]\na=b\n",
       "[Default Applications]\n" + kOurs + "\n[Other]\na=b\n"},
      {"carriage returns stay", "[Default Applications]\r\n" + kKey + "=old.desktop\r\nz=y\r\n",
       "[Default Applications]\r\n" + kOurs + "\r\nz=y\r\n"},
      {"comments and longer keys are not ours",
       "[Default Applications]\n#" + kKey + "=old.desktop\n" + kKey + "-beta=beta.desktop\n",
       "[Default Applications]\n#" + kKey + "=old.desktop\n" + kKey + "-beta=beta.desktop\n" + kOurs + "\n"},
      {"the key in another group is left alone", "[Added Associations]\n" + kKey + "=x.desktop;\n",
       "[Added Associations]\n" + kKey + "=x.desktop;\n\n[Default Applications]\n" + kOurs + "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_default_application(c.before, kKey, "example.app.desktop"), c.after) << c.name;
  }
}

// Gives the whole file as bytes. A file that cannot be opened reads as an empty string, so a
// comparison with the expected text also fails when the file is absent.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the content is in the file before
  // the caller goes on. An existing file is truncated first.
  std::ofstream(path, std::ios::binary) << content;
}

// Follows symbolic links. A failed call is recorded without stopping the test, because gtest's
// fatal assertions need a function that returns void; the caller then gets a zeroed struct.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The inode shows whether another file took the path, and the modification time, to the
// nanosecond, whether the same file was written in place. Both must match to prove that nothing
// was written.
bool same_file_untouched(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

class DesktopEntryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs the six X characters at the very end and overwrites them in place, hence a
    // mutable string.
    std::string pattern = (fs::temp_directory_path() / "vr-desktop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    // Neither folder is created here, so a test that doesn't make them itself also exercises their
    // creation by the registration.
    reg.data_home = (root / "data").string();
    reg.config_home = (root / "config").string();
    reg.identifier = "example.app";
    // The space in this path makes the default registration go through the quoting.
    reg.program = "/opt/Vessa Rera/vessa-rera";
    reg.scheme = "vessa-rera";
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path entry() const { return root / "data/applications/example.app.desktop"; }
  fs::path mimeapps() const { return root / "config/mimeapps.list"; }
  // Files in a folder other than the given ones: leftovers of a write.
  std::vector<std::string> others(const fs::path& dir, std::vector<std::string> expected) const {
    std::vector<std::string> extra;
    // Looks at this one folder, not below it, and throws if the folder does not exist, which fails
    // the test.
    for (const auto& e : fs::directory_iterator(dir)) {
      auto name = e.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
    }
    return extra;
  }

  fs::path root;
  SchemeHandlerRegistration reg;
};

TEST_F(DesktopEntryFiles, WritesTheEntryAndTheDefaultHandler) {
  ASSERT_EQ(register_scheme_handler(reg), std::nullopt);
  // Only the program is quoted. The %u stays outside the quotes with a single percent sign, as it
  // is a field code for the launcher to fill in and not part of the path.
  EXPECT_EQ(read(entry()),
            "[Desktop Entry]\nType=Application\nName=Vessa Rera\nExec=\"/opt/Vessa Rera/vessa-rera\" %u\n"
            "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/vessa-rera;\n");
  EXPECT_EQ(read(mimeapps()), "[Default Applications]\n" + kOurs + "\n");
  EXPECT_EQ(others(entry().parent_path(), {"example.app.desktop"}), std::vector<std::string>{});
  EXPECT_EQ(others(mimeapps().parent_path(), {"mimeapps.list"}), std::vector<std::string>{});
  // Folders we had to make are private.
  EXPECT_EQ(stat_of(root / "data/applications").st_mode & 0777, 0700u);
  EXPECT_EQ(stat_of(root / "config").st_mode & 0777, 0700u);
}

// Three registrations in a row: the first changes mimeapps.list, the second has nothing to change,
// and the third changes the program alone.
TEST_F(DesktopEntryFiles, UnchangedContentIsNotRewritten) {
  const std::string before =
      "# mine\n[Added Associations]\ntext/plain=edit.desktop;\n\n[Default Applications]\n"
      "text/plain=edit.desktop\n" +
      kKey + "=old.desktop\n";
  write(mimeapps(), before);
  ::chmod(mimeapps().c_str(), 0640);
  ASSERT_EQ(register_scheme_handler(reg), std::nullopt);
  EXPECT_EQ(read(mimeapps()),
            "# mine\n[Added Associations]\ntext/plain=edit.desktop;\n\n[Default Applications]\n"
            "text/plain=edit.desktop\n" +
                kOurs + "\n");
  EXPECT_EQ(stat_of(mimeapps()).st_mode & 07777, 0640u);  // a replaced file keeps its mode

  // Taken after the first registration, so these describe files that already hold the final
  // content.
  const struct stat entry_before = stat_of(entry()), mime_before = stat_of(mimeapps());
  ASSERT_EQ(register_scheme_handler(reg), std::nullopt);
  EXPECT_TRUE(same_file_untouched(entry_before, stat_of(entry())));
  EXPECT_TRUE(same_file_untouched(mime_before, stat_of(mimeapps())));

  // A new program path rewrites the entry alone.
  reg.program = "/usr/bin/vessa-rera";
  ASSERT_EQ(register_scheme_handler(reg), std::nullopt);
  // A different inode means the entry was replaced by a new file, not overwritten in place.
  EXPECT_NE(stat_of(entry()).st_ino, entry_before.st_ino);
  // The newlines on both sides pin the whole line, so a quoted path or anything after %u would not
  // match.
  EXPECT_NE(read(entry()).find("\nExec=/usr/bin/vessa-rera %u\n"), std::string::npos);
  EXPECT_TRUE(same_file_untouched(mime_before, stat_of(mimeapps())));
  EXPECT_EQ(others(mimeapps().parent_path(), {"mimeapps.list"}), std::vector<std::string>{});
}

// Putting a new file at the path of mimeapps.list would turn the link into a plain file and leave
// its target stale. The merge therefore has to land in the target.
TEST_F(DesktopEntryFiles, LinkedMimeappsStaysALink) {
  write(root / "dotfiles/mimeapps.list", "[Default Applications]\na=b.desktop\n");
  // create_symlink does not make parent folders, and the write above made only the dotfiles one.
  fs::create_directories(mimeapps().parent_path());
  fs::create_symlink(root / "dotfiles/mimeapps.list", mimeapps());
  ASSERT_EQ(register_scheme_handler(reg), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(mimeapps()));
  EXPECT_EQ(read(root / "dotfiles/mimeapps.list"), "[Default Applications]\na=b.desktop\n" + kOurs + "\n");
}

TEST_F(DesktopEntryFiles, FailureGivesItsReason) {
  // A plain file at this path keeps the config folder from being created, and the reason returned
  // must name that path.
  write(root / "config", "a file where the folder should be");
  auto failure = register_scheme_handler(reg);
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find((root / "config").string()), std::string::npos) << *failure;

  reg.program = "";
  EXPECT_TRUE(register_scheme_handler(reg));
  reg.program = "/opt/\xFF/app";
  EXPECT_TRUE(register_scheme_handler(reg));

  // A FIFO where mimeapps.list should be is refused at once, not waited on.
  fs::remove(root / "config");
  fs::create_directories(root / "config");
  // Opening a FIFO for reading normally blocks until a writer comes, so a plain open would hang
  // the test here.
  ASSERT_EQ(::mkfifo(mimeapps().c_str(), 0600), 0);
  // A valid program again, so that the FIFO is what the failure is about.
  reg.program = "/usr/bin/vessa-rera";
  failure = register_scheme_handler(reg);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "cannot read " + mimeapps().string() + ": not a regular file");
}

// desktop-file-validate accepts the entry, whatever the program's path.
TEST_F(DesktopEntryFiles, EntryPassesDesktopFileValidate) {
  if (::access("/usr/bin/desktop-file-validate", X_OK) != 0) GTEST_SKIP() << "desktop-file-validate is not installed";
  for (const char* program : {"/usr/bin/vessa-rera", "/opt/Vessa Rera/vessa-rera", "/opt/a\"b$c`d\\e/app",
                              "/home/ana/50% off/Vessa-Rera.AppImage", "/opt/it's (mine); & more/app",
                              "/opt/new\nline/app", "/opt/r\xC3\xA9sum\xC3\xA9/app"}) {
    SCOPED_TRACE(program);
    reg.program = program;
    ASSERT_EQ(register_scheme_handler(reg), std::nullopt);
    // The validator's error stream is joined to its output, so its complaints appear in the
    // failure message.
    const std::string command = "/usr/bin/desktop-file-validate '" + entry().string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // pclose waits for the child and returns a wait status, not an exit code. WIFEXITED has to
    // hold before WEXITSTATUS means anything.
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output << "\n" << read(entry());
  }
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is saved on the first call for a name only, so
  // setting XDG_DATA_HOME three times still restores what was there before the test.
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // The text is copied because a later setenv may invalidate the pointer from getenv. A
      // nullopt records that the variable was unset, which differs from being empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Each name is already in the map, so set() inserts nothing while the loop walks it.
    for (auto& [name, value] : saved_) set(name.c_str(), value ? value->c_str() : nullptr);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(DesktopEntryFiles, UserFoldersAndProgramFromTheEnvironment) {
  ScopedEnv env;
  const std::string home = (root / "home").string();
  env.set("HOME", home.c_str());
  env.set("XDG_DATA_HOME", nullptr);
  env.set("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
  env.set("APPIMAGE", nullptr);
  // With APPIMAGE unset, the program passed in is the one registered, and both folders fall back
  // to their defaults under HOME.
  ASSERT_EQ(register_scheme_handler_for_user("example.app", "vessa-rera", "/usr/lib/vessa-rera/vessa-rera"),
            std::nullopt);
  EXPECT_NE(read(root / "home/.local/share/applications/example.app.desktop")
                .find("\nExec=/usr/lib/vessa-rera/vessa-rera %u\n"),
            std::string::npos);
  EXPECT_EQ(read(root / "home/.config/mimeapps.list"), "[Default Applications]\n" + kOurs + "\n");

  // These are the fixture's own folders, so entry() and mimeapps() point at the results from here
  // on.
  env.set("XDG_DATA_HOME", reg.data_home.c_str());
  env.set("XDG_CONFIG_HOME", reg.config_home.c_str());
  env.set("APPIMAGE", "/home/ana/Apps/Vessa Rera.AppImage");
  // APPIMAGE wins over the path passed in, so the entry names the image file and not the program
  // inside its mount.
  ASSERT_EQ(register_scheme_handler_for_user("example.app", "vessa-rera", "/tmp/.mount_x/vessa-rera"), std::nullopt);
  EXPECT_NE(read(entry()).find("\nExec=\"/home/ana/Apps/Vessa Rera.AppImage\" %u\n"), std::string::npos);
  EXPECT_EQ(read(mimeapps()), "[Default Applications]\n" + kOurs + "\n");

  // Without HOME there is no default for the data folder, and the registration has to report a
  // failure even though the config folder is still given.
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", nullptr);
  EXPECT_TRUE(register_scheme_handler_for_user("example.app", "vessa-rera", "/usr/bin/vessa-rera"));
}

TEST(DesktopEntryExecutable, IsTheRunningProgram) {
  auto path = current_executable_path();
  ASSERT_TRUE(path);
  // Tied to the name of the test binary: renaming that build target means changing this string
  // too.
  EXPECT_EQ(fs::path(*path).filename(), "vr_unit_tests");
}

}  // namespace
}  // namespace vr

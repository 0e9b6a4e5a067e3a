/*
 * Runs the functions that add, query and remove a desktop autostart entry against real files in a
 * temporary folder, then reads the files back. The fixture gives each test its own folder and a
 * config path inside it that is not there yet, and the first three tests pass their folder in
 * explicitly. The last test goes through user_launch_at_login, which finds its folder from
 * environment variables, so it redirects these and puts them back. Enabling and disabling answer
 * with an optional message, so std::nullopt means success.
 */
#include "app/links/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/links/desktop_entry.h"
#include "config/build_settings.h"

namespace vr {
namespace {

namespace fs = std::filesystem;

// A missing file gives an empty string, just as an empty file does, so only a comparison with the
// expected text tells them apart.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// desktop-file-validate's findings (empty when it accepts the file) and its
// exit status.
std::pair<std::string, int> validate(const std::string& path) {
  // The quotes keep a path with spaces in one piece, so the path itself must hold no single quote.
  // popen captures standard output only, hence 2>&1.
  std::string command = "desktop-file-validate '" + path + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"cannot run desktop-file-validate", -1};
  std::string out;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // The pipe is read to its end first, so the child cannot block on a full pipe while pclose waits
  // for it.
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string.
    std::string pattern = ::testing::TempDir() + "vr-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    config = dir + "/config";  // does not exist yet
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // The answer holds either a bool or an error message. A message fails the test and counts as
  // off.
  bool enabled() {
    auto answer = autostart_enabled(config, "example.app");
    EXPECT_TRUE(std::holds_alternative<bool>(answer)) << std::get<std::string>(answer);
    return std::holds_alternative<bool>(answer) && std::get<bool>(answer);
  }
  std::string dir;
  std::string config;
};

TEST_F(Autostart, EnableWritesAValidEntryThatStartsTheProgram) {
  // The second path has a space, a dollar sign, a percent sign and quotes, which the Exec line
  // must carry through quoting.
  for (const char* program : {"/usr/bin/vessa-rera", "/opt/Vessa Rera/$HOME/50% \"x\"/vessa-rera",
                              "/home/ann/Apps/Vessa_Rera-0.3.1-x86_64.AppImage"}) {
    ASSERT_EQ(enable_autostart(config, "example.app", program), std::nullopt) << program;
    const std::string path = config + "/autostart/example.app.desktop";
    EXPECT_EQ(autostart_path(config, "example.app"), path);
    const std::string entry = read(path);
    EXPECT_EQ(entry, autostart_entry(program));
    EXPECT_NE(entry.find("\nExec=" + desktop_exec_argument(program) + "\n"), std::string::npos) << entry;
    auto [findings, status] = validate(path);
    EXPECT_EQ(status, 0) << findings;
    // The tool can print hints and still exit with 0, so its output must be empty too.
    EXPECT_EQ(findings, "") << program;
    EXPECT_TRUE(enabled());
  }
}

TEST_F(Autostart, DisableRemovesTheEntryAndHiddenCountsAsOff) {
  EXPECT_FALSE(enabled());  // no folder at all
  EXPECT_EQ(disable_autostart(config, "example.app"), std::nullopt);
  ASSERT_EQ(enable_autostart(config, "example.app", "/usr/bin/vessa-rera"), std::nullopt);
  EXPECT_TRUE(enabled());
  EXPECT_EQ(disable_autostart(config, "example.app"), std::nullopt);
  EXPECT_FALSE(fs::exists(config + "/autostart/example.app.desktop"));
  EXPECT_FALSE(enabled());
  EXPECT_EQ(disable_autostart(config, "example.app"), std::nullopt);

  // Hidden counts only as a key of the [Desktop Entry] group: a comment or another group's key
  // leaves the entry on, and so does an empty file.
  struct Case {
    const char* content;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nType=Application\nExec=x\nHidden = true \r\n", false},
      {"[Desktop Entry]\nType=Application\nExec=x\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=x\n#Hidden=true\n", true},
      {"[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
      {"", true},
  };
  for (const Case& c : cases) {
    std::ofstream(config + "/autostart/example.app.desktop") << c.content;
    EXPECT_EQ(enabled(), c.enabled) << c.content;
    // Enabling always rewrites the entry, whatever it held.
    ASSERT_EQ(enable_autostart(config, "example.app", "/usr/bin/vessa-rera"), std::nullopt);
    EXPECT_TRUE(enabled());
  }
}

TEST_F(Autostart, FailuresAreReported) {
  fs::create_directories(config);
  // A plain file where the folder belongs makes enabling fail whatever the user's permissions are.
  std::ofstream(config + "/autostart") << "not a folder";
  auto failure = enable_autostart(config, "example.app", "/usr/bin/vessa-rera");
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, config + "/autostart is not a folder");
  EXPECT_EQ(enable_autostart(dir, "example.app", ""), "the program's path is unknown");
  EXPECT_EQ(enable_autostart(dir, "example.app", "/opt/\xff"), "the program's path is not UTF-8: /opt/\xff");

  // The entry's place is a folder: it cannot be written or removed.
  fs::create_directories(dir + "/autostart/example.app.desktop");
  failure = enable_autostart(dir, "example.app", "/usr/bin/vessa-rera");
  ASSERT_TRUE(failure);
  // Only the start is compared, because the rest of the message gives the cause.
  EXPECT_EQ(failure->rfind("cannot write " + dir + "/autostart/example.app.desktop: ", 0), 0u) << *failure;
  EXPECT_TRUE(disable_autostart(dir, "example.app"));
}

TEST_F(Autostart, FacilityForThisUserFollowsTheEnvironment) {
  // Puts the variables back however the test ends.
  struct SavedEnvironment {
    struct Variable {
      const char* name;
      std::optional<std::string> value;
    } variables[3] = {{"XDG_CONFIG_HOME", {}}, {"HOME", {}}, {"APPIMAGE", {}}};
    SavedEnvironment() {
      for (auto& v : variables)
        if (const char* value = std::getenv(v.name)) v.value = value;
    }
    ~SavedEnvironment() {
      for (auto& v : variables) {
        if (v.value)
          ::setenv(v.name, v.value->c_str(), 1);
        else
          ::unsetenv(v.name);
      }
    }
  } saved;

  const std::string id(build_settings().identifier);
  // Obtained before the variables change, yet the calls below follow each change, so the
  // environment must be read at each call.
  auto facility = user_launch_at_login();

  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("APPIMAGE", "/home/ann/Vessa Rera.AppImage", 1);
  ASSERT_EQ(facility.set(true), std::nullopt);
  EXPECT_EQ(read(config + "/autostart/" + id + ".desktop"), autostart_entry("/home/ann/Vessa Rera.AppImage"));
  EXPECT_EQ(facility.is_enabled(), true);

  ::unsetenv("APPIMAGE");
  ASSERT_EQ(facility.set(true), std::nullopt);
  EXPECT_EQ(read(config + "/autostart/" + id + ".desktop"), autostart_entry(*current_executable_path()));
  ASSERT_EQ(facility.set(false), std::nullopt);
  EXPECT_EQ(facility.is_enabled(), false);

  // Without XDG_CONFIG_HOME (or with a relative one): ~/.config.
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  ::setenv("HOME", dir.c_str(), 1);
  ASSERT_EQ(facility.set(true), std::nullopt);
  EXPECT_TRUE(fs::exists(dir + "/.config/autostart/" + id + ".desktop"));
  EXPECT_EQ(facility.is_enabled(), true);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(facility.is_enabled(), true);

  ::unsetenv("HOME");
  // With no folder to look in, the state is unknown, which differs from off.
  EXPECT_EQ(facility.is_enabled(), std::nullopt);
  EXPECT_EQ(facility.set(true), "no home folder: HOME is not set to an absolute path");
}

}  // namespace
}  // namespace vr

// The real executable: starting without a display, a second start, and the
// last window closed the way a window manager closes it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "support/start_line.h"
#include "support/temp_home.h"

namespace vr::testing {
namespace {

namespace fs = std::filesystem;

struct Home : TempHome {
  Home() : TempHome("e2e") {}
  size_t files_written() const {
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
};

// A home with a temporary folder and a runtime folder of its own, to see
// what a start leaves in them.
struct FullHome : Home {
  FullHome() {
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);
  }
  auto env() const {
    auto e = Home::env();
    e["TMPDIR"] = (root / "tmp").string();
    e["XDG_RUNTIME_DIR"] = (root / "runtime").string();
    return e;
  }
  fs::path data_dir() const { return root / "data" / VR_IDENTIFIER_TEST; }
  fs::path config_dir() const { return root / "config" / VR_IDENTIFIER_TEST; }
};

// The test variant: its deck host is on loopback, so the launcher's host
// check never leaves the machine (nothing listens there in these tests).
// Closes every window of the process as a window manager would: 0 when a
// window was asked, 1 when none is mapped. The helper always ends soon; its
// time limit only keeps a display that no longer answers from holding the test.
int wm_close(pid_t pid) {
  Child closer({VR_WM_CLOSE, std::to_string(pid)});
  return closer.wait_exit(30).value_or(-1);
}

TEST(Startup, WithoutADisplayItEndsWith101AndContactsNoInstance) {
  Home home;
  Child first({VR_APP}, home.env());
  ASSERT_TRUE(first.wait_out(kStartLine, 30)) << first.err();
  Child monitor({"/usr/bin/dbus-monitor", "--session", "type='method_call',interface='org.gtk.Application'"});
  ASSERT_TRUE(monitor.wait_out("NameAcquired", 10) || monitor.wait_out("member=", 10)) << monitor.err();

  Home other;
  auto env = other.env();
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  Child blind({VR_APP, "vessa-rera://open?path=/app"}, env);
  EXPECT_EQ(blind.wait_exit(30), 101);
  EXPECT_NE(blind.err().find("Failed to initialize gtk backend!"), std::string::npos) << blind.err();
  EXPECT_EQ(blind.out(), "");
  EXPECT_EQ(other.files_written(), 0u);

  // The monitor does see a second start that reaches the running instance.
  Child second({VR_APP, "vessa-rera://open?path=/app"}, home.env());
  EXPECT_EQ(second.wait_exit(30), 0);
  EXPECT_TRUE(monitor.wait_out("member=CommandLine", 10)) << monitor.out();
  EXPECT_EQ(monitor.out().find("member=CommandLine"), monitor.out().rfind("member=CommandLine"))
      << "only the second start, not the blind one, reached the instance:\n"
      << monitor.out();
  EXPECT_TRUE(first.running());
}

// The failure names the display of the backend GTK was told to try, even
// with a working display of the other kind at hand.
TEST(Startup, TheDisplayFailureNamesTheDisplayOfTheBackendTried) {
  const char* live = getenv("DISPLAY");
  ASSERT_NE(live, nullptr);
  struct Case {
    std::string backend;
    std::optional<std::string> wayland, x11;
    std::string reason;
  } cases[] = {
      {"wayland", std::nullopt, live, "cannot open display: wayland-0"},
      {"wayland", "wayland-vr-none", live, "cannot open display: wayland-vr-none"},
      {"x11", "wayland-vr-none", std::nullopt, "cannot open display: (no DISPLAY set)"},
  };
  for (const Case& c : cases) {
    FullHome home;  // its runtime folder holds no Wayland socket
    auto env = home.env();
    env["GDK_BACKEND"] = c.backend;
    env["WAYLAND_DISPLAY"] = c.wayland;
    env["DISPLAY"] = c.x11;
    Child blind({VR_APP}, env);
    EXPECT_EQ(blind.wait_exit(30), 101) << c.reason;
    EXPECT_EQ(blind.err(), "Failed to initialize gtk backend!: " + c.reason + "\n");
    EXPECT_EQ(blind.out(), "");
  }
}

TEST(Startup, ASecondStartHandsOverAndEndsWithZero) {
  Home home;
  Child first({VR_APP}, home.env());
  ASSERT_TRUE(first.wait_out(kStartLine, 30)) << first.err();
  Child second({VR_APP, "vessa-rera://open?path=/app/settings"}, home.env(), (home.root / "home").string());
  EXPECT_EQ(second.wait_exit(30), 0) << second.err();
  EXPECT_EQ(second.out(), "");
  EXPECT_TRUE(first.running());
  // The start-up line was written once, by the first instance only.
  EXPECT_EQ(first.out(), kStartLine);
}

TEST(Startup, ClosingTheLastWindowEndsTheProcessWithZero) {
  Home home;
  Child app({VR_APP}, home.env());
  ASSERT_TRUE(app.wait_out(kStartLine, 30)) << app.err();
  // Until the window is mapped and asked to close.
  ASSERT_TRUE(wait_until([&] { return wm_close(app.pid()) == 0; }, 30)) << app.err();
  EXPECT_EQ(app.wait_exit(30), 0) << app.err();
}

// Asks every window to close until one was there to ask.
bool close_windows(Child& app) {
  return wait_until([&] { return wm_close(app.pid()) == 0; }, 30);  // until a window is mapped
}

TEST(Startup, EndingSignalsQuitTheWayTheLastWindowDoes) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    FullHome home;
    Child app({VR_APP}, home.env());
    ASSERT_TRUE(app.wait_out(kStartLine, 30)) << app.err();
    const fs::path state = home.config_dir() / ".window-state.json";
    ASSERT_FALSE(fs::exists(state));
    ASSERT_EQ(kill(app.pid(), signal), 0);
    EXPECT_EQ(app.wait_exit(30), 0) << strsignal(signal) << "\n" << app.err();
    // The exit work ran: the main window's state was kept.
    EXPECT_TRUE(fs::exists(state)) << strsignal(signal);
  }
}

// The tray icon goes to one fixed folder of ours, replaced on each start:
// a start ended by SIGKILL and another after it leave exactly one.
TEST(Startup, TheTrayIconLeavesOneFolderWhateverEndedTheStart) {
  FullHome home;
  for (int signal : {SIGKILL, SIGTERM}) {
    Child app({VR_APP}, home.env());
    ASSERT_TRUE(app.wait_out(kStartLine, 30)) << app.err();
    ASSERT_EQ(kill(app.pid(), signal), 0);
    EXPECT_EQ(app.wait_exit(30), signal == SIGKILL ? 128 + SIGKILL : 0);
    // On X11 the tray library is used as it always was.
    EXPECT_EQ(app.err().find("no tray icon"), std::string::npos) << app.err();
  }
  std::vector<std::string> icons;
  for (const char* folder : {"tmp", "runtime"})
    for (auto& e : fs::recursive_directory_iterator(home.root / folder))
      if (e.path().extension() == ".png") icons.push_back(fs::relative(e.path(), home.root).string());
  EXPECT_EQ(icons, std::vector<std::string>{"runtime/" VR_IDENTIFIER_TEST "/tray/vessa-rera-tray.png"});
  EXPECT_TRUE(fs::is_empty(home.root / "tmp"));
}

// Files that are not regular never hold the start up; a temporary left by a
// killed save is removed.
TEST(Startup, AFifoInPlaceOfAFileIsReadAsNoFile) {
  struct Case {
    const char* folder;  // data or config
    const char* name;
  } cases[] = {{"data", "settings.json"}, {"data", "local.json"}, {"config", ".window-state.json"}};
  for (const Case& c : cases) {
    FullHome home;
    fs::create_directories(home.data_dir());
    fs::create_directories(home.config_dir());
    const fs::path fifo = (std::string(c.folder) == "data" ? home.data_dir() : home.config_dir()) / c.name;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(home.data_dir() / "settings.json.tmp") << "{\"shortcutsEnabled\":tr";
    Child app({VR_APP}, home.env());
    EXPECT_TRUE(app.wait_out(kStartLine, 30)) << c.name << "\n" << app.err();
    EXPECT_TRUE(close_windows(app)) << c.name << ": the main window is shown\n" << app.err();
    EXPECT_EQ(app.wait_exit(30), 0) << c.name << "\n" << app.err();
    EXPECT_FALSE(fs::exists(home.data_dir() / "settings.json.tmp")) << c.name;
  }
}

}  // namespace
}  // namespace vr::testing

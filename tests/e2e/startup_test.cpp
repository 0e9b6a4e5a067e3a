// The real executable: starting without a display, a second start, and the
// last window closed the way a window manager closes it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/process.h"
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

// The test variant: its deck host is on loopback, so the launcher's host
// check never leaves the machine (nothing listens there in these tests).
const std::string kStartLine =
    "[deck] Vessa Rera 0.3.1 \xe2\x80\x94 host https://127.0.0.1:" + std::to_string(VR_TEST_PORT) + "/\n";

// Closes every window of the process as a window manager would.
int wm_close(pid_t pid) {
  Child closer({VR_WM_CLOSE, std::to_string(pid)});
  return closer.wait_exit(10).value_or(-1);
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
  int closer = -1;  // 0 once a window was asked to close
  for (int i = 0; i < 50 && (closer = wm_close(app.pid())) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // until the window is mapped
  ASSERT_EQ(closer, 0);
  EXPECT_EQ(app.wait_exit(30), 0) << app.err();
}

}  // namespace
}  // namespace vr::testing

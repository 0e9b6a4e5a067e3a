// The test variant on a Wayland desktop with no status-notifier host: it
// says it has no tray icon instead of falling back to a status icon that
// only X11 can show.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/process.h"
#include "support/start_line.h"
#include "support/temp_home.h"

namespace vr::testing {
namespace {

TEST(Wayland, WithoutAStatusNotifierHostThereIsNoTrayIcon) {
  TempHome home("wayland");
  Child app({VR_APP}, home.env());
  ASSERT_TRUE(app.wait_out(kStartLine, 60)) << app.err();
  EXPECT_NE(app.err().find("[deck] no tray icon: no status-notifier host on this desktop\n"), std::string::npos)
      << app.err();
  // The status icon's X11-only fallback is never tried: its critical would
  // come within moments of the start (the seat warnings of a compositor
  // without input devices are not ours).
  EXPECT_FALSE(app.wait_err("gtk_widget_get_scale_factor", 3)) << app.err();
  ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(30), 0) << app.err();
}

}  // namespace
}  // namespace vr::testing

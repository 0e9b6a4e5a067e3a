// Windows on Wayland, where an application cannot place its windows:
// filling the share window maximises it on its monitor, and restoring
// un-maximises it back to its built-in size; a maximised window is kept as
// maximised. Runs under with-wayland.sh.
#include <gtest/gtest.h>

#include "app/windows/window_services.h"
#include "support/test_framework.h"
#include "support/webview.h"

namespace vr {
namespace {

GtkFramework* framework = nullptr;

// Frames the window has painted: a state that the compositor answered only
// counts once the window has shown a frame of it.
int painted = 0;
bool painted_after(int frames, int more) {
  return testing::pump_until([&] { return painted >= frames + more; }, 10);
}

Size size_of(GtkWindow* window) {
  Size s;
  gtk_window_get_size(window, &s.width, &s.height);
  return s;
}

TEST(Wayland, FillMaximisesTheShareWindowAndRestoreBringsBackItsSize) {
  WindowSpec spec;
  spec.label = "share";
  spec.url = "about:blank";
  spec.width = 1280;
  spec.height = 720;
  spec.decorations = false;
  spec.keep_state = false;
  auto made = framework->create_window(spec);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Window>>(made)) << std::get<std::string>(made);
  auto share = testing::gtk_window_of(*framework, "share");
  GtkWindow* window = share->gtk_window();
  ASSERT_TRUE(testing::pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }, 10));
  g_signal_connect(gtk_widget_get_frame_clock(GTK_WIDGET(window)), "after-paint",
                   G_CALLBACK(+[](GdkFrameClock*, gpointer) { ++painted; }), nullptr);
  EXPECT_TRUE(testing::pump_until([&] { return size_of(window).width == 1280 && size_of(window).height == 720; }, 10));

  // Filled: the compositor maximises it over its output (1920 wide; its
  // panel keeps a strip at the top).
  share_fill_screen(*framework);
  EXPECT_TRUE(testing::pump_until([&] { return gtk_window_is_maximized(window); }, 10));
  EXPECT_TRUE(testing::pump_until([&] { return size_of(window).width == 1920; }, 10)) << size_of(window).width;
  EXPECT_GT(size_of(window).height, 720);
  EXPECT_LE(size_of(window).height, 1080);

  // Restored: no longer maximised, at its built-in size.
  EXPECT_TRUE(painted_after(painted, 2));
  share_fill_screen(*framework);
  EXPECT_TRUE(testing::pump_until([&] { return !gtk_window_is_maximized(window); }, 10));
  EXPECT_TRUE(testing::pump_until([&] { return size_of(window).width == 1280 && size_of(window).height == 720; }, 10))
      << size_of(window).width << "x" << size_of(window).height;

  // A size from the Share menu is a size only.
  resize_share_window(*framework, 960, 540);
  EXPECT_TRUE(testing::pump_until([&] { return size_of(window).width == 960 && size_of(window).height == 540; }, 10));
  EXPECT_FALSE(gtk_window_is_maximized(window));
  share->close();
  EXPECT_TRUE(testing::pump_until([] { return framework->window("share") == nullptr; }, 10));
}

// Frames drawn by the window of the case under way.
int frames_drawn = 0;

// A desktop that does not tile changes nothing: a window restored maximised
// or maximised by the user once it is up (GTK's own maximise, as its title
// bar's button does) is kept as maximised.
TEST(Wayland, AMaximisedWindowIsKeptAsMaximised) {
  struct Case {
    const char* label;
    bool saved_maximized;
    bool user_maximises;
    bool kept;
  } cases[] = {
      {"restored", true, false, true},
      {"maximised-by-the-user", false, true, true},
      {"left-normal", false, false, false},
  };
  for (const Case& c : cases) {
    framework->keep_window_state(c.label, SavedWindow{0, 0, 800, 600, c.saved_maximized, false, true});
    WindowSpec spec;
    spec.label = c.label;
    spec.url = "about:blank";
    spec.width = 800;
    spec.height = 600;
    spec.keep_state = true;
    auto made = framework->create_window(spec);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Window>>(made)) << std::get<std::string>(made);
    auto window = testing::gtk_window_of(*framework, c.label);
    GtkWindow* gtk = window->gtk_window();
    frames_drawn = 0;
    g_signal_connect_after(gtk, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                             ++frames_drawn;
                             return FALSE;
                           }),
                           nullptr);
    EXPECT_TRUE(testing::pump_until([] { return frames_drawn > 0; }, 10)) << c.label;
    // The window is up once it has drawn a frame after the compositor's
    // answer to its first one: only then can a user reach its title bar.
    gtk_widget_queue_draw(GTK_WIDGET(gtk));
    EXPECT_TRUE(testing::pump_until([] { return frames_drawn > 1; }, 10)) << c.label;
    if (c.user_maximises) gtk_window_maximize(gtk);
    EXPECT_TRUE(testing::pump_until([&] { return static_cast<bool>(gtk_window_is_maximized(gtk)) == c.kept; }, 10))
        << c.label;
    window->close();
    ASSERT_TRUE(testing::pump_until([&] { return framework->window(c.label) == nullptr; }, 10)) << c.label;
    EXPECT_EQ(framework->saved_window_state(c.label)->maximized, c.kept) << c.label;
  }
}

}  // namespace
}  // namespace vr

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vr::framework = vr::testing::start_test_framework(argc, argv, "example.vessarera.test.wayland");
  if (!vr::framework) return 1;
  return RUN_ALL_TESTS();
}

// The GTK dialogs: asked from a thread that waits, shown on the main thread
// with their title, plain text and buttons in order, within the monitor
// they show on, and answered by what the user does.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "local/create_open.h"
#include "platform/gtk_framework.h"
#include "support/temp_dir.h"
#include "support/test_framework.h"
#include "support/webview.h"

namespace vr {
namespace {

GtkFramework* framework = nullptr;

// The one dialog of this type on screen, once it is there.
template <typename Check>
GtkWidget* find_dialog(Check is_kind) {
  GtkWidget* found = nullptr;
  testing::pump_until(
      [&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
          if (is_kind(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
        g_list_free(all);
        return found != nullptr;
      },
      30);
  return found;
}

GtkWidget* message_dialog() { return find_dialog([](gpointer w) { return GTK_IS_MESSAGE_DIALOG(w); }); }
GtkWidget* folder_chooser() { return find_dialog([](gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }); }

// The buttons in the order they are shown.
std::vector<GtkButton*> buttons_of(GtkWidget* dialog) {
  std::vector<GtkButton*> out;
  GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1);
  if (!first) return out;
  GtkWidget* area = gtk_widget_get_parent(first);
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = children; l; l = l->next)
    if (GTK_IS_BUTTON(l->data)) out.push_back(GTK_BUTTON(l->data));
  g_list_free(children);
  return out;
}

// Closes every dialog on screen (a closed question answers as dismissed).
void close_dialogs() {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_DIALOG(l->data)) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(all);
}

// A question asked from a thread of its own, which waits for the answer
// while the main loop shows the dialog. However the test ends, the thread
// has its answer before the test goes on: a test that stops early (a failed
// assertion) closes the dialog instead of waiting on the thread for good.
template <typename T>
class Asked {
 public:
  explicit Asked(std::function<T()> ask) : future_(std::async(std::launch::async, std::move(ask))) {}
  Asked(const Asked&) = delete;
  Asked& operator=(const Asked&) = delete;
  ~Asked() {
    if (future_.valid()) close_until_answered();
  }

  // The answer, once the thread has it; a question still open after the
  // time limit is a failure, and is closed.
  T answer() {
    if (!testing::pump_until([&] { return answered(); }, 30)) {
      ADD_FAILURE() << "the question was not answered";
      close_until_answered();
    }
    return future_.get();
  }

 private:
  bool answered() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // The dialog may not be built yet: it is closed whenever it shows.
  void close_until_answered() {
    testing::pump_until(
        [&] {
          close_dialogs();
          return answered();
        },
        60);
  }

  std::future<T> future_;
};

TEST(GtkDialogs, AMessageShowsPlainTextAndAnswersTheFirstButton) {
  const std::string text = "Presenting \u201c<b>talk</b>\u201d %s %n runs it.\n\nOnly open decks you trust.\n\n/a & b";
  const MessageDialog spec{"Open this deck folder?", text, MessageKind::Warning, {"Open", "Cancel"}};
  // First button, second button, the dialog closed without an answer.
  for (int how : {0, 1, 2}) {
    Asked<bool> asked([&] { return framework->dialogs().ask(spec); });
    GtkWidget* dialog = message_dialog();
    ASSERT_TRUE(dialog);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Open this deck folder?");
    gboolean markup = TRUE;
    gchar* shown = nullptr;
    GtkMessageType type;
    g_object_get(dialog, "use-markup", &markup, "text", &shown, "message-type", &type, nullptr);
    EXPECT_FALSE(markup);
    EXPECT_EQ(std::string(shown), text);
    g_free(shown);
    EXPECT_EQ(type, GTK_MESSAGE_WARNING);
    auto buttons = buttons_of(dialog);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_STREQ(gtk_button_get_label(buttons[0]), "Open");
    EXPECT_STREQ(gtk_button_get_label(buttons[1]), "Cancel");
    EXPECT_FALSE(gtk_button_get_use_underline(buttons[0]));
    if (how < 2) {
      gtk_button_clicked(buttons[how]);
    } else {
      gtk_widget_destroy(dialog);
    }
    EXPECT_EQ(asked.answer(), how == 0) << how;
  }
  // On the main thread nothing can wait for an answer.
  EXPECT_FALSE(framework->dialogs().ask(spec));
}

// A key pressed and let go in the dialog, as the keyboard sends it.
void press(GtkWidget* dialog, guint keyval) {
  GdkDisplay* display = gtk_widget_get_display(dialog);
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.hardware_keycode = n > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    event->key.group = n > 0 ? static_cast<guint8>(keys[0].group) : 0;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

TEST(GtkDialogs, TheTrustQuestionIsNotOpenedByAKeyAlone) {
  testing::TempDir dir("vr-trust-keys");
  const std::string folder = dir.dir("talk");
  dir.file("talk/package.json", R"({"name":"talk","scripts":{"dev":"x"}})");
  const MessageDialog question = trust_question(folder);
  struct Case {
    const char* name;
    guint key;  // 0: the "Open" button clicked
    bool opened;
  };
  const Case cases[] = {
      {"Return", GDK_KEY_Return, false},     {"Enter", GDK_KEY_KP_Enter, false},
      {"Escape", GDK_KEY_Escape, false},     {"space", GDK_KEY_space, false},
      {"the Open button", 0, true},
  };
  for (const Case& c : cases) {
    Asked<bool> asked([&] { return framework->dialogs().ask(question); });
    GtkWidget* dialog = message_dialog();
    ASSERT_TRUE(dialog) << c.name;
    ASSERT_TRUE(testing::pump_until([&] { return gtk_widget_get_mapped(dialog); }, 10)) << c.name;
    auto buttons = buttons_of(dialog);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_STREQ(gtk_button_get_label(buttons[0]), "Open");
    EXPECT_STREQ(gtk_button_get_label(buttons[1]), "Cancel");
    // "Cancel" has the focus and is the default.
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dialog)), GTK_WIDGET(buttons[1])) << c.name;
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(dialog)), GTK_WIDGET(buttons[1])) << c.name;
    if (c.key) {
      press(dialog, c.key);
    } else {
      gtk_button_clicked(buttons[0]);
    }
    // A key that did nothing leaves the question open: a failure, and the
    // question is closed.
    EXPECT_EQ(asked.answer(), c.opened) << c.name;
  }
}

// Where a widget lies on the screen, in the root window's coordinates.
GdkRectangle on_screen(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0, y = 0, left = 0, top_y = 0;
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(top), &left, &top_y);
  return GdkRectangle{left + x, top_y + y, gtk_widget_get_allocated_width(widget),
                      gtk_widget_get_allocated_height(widget)};
}

bool lies_within(const GdkRectangle& inner, const GdkRectangle& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

std::string describe(const GdkRectangle& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
         std::to_string(r.y);
}

// However long the folder's path, the question fits the monitor it shows on
// and both its answers, "Cancel" above all, can be reached there. The path
// keeps its start and the folder's own name, on a line of its own.
TEST(GtkDialogs, TheTrustQuestionFitsItsMonitorWhateverThePath) {
  const std::string wide_name(250, 'W');
  std::string deep;
  for (int i = 0; i < 14; ++i) deep += "/" + std::string(250, 'a');
  struct Case {
    const char* name;
    std::string folder;
    bool whole;  // the path is shown as it is
  } cases[] = {
      {"a folder named with 250 W", "/home/ann/decks/" + wide_name, true},
      {"14 folders of 250 characters", deep, false},
      {"a short path", "/home/ann/decks/talk", true},
  };
  for (const Case& c : cases) {
    const MessageDialog question = trust_question(c.folder);
    Asked<bool> asked([&] { return framework->dialogs().ask(question); });
    GtkWidget* dialog = message_dialog();
    ASSERT_TRUE(dialog) << c.name;
    ASSERT_TRUE(testing::pump_until([&] { return gtk_widget_get_mapped(dialog); }, 10)) << c.name;
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Open this deck folder?");
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    const std::string shown(text ? text : "");
    g_free(text);
    EXPECT_EQ(shown, question.text) << c.name;
    // The path is the last line: its start and the folder's own name stay.
    const std::string path_line = shown.substr(shown.rfind('\n') + 1);
    EXPECT_TRUE(path_line.starts_with(c.folder.substr(0, 40))) << c.name << ": " << path_line;
    EXPECT_TRUE(path_line.ends_with(c.folder.substr(c.folder.rfind('/')))) << c.name << ": " << path_line;
    EXPECT_EQ(path_line == c.folder, c.whole) << c.name << ": " << path_line;

    GdkMonitor* monitor =
        gdk_display_get_monitor_at_window(gtk_widget_get_display(dialog), gtk_widget_get_window(dialog));
    ASSERT_TRUE(monitor) << c.name;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gtk_widget_get_window(dialog), &frame);
    EXPECT_LE(frame.width, area.width) << c.name << ": the dialog is " << describe(frame) << ", its monitor "
                                       << describe(area);
    EXPECT_TRUE(lies_within(frame, area))
        << c.name << ": the dialog is " << describe(frame) << ", its monitor " << describe(area);
    auto buttons = buttons_of(dialog);
    ASSERT_EQ(buttons.size(), 2u) << c.name;
    EXPECT_STREQ(gtk_button_get_label(buttons[0]), "Open");
    EXPECT_STREQ(gtk_button_get_label(buttons[1]), "Cancel");
    for (GtkButton* button : buttons) {
      const GdkRectangle place = on_screen(GTK_WIDGET(button));
      EXPECT_TRUE(lies_within(place, area)) << c.name << ": \"" << gtk_button_get_label(button) << "\" is at "
                                            << describe(place) << ", its monitor " << describe(area);
    }
    gtk_button_clicked(buttons[1]);
    EXPECT_FALSE(asked.answer()) << c.name;
  }
}

TEST(GtkDialogs, TheFolderChooserAnswersTheChosenFolder) {
  testing::TempDir dir("vr-chooser");
  const std::string folder = dir.dir("decks/talk");
  for (bool choose : {true, false}) {
    Asked<std::optional<std::string>> picked([] { return framework->dialogs().pick_folder("Open a deck folder"); });
    GtkWidget* chooser = folder_chooser();
    ASSERT_TRUE(chooser);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Open a deck folder");
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    if (choose) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), (dir / "decks").c_str());
      gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), folder.c_str());
      EXPECT_TRUE(testing::pump_until(
          [&] {
            gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            bool there = f && folder == f;
            g_free(f);
            return there;
          },
          30));
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    } else {
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    }
    EXPECT_EQ(picked.answer(), choose ? std::optional<std::string>(folder) : std::nullopt);
  }
}

}  // namespace
}  // namespace vr

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vr::framework = vr::testing::start_test_framework(argc, argv, "example.vessarera.test.dialogs");
  if (!vr::framework) return 1;
  return RUN_ALL_TESTS();
}

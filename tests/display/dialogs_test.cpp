// The GTK dialogs: asked from a thread that waits, shown on the main thread
// with their title, plain text and buttons in order, and answered by what
// the user does.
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

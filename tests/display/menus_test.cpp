// The application menu in real GTK windows, its accelerators, and the tray
// library loader.
#include <gtest/gtest.h>

#include "app/menus/app_menu.h"
#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/webview.h"
#include "tray/tray.h"

namespace vr {
namespace {

// Searches depth first and returns the first menu bar met, or null when the tree holds none, as
// with a frameless window. gtk_container_get_children hands over a new list whose widgets still
// belong to the container, so only the list is freed. The loop ends on a find instead of
// returning, so that the free is reached either way.
GtkMenuBar* find_bar(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) return GTK_MENU_BAR(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkMenuBar* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_bar(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// The widgets are borrowed from the shell and stay usable only while the menu that holds them
// lives.
std::vector<GtkWidget*> items(GtkWidget* shell) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c; c = c->next) out.push_back(GTK_WIDGET(c->data));
  g_list_free(children);
  return out;
}

// A null label, as for an item whose child is no label, becomes an empty string, since a
// std::string can't be built from null. Mnemonic underscores stay in the text, which is why the
// cases look for "_Quit" and "Cu_t".
std::string label_of(GtkWidget* item) {
  const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  return text ? text : "";
}

// Matches the whole label exactly. An item is compared before its submenu is entered, and that
// submenu is searched to its end before the next sibling, so of two equal labels the first in menu
// order is found. Null means no match at any depth.
GtkWidget* find_item(GtkWidget* shell, const std::string& label) {
  for (GtkWidget* item : items(shell)) {
    if (!GTK_IS_MENU_ITEM(item)) continue;
    if (label_of(item) == label) return item;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)))
      if (GtkWidget* found = find_item(sub, label)) return found;
  }
  return nullptr;
}

// One framework, with its windows and menu, serves all the cases, so what a case changes is still
// there for the next: a hidden window, the update item's label, the clicks recorded. Cases that
// compare the clicks clear them first.
struct Fixture : ::testing::Test {
  static void SetUpTestSuite() {
    char* argv[] = {const_cast<char*>("menus"), nullptr};
    framework = new GtkFramework(1, argv);
    // A value that tests true is a failure here; the assertion then leaves the setup before the
    // menu is installed.
    ASSERT_FALSE(framework->open_display());
    framework->start_instance("example.vessarera.test.menus", [](SecondStart) {});
    auto bar = framework->install_app_menu(build_app_menu(), about_details());
    // std::get throws if the install gave its other alternative, so a failed install can't go on
    // with an empty handle.
    update_item = std::get<std::shared_ptr<MenuBarHandle>>(bar)->item("update");
    // Added once for the suite, not in SetUp: a handler added for each case would record every
    // click several times.
    framework->add_menu_event_handler([](const std::string& id) { clicked.push_back(id); });
  }
  // Every case finds the three windows open (a case may close one).
  void SetUp() override {
    for (const char* label : {"main", "rera", "share"}) {
      // A window that is still open is kept as it stands, with its page and visibility.
      if (framework->window(label)) continue;
      WindowSpec spec;
      spec.label = label;
      spec.url = "about:blank";
      spec.decorations = std::string(label) != "share";
      framework->create_window(spec);
    }
  }
  // The label must name an open window, as the pointer isn't checked. The shared pointer made here
  // is gone on return, so the reference lasts only as long as something else keeps the window
  // alive.
  static GtkWebWindow& window(const char* label) {
    return *std::static_pointer_cast<GtkWebWindow>(framework->window(label));
  }
  static inline GtkFramework* framework = nullptr;
  static inline std::shared_ptr<MenuItemHandle> update_item;
  static inline std::vector<std::string> clicked;
};

TEST_F(Fixture, MainAndDeckWindowsCarryTheBar) {
  for (const char* label : {"main", "rera"}) {
    GtkMenuBar* bar = find_bar(GTK_WIDGET(window(label).gtk_window()));
    ASSERT_TRUE(bar) << label;
    std::vector<std::string> titles;
    for (GtkWidget* item : items(GTK_WIDGET(bar))) titles.push_back(label_of(item));
    EXPECT_EQ(titles, (std::vector<std::string>{"Vessa Rera", "Slides", "Share", "Edit", "Window"})) << label;
    // Labels with their accelerators shown.
    struct Case {
      // A key and modifiers of 0 stand for an item that shows no accelerator.
      const char* label;
      guint key;
      GdkModifierType mods;
    } cases[] = {{"Reload", GDK_KEY_r, GDK_CONTROL_MASK},
                 {"Dashboard", GDK_KEY_h, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
                 {"Settings\u2026", GDK_KEY_comma, GDK_CONTROL_MASK},
                 {"Fit to the slide", GDK_KEY_0, GDK_CONTROL_MASK},
                 {"Back", GDK_KEY_bracketleft, GDK_CONTROL_MASK},
                 {"1280 \u00d7 720", 0, GdkModifierType(0)},
                 {"_Quit", 0, GdkModifierType(0)},
                 {"Cu_t", 0, GdkModifierType(0)},
                 {"C_lose Window", 0, GdkModifierType(0)}};
    for (const Case& c : cases) {
      GtkWidget* item = find_item(GTK_WIDGET(bar), c.label);
      ASSERT_TRUE(item) << c.label;
      guint key = 0;
      GdkModifierType mods = GdkModifierType(0);
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), &key, &mods);
      EXPECT_EQ(key, c.key) << c.label;
      EXPECT_EQ(mods, c.mods) << c.label;
    }
  }
  EXPECT_FALSE(find_bar(GTK_WIDGET(window("share").gtk_window()))) << "the frameless window has no bar";
}

TEST_F(Fixture, AcceleratorsWorkInEveryWindowTheShareWindowIncluded) {
  clicked.clear();
  // This looks up the accelerator groups attached to the window itself, with no key event or focus
  // needed. The share window has no bar, so it answers Ctrl+0 only if a group was attached to it
  // as well.
  gtk_accel_groups_activate(G_OBJECT(window("share").gtk_window()), GDK_KEY_0, GDK_CONTROL_MASK);
  gtk_accel_groups_activate(G_OBJECT(window("main").gtk_window()), GDK_KEY_r, GDK_CONTROL_MASK);
  gtk_accel_groups_activate(G_OBJECT(window("rera").gtk_window()), GDK_KEY_f,
                            GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  // Comparing the whole list checks the order too, and that no accelerator was reported twice.
  EXPECT_EQ(clicked, (std::vector<std::string>{"fit", "reload", "fill"}));
  // Activating an item of the bar reaches the handlers the same way.
  clicked.clear();
  gtk_menu_item_activate(
      GTK_MENU_ITEM(find_item(GTK_WIDGET(find_bar(GTK_WIDGET(window("rera").gtk_window()))), "Local Decks")));
  EXPECT_EQ(clicked, std::vector<std::string>{"local"});
}

TEST_F(Fixture, TheUpdateItemChangesInEveryBar) {
  update_item->set_label("Restart to Update (1.0.0)");
  update_item->set_enabled(false);
  for (const char* label : {"main", "rera"}) {
    // Looking the item up by its new label already proves that the label changed in this bar; only
    // its sensitivity is left to check.
    GtkWidget* item =
        find_item(GTK_WIDGET(find_bar(GTK_WIDGET(window(label).gtk_window()))), "Restart to Update (1.0.0)");
    ASSERT_TRUE(item) << label;
    EXPECT_FALSE(gtk_widget_get_sensitive(item));
  }
}

TEST_F(Fixture, TheTrayLoaderTriesItsLibrariesInOrder) {
  TraySpec spec;
  spec.id = "vessa-rera";
  spec.tooltip = "Vessa Rera";
  spec.menu = {MenuEntry::item("tray:open", "Open Vessa Rera")};
  spec.libraries = {"libno-such-tray.so.1", "libno-such-tray-either.so"};
  auto failed = framework->create_tray(spec);
  // The string alternative carries the failure, and it has to name both libraries tried, not just
  // the last.
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_NE(std::get<std::string>(failed).find("libno-such-tray.so.1"), std::string::npos);
  EXPECT_NE(std::get<std::string>(failed).find("libno-such-tray-either.so"), std::string::npos);

  // The installed library makes an icon, even with no tray on the screen.
  spec.libraries = {"libno-such-tray.so.1", std::string(kTrayLibraries[0])};
  // One 32 by 32 image at 4 bytes a pixel: 4,096 bytes, each set to 200.
  spec.icon_rgba.assign(32 * 32 * 4, 200);
  auto made = framework->create_tray(spec);
  // The streamed std::get<std::string> is evaluated only when the assertion fails; with a handle
  // in the variant it would throw.
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<TrayHandle>>(made)) << std::get<std::string>(made);
  EXPECT_FALSE(std::get<std::shared_ptr<TrayHandle>>(made)->set_menu(spec.menu));

  // Its icon folder is on the icon theme's search path before the library's
  // fallback icon looks for it there (which reads past the list's end when
  // the folder is missing), and a second icon does not list it twice.
  auto folders_with_icon = [] {
    gchar** paths = nullptr;
    gint count = 0;
    // GTK gives a copy of the path list, which g_strfreev below releases together with its
    // strings.
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
    int found = 0;
    for (gint i = 0; i < count; ++i)
      found += g_file_test((std::string(paths[i]) + "/vessa-rera-tray.png").c_str(), G_FILE_TEST_IS_REGULAR);
    g_strfreev(paths);
    return found;
  };
  EXPECT_EQ(folders_with_icon(), 1);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<TrayHandle>>(framework->create_tray(spec)));
  EXPECT_EQ(folders_with_icon(), 1);
}

}  // namespace
}  // namespace vr

namespace vr {
namespace {

// The steps build on each other: main is hidden first, Hide Others in rera then takes share away,
// and Show All has to bring back both.
TEST_F(Fixture, PredefinedItemsActOnTheirWindow) {
  auto bar_of = [](const char* label) { return GTK_WIDGET(find_bar(GTK_WIDGET(window(label).gtk_window()))); };
  auto visible = [](const char* label) {
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window(label).gtk_window())));
  };
  clicked.clear();
  gtk_menu_item_activate(GTK_MENU_ITEM(find_item(bar_of("main"), "_Hide")));
  EXPECT_FALSE(visible("main"));
  EXPECT_TRUE(visible("rera"));
  gtk_menu_item_activate(GTK_MENU_ITEM(find_item(bar_of("rera"), "Hide Others")));
  EXPECT_FALSE(visible("share"));
  EXPECT_TRUE(visible("rera"));
  gtk_menu_item_activate(GTK_MENU_ITEM(find_item(bar_of("rera"), "Show All")));
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(visible("share"));
  EXPECT_TRUE(clicked.empty()) << "predefined items carry no id of ours";

  // Select All and Copy run in the window's own page.
  GtkWebWindow& rera = window("rera");
  // The body is editable and holds only these two words, so that once it has the focus Select All
  // has a known result. The load must finish first, or the script would run in the page being
  // replaced.
  webkit_web_view_load_html(rera.web_view(), "<body contenteditable>some words</body>", "about:blank");
  ASSERT_TRUE(testing::wait_loaded(rera.web_view()));
  testing::run_js(rera.web_view(), "document.body.focus(); return 1;");
  gtk_menu_item_activate(GTK_MENU_ITEM(find_item(bar_of("rera"), "Select _All")));
  // The editing command is carried out in the web process some time after the item is activated,
  // so the selection is polled for. run_js gives the result as JSON, hence the quotes inside the
  // expected text.
  EXPECT_TRUE(testing::pump_until(
      [&] { return testing::run_js(rera.web_view(), "return String(getSelection());") == "\"some words\""; }, 10));

  // Closing comes last because it ends the use of the rera reference; the wait asks the framework
  // by label instead.
  gtk_menu_item_activate(GTK_MENU_ITEM(find_item(bar_of("rera"), "C_lose Window")));
  EXPECT_TRUE(testing::pump_until([] { return framework->window("rera") == nullptr; }, 10));
  EXPECT_TRUE(framework->window("main"));
}

}  // namespace
}  // namespace vr

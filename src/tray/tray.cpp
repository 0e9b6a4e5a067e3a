/*
 * Builds the tray menu from the recent decks, offline copies, local folders and update state, and
 * acts on the entries chosen. Entry ids carry the link between the two halves: build_tray_menu
 * writes an index or a copy's id after a prefix, and handle_tray_menu_event reads it back. Later
 * changes go through request_tray_rebuild, which posts refresh_menus to the main thread. That
 * compares the new state with what shown() remembers and touches the tray or update item only on a
 * difference. Features outside the tray are reached through app_hooks(), whose members may be
 * unset.
 */
#include "tray/tray.h"

#include <atomic>
#include <charconv>
#include <thread>

#include "app/menus/app_menu.h"
#include "app/hooks.h"
#include "app/settings/settings.h"
#include "app/windows/window_services.h"
#include "local/saved_folders.h"
#include "util/log.h"
#include "util/unicode_text.h"

namespace vr {
namespace {

// An empty list gets one disabled entry with the placeholder text, so the submenu always has
// something to show.
MenuEntry submenu_with_placeholder(std::string title, std::vector<MenuEntry> items, std::string placeholder) {
  if (items.empty()) items.push_back(MenuEntry::item("", std::move(placeholder), "", false));
  return MenuEntry::submenu(std::move(title), std::move(items));
}

// "n" after a prefix: an unsigned decimal number, "+" allowed in front.
std::optional<size_t> index_after(std::string_view id, std::string_view prefix) {
  // With the prefix "tray:recent:", "tray:recent:12" and "tray:recent:+12" both give 12;
  // "tray:recent:", "tray:recent:1x" and a number too large for size_t give nullopt.
  if (id.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view n = id.substr(prefix.size());
  // std::from_chars accepts no leading "+", so it is taken off first.
  if (!n.empty() && n.front() == '+') n.remove_prefix(1);
  if (n.empty()) return std::nullopt;
  size_t value = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
  // Parsing must also reach the end of the text, otherwise "12x" would pass as 12.
  if (ec != std::errc() || end != n.data() + n.size()) return std::nullopt;
  return value;
}

// Starts the dev server on a detached thread, so the menu handler returns at once. The thread owns
// its path and name, but holds the application by pointer: the application must outlive it. A
// failure is logged and leads to the launcher's local page.
void open_local_rera_from_tray(App& app, std::string path, std::string name) {
  App* handle = &app;
  std::thread([handle, path = std::move(path), name = std::move(name)] {
    auto start = app_hooks().start_dev_server;
    if (!start) return;
    std::optional<std::string> failure = start(*handle, path, "rera");
    if (!failure) return;
    log_err("[deck] " + shown_folder_name(name) + ": " + *failure);
    show_launcher_with_next(*handle, "/app/local");
  }).detach();
}

// One rebuild waits at a time: a request made while one waits is merged
// into it.
std::atomic<bool> rebuild_waiting{false};

// What the tray and the update item show now (main thread only), so that a
// rebuild that would show the same again touches neither.
struct Shown {
  std::shared_ptr<TrayHandle> tray;
  MenuModel menu;
  std::shared_ptr<MenuItemHandle> update_item;
  std::string update_label;
  bool update_enabled = true;
};

Shown& shown() {
  static Shown* value = new Shown;  // main thread only; never torn down
  return *value;
}

}  // namespace

Guarded<std::shared_ptr<TrayHandle>>& tray_icon() {
  static Guarded<std::shared_ptr<TrayHandle>> icon;
  return icon;
}

// The text is cut before the doubling, so a label can come out longer than 48 characters: "R&D"
// becomes "R&&D". Going byte by byte is fine for UTF-8, where "&" never occurs inside a longer
// sequence.
std::string tray_label(std::string_view text) {
  std::string out;
  for (char c : one_line_text(text, 48)) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

MenuModel build_tray_menu(App& app) {
  using E = MenuEntry;
  const AppHooks& hooks = app_hooks();

  std::vector<E> recent;
  Settings settings = settings_snapshot();
  for (size_t i = 0; i < settings.recent.size(); ++i) {
    const Recent& r = settings.recent[i];
    // The id holds the position in settings.recent, which the click handler looks up again; a deck
    // without a title shows its address.
    recent.push_back(E::item("tray:recent:" + std::to_string(i), tray_label(r.title.empty() ? r.url : r.title)));
  }

  std::vector<E> offline;
  if (hooks.offline_index_snapshot)
    for (const auto& copy : hooks.offline_index_snapshot())
      offline.push_back(E::item("tray:offline:" + copy.id, tray_label(copy.title.empty() ? copy.slug : copy.title)));

  std::vector<E> local;
  auto list = recent_folders(app);
  for (size_t i = 0; i < list.size(); ++i) local.push_back(E::item("tray:local:" + std::to_string(i), tray_label(list[i].name)));
  // This entry is there even without any folders, so the submenu needs no placeholder.
  local.push_back(E::item("tray:local-all", "All local decks\u2026"));

  std::optional<std::string> ready = hooks.ready_update_version ? hooks.ready_update_version() : std::nullopt;
  bool busy = hooks.update_busy && hooks.update_busy();
  // A ready update takes precedence over a running check in the label; the entry is still disabled
  // while busy.
  std::string update = ready ? "Restart to Update (" + *ready + ")" : busy ? "Checking for Updates\u2026" : "Check for Updates\u2026";

  return {E::item("tray:open", "Open Vessa Rera"),
          E::separator(),
          submenu_with_placeholder("Recent decks", std::move(recent), "No decks yet"),
          submenu_with_placeholder("Offline decks", std::move(offline), "None saved"),
          E::submenu("Local decks", std::move(local)),
          E::separator(),
          E::item("tray:update", update, "", !busy),
          E::separator(),
          E::item("tray:quit", "Quit Vessa Rera")};
}

// Call on the main thread, as it writes shown(). When the icon cannot be made, no event handler is
// registered and tray_icon() is left as it was.
void create_tray_icon(App& app, const AppContext& context, const std::vector<std::string>& libraries) {
  TraySpec spec;
  spec.id = "vessa-rera";
  spec.tooltip = "Vessa Rera";
  spec.icon_rgba.assign(context.default_icon.begin(), context.default_icon.end());
  spec.menu = build_tray_menu(app);
  spec.libraries = libraries;
  auto made = app.create_tray(spec);
  if (auto* failure = std::get_if<std::string>(&made)) {
    log_err("[deck] no tray icon: " + *failure);
    return;
  }
  auto icon = std::get<std::shared_ptr<TrayHandle>>(made);
  tray_icon().with([&](auto& slot) { slot = icon; });
  shown().tray = icon;
  // Remembering the first menu lets a refresh that builds an equal one skip set_menu.
  shown().menu = std::move(spec.menu);
  App* handle = &app;
  app.add_menu_event_handler([handle](const std::string& id) { handle_tray_menu_event(*handle, id); });
}

void request_tray_rebuild(App& app) {
  // Requests come in bursts (a page reporting titles, a download's progress):
  // they cost one rebuild, not one each.
  if (rebuild_waiting.exchange(true)) return;
  App* handle = &app;
  app.main_thread().post([handle] {
    rebuild_waiting = false;  // a change from now on asks for a rebuild of its own
    refresh_menus(*handle);
  });
}

// Must run on the main thread because it reads and writes shown(). The tray and the update item
// are handled separately, so either may be missing.
void refresh_menus(App& app) {
  MenuModel menu = build_tray_menu(app);
  Shown& now = shown();
  if (auto icon = tray_icon().copy()) {
    // A different icon gets the menu even if the menu is equal. The remembered state changes only
    // when set_menu returns an empty result; otherwise the next refresh tries again.
    if ((icon != now.tray || menu != now.menu) && !icon->set_menu(menu)) {
      now.tray = icon;
      now.menu = std::move(menu);
    }
  }
  const AppHooks& hooks = app_hooks();
  std::optional<std::string> ready = hooks.ready_update_version ? hooks.ready_update_version() : std::nullopt;
  bool busy = hooks.update_busy && hooks.update_busy();
  if (auto item = update_menu_item().copy()) {
    std::string label = ready ? "Restart to Update (" + *ready + ")" : "Check for Updates\u2026";
    // A new item handle counts as a change too, since the remembered label and state belong to the
    // previous one.
    if (item != now.update_item || label != now.update_label || !busy != now.update_enabled) {
      item->set_label(label);
      item->set_enabled(!busy);
      now.update_item = item;
      now.update_label = std::move(label);
      now.update_enabled = !busy;
    }
  }
}

void forget_tray_for_tests() {
  tray_icon().with([](auto& slot) { slot.reset(); });
  update_menu_item().with([](auto& slot) { slot.reset(); });
  shown() = Shown{};
  rebuild_waiting = false;
}

void handle_tray_menu_event(App& app, const std::string& id) {
  const AppHooks& hooks = app_hooks();
  if (id == "tray:open") {
    focus_main_window(app);
  } else if (id == "tray:quit") {
    app.exit(0);
  } else if (id == "tray:update") {
    if (hooks.update_menu_action) hooks.update_menu_action(app);
  } else if (id == "tray:local-all") {
    focus_main_window(app);
    show_launcher_with_next(app, "/app/local");
  } else if (auto n = index_after(id, "tray:recent:")) {
    Settings settings = settings_snapshot();
    // The index comes from the menu as it was built, and the list may have become shorter since;
    // an index past its end does nothing.
    if (*n < settings.recent.size())
      if (auto url = Url::parse(settings.recent[*n].url)) open_in_rera_window(app, *url);
  } else if (id.rfind("tray:offline:", 0) == 0) {
    // "tray:offline:" is 13 bytes long; the rest is the copy's id, so "tray:offline:abc" passes
    // "abc".
    if (hooks.open_offline_rera) hooks.open_offline_rera(app, id.substr(13), "rera");
  } else if (auto n = index_after(id, "tray:local:")) {
    auto list = recent_folders(app);
    if (*n < list.size()) open_local_rera_from_tray(app, list[*n].path, list[*n].name);
  }
}

}  // namespace vr

#pragma once
// Menus as data: the application menu bar and the tray menu are described
// here and built by the platform layer. Labels mark a mnemonic with "&" and
// show "&&" as one "&".
#include <string>
#include <string_view>
#include <vector>

namespace vr {

enum class Predefined {
  None,
  About,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  FullScreen,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  CloseWindow,
};

struct AboutDetails {
  std::string name;
  std::string version;
  std::string comments;
  std::string website;
};

struct MenuEntry {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;  // application items only
  std::string label;
  std::string accelerator;  // "CmdOrCtrl+Shift+H"; empty for none
  bool enabled = true;
  Predefined predefined = Predefined::None;
  std::vector<MenuEntry> children;  // submenus

  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;

  static MenuEntry item(std::string id, std::string label, std::string accelerator = "", bool enabled = true);
  static MenuEntry separator();
  static MenuEntry submenu(std::string label, std::vector<MenuEntry> children);
  static MenuEntry builtin(Predefined which, std::string label);
};

using MenuModel = std::vector<MenuEntry>;

// The item with this id anywhere in the model, or nullptr.
const MenuEntry* find_menu_item(const MenuModel& model, std::string_view id);

// "&x" -> "_x", "&&" -> "&", "_" -> "__": the mnemonic marks of GTK labels.
std::string mnemonic_label(std::string_view label);

// An accelerator text ("CmdOrCtrl+Shift+H", "CmdOrCtrl+,") in GTK's form
// ("<Primary><Shift>h", "<Primary>comma"); empty when it does not parse.
std::string gtk_accelerator(std::string_view text);

}  // namespace vr

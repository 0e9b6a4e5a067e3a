/*
 * Makes menu entries, finds them by id, and rewrites labels and accelerators into the forms GTK
 * reads. Each factory starts from a default entry and sets only what its kind needs, so the other
 * fields keep their defaults and entries compare predictably. The text functions keep no state
 * beyond constant lookup tables.
 */
#include "app/menus/menu_model.h"

#include <cctype>
#include <map>

#include "util/ascii.h"

namespace vr {

MenuEntry MenuEntry::item(std::string id, std::string label, std::string accelerator, bool enabled) {
  MenuEntry e;
  e.id = std::move(id);
  e.label = std::move(label);
  e.accelerator = std::move(accelerator);
  e.enabled = enabled;
  return e;
}

MenuEntry MenuEntry::separator() {
  MenuEntry e;
  e.kind = Kind::Separator;
  return e;
}

MenuEntry MenuEntry::submenu(std::string label, std::vector<MenuEntry> children) {
  MenuEntry e;
  e.kind = Kind::Submenu;
  e.label = std::move(label);
  e.children = std::move(children);
  return e;
}

MenuEntry MenuEntry::builtin(Predefined which, std::string label) {
  MenuEntry e;
  // The kind stays Item and the id stays empty; the predefined value alone sets such an entry
  // apart from an application item.
  e.predefined = which;
  e.label = std::move(label);
  return e;
}

// Searches depth first in menu order, so the first of two equal ids wins. The pointer leads into
// the model and holds only while the model is neither changed nor destroyed.
const MenuEntry* find_menu_item(const MenuModel& model, std::string_view id) {
  for (const MenuEntry& e : model) {
    if (e.kind == MenuEntry::Kind::Item && e.predefined == Predefined::None && e.id == id) return &e;
    if (e.kind == MenuEntry::Kind::Submenu)
      if (const MenuEntry* found = find_menu_item(e.children, id)) return found;
  }
  return nullptr;
}

std::string mnemonic_label(std::string_view label) {
  std::string out;
  for (size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    if (c == '_') {
      // GTK would take a single underscore as a mnemonic mark.
      out += "__";
    } else if (c == '&') {
      if (i + 1 < label.size() && label[i + 1] == '&') {
        out += '&';
        // Skips the second "&" so it is not read as a mark of its own: "A && B" becomes "A & B". A
        // lone "&" at the very end is dropped.
        ++i;
      } else if (i + 1 < label.size()) {
        out += '_';
      }
    } else {
      out += c;
    }
  }
  return out;
}

std::string gtk_accelerator(std::string_view text) {
  static const std::map<std::string, std::string> modifiers = {
      {"cmdorctrl", "<Primary>"}, {"commandorcontrol", "<Primary>"}, {"ctrl", "<Control>"},
      {"control", "<Control>"},   {"shift", "<Shift>"},              {"alt", "<Alt>"},
      {"option", "<Alt>"},        {"super", "<Super>"},              {"meta", "<Super>"},
      {"cmd", "<Super>"},         {"command", "<Super>"}};
  static const std::map<std::string, std::string> keys = {
      {",", "comma"},        {".", "period"},      {"[", "bracketleft"}, {"]", "bracketright"},
      {"-", "minus"},        {"=", "equal"},       {"/", "slash"},       {";", "semicolon"},
      {"'", "apostrophe"},   {"`", "grave"},       {"\\", "backslash"},  {"space", "space"},
      {"tab", "Tab"},        {"enter", "Return"},  {"return", "Return"}, {"escape", "Escape"},
      {"esc", "Escape"},     {"left", "Left"},     {"right", "Right"},   {"up", "Up"},
      {"down", "Down"},      {"delete", "Delete"}, {"backspace", "BackSpace"}, {"home", "Home"},
      {"end", "End"},        {"pageup", "Page_Up"}, {"pagedown", "Page_Down"}, {"plus", "plus"}};
  std::string result;
  std::string key;
  size_t start = 0;
  // The "<=" allows one more round at the end of the text, where "" and "Ctrl+" yield an empty
  // part and are rejected.
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    // A "+" at the very end is the key itself ("Ctrl++").
    if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
    std::string part(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (part.empty()) return "";
    const std::string lower = ascii_lower(part);
    bool last = plus == std::string_view::npos;
    if (!last) {
      auto m = modifiers.find(lower);
      // An unknown modifier rejects the whole text rather than being left out, which would bind a
      // different shortcut.
      if (m == modifiers.end()) return "";
      result += m->second;
      start = plus + 1;
      continue;
    }
    // The last part must be a key, so a modifier alone, such as "Shift", fails. "Ctrl+F5" arrives
    // here with "<Control>" collected and "f5" to resolve.
    if (auto k = keys.find(lower); k != keys.end()) {
      key = k->second;
    } else if (part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0]))) {
      // The letter goes in lower case because Shift is written as a modifier of its own.
      key = lower;
    } else if (lower.size() >= 2 && lower[0] == 'f' && std::isdigit(static_cast<unsigned char>(lower[1])) &&
               lower.size() <= 3 && std::stoi(lower.substr(1)) >= 1 && std::stoi(lower.substr(1)) <= 24) {
      // The leading digit keeps stoi from throwing, and the length limit keeps its input to two
      // characters.
      key = "F" + lower.substr(1);
    } else if (part == "+") {
      key = "plus";
    } else {
      return "";
    }
    break;
  }
  return key.empty() ? "" : result + key;
}

}  // namespace vr

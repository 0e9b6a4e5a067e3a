/*
 * Turns shortcuts into X key grabs and reports their presses and releases through callbacks. The
 * public methods hand their work to the main thread with ask_main; there register_on_main
 * translates the key code to a keysym name and then a keycode, grabs it once per lock key variant
 * and records it in grabs_. The event filter looks up later key events in that same list. The
 * first registration that finds a usable display also reads the modifier masks and installs the
 * filter, and both stay for later registrations.
 */
#include "platform/x11_shortcuts.h"

#include <dlfcn.h>

#include <map>
#include <utility>

#include "app/main_thread.h"

// Last: Xlib's macros (None, Bool, True, ...) would break the headers above.
#include <gdk/gdkx.h>

namespace vr {

namespace {

// The few libX11 calls the grabs need. GDK has the library loaded already;
// the application itself does not link it.
struct XLib {
  std::string error;  // why it could not be loaded
  KeySym (*StringToKeysym)(const char*) = nullptr;
  KeyCode (*KeysymToKeycode)(Display*, KeySym) = nullptr;
  int (*GrabKey)(Display*, int, unsigned, ::Window, Bool, int, int) = nullptr;
  int (*UngrabKey)(Display*, int, unsigned, ::Window) = nullptr;
  XModifierKeymap* (*GetModifierMapping)(Display*) = nullptr;
  int (*FreeModifiermap)(XModifierKeymap*) = nullptr;
  int (*Flush)(Display*) = nullptr;
};

// Loaded once, at the first call; a failure is kept in `error` and seen by later callers too.
// Pointers may be null while `error` is set. The library handle is never closed, since the
// function pointers stay in use.
const XLib& xlib() {
  static const XLib lib = [] {
    XLib x;
    void* handle = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      x.error = std::string("libX11 could not be loaded: ") + (why ? why : "unknown error");
      return x;
    }
    bool missing = false;
    auto load = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
      if (!fn) missing = true;
    };
    load(x.StringToKeysym, "XStringToKeysym");
    load(x.KeysymToKeycode, "XKeysymToKeycode");
    load(x.GrabKey, "XGrabKey");
    load(x.UngrabKey, "XUngrabKey");
    load(x.GetModifierMapping, "XGetModifierMapping");
    load(x.FreeModifiermap, "XFreeModifiermap");
    load(x.Flush, "XFlush");
    if (missing) x.error = "libX11 lacks the key grab functions";
    return x;
  }();
  return lib;
}

// The X keysym name of a key, by its KeyboardEvent code; empty when unknown.
std::string keysym_name(const std::string& code) {
  static const std::map<std::string, std::string> names = {
      {"Backquote", "grave"},
      {"Backslash", "backslash"},
      {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"},
      {"Comma", "comma"},
      {"Equal", "equal"},
      {"Minus", "minus"},
      {"Period", "period"},
      {"Quote", "apostrophe"},
      {"Semicolon", "semicolon"},
      {"Slash", "slash"},
      {"Backspace", "BackSpace"},
      {"CapsLock", "Caps_Lock"},
      {"Enter", "Return"},
      {"Space", "space"},
      {"Tab", "Tab"},
      {"Delete", "Delete"},
      {"End", "End"},
      {"Home", "Home"},
      {"Insert", "Insert"},
      {"PageDown", "Next"},
      {"PageUp", "Prior"},
      {"ArrowUp", "Up"},
      {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"},
      {"ArrowRight", "Right"},
      {"NumLock", "Num_Lock"},
      {"Escape", "Escape"},
      {"PrintScreen", "Print"},
      {"ScrollLock", "Scroll_Lock"},
      {"Pause", "Pause"},
      {"NumpadAdd", "KP_Add"},
      {"NumpadDecimal", "KP_Decimal"},
      {"NumpadDivide", "KP_Divide"},
      {"NumpadEnter", "KP_Enter"},
      {"NumpadEqual", "KP_Equal"},
      {"NumpadMultiply", "KP_Multiply"},
      {"NumpadSubtract", "KP_Subtract"},
      {"MediaPlayPause", "XF86AudioPlay"},
      {"MediaPlay", "XF86AudioPlay"},
      {"MediaPause", "XF86AudioPause"},
      {"MediaStop", "XF86AudioStop"},
      {"MediaTrackNext", "XF86AudioNext"},
      {"MediaTrackPrevious", "XF86AudioPrev"},
      {"AudioVolumeUp", "XF86AudioRaiseVolume"},
      {"AudioVolumeDown", "XF86AudioLowerVolume"},
      {"AudioVolumeMute", "XF86AudioMute"},
  };
  if (auto it = names.find(code); it != names.end()) return it->second;
  auto starts = [&](std::string_view prefix) { return code.rfind(prefix, 0) == 0; };
  // The regular families are worked out instead of listed: "KeyA" gives "a", "Digit7" gives "7",
  // "Numpad5" gives "KP_5", and "F12" is its own keysym name. The size checks keep longer codes
  // with the same prefix, such as "NumpadComma", out of these rules.
  if (starts("Key") && code.size() == 4 && code[3] >= 'A' && code[3] <= 'Z')
    return std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
  if (starts("Digit") && code.size() == 6) return code.substr(5);
  if (starts("Numpad") && code.size() == 7 && code[6] >= '0' && code[6] <= '9') return "KP_" + code.substr(6);
  if (code.size() >= 2 && code[0] == 'F' && code.find_first_not_of("0123456789", 1) == std::string::npos) return code;
  return "";
}

// The modifier bit a key is mapped to, e.g. Num_Lock to Mod2; 0 when none.
unsigned modifier_of(const XLib& x, Display* display, XModifierKeymap* map, const char* name) {
  KeyCode keycode = x.KeysymToKeycode(display, x.StringToKeysym(name));
  // Unused places in the map hold keycode 0, so a key the keyboard lacks must stop here or it
  // would match one of them.
  if (!keycode || !map) return 0;
  // The map has eight rows of max_keypermod keycodes, and the row number is the bit: with 4 keys
  // per row, Num_Lock at index 17 is in row 4, so the result is 1 << 4 = 16, which is Mod2Mask.
  for (int mod = 0; mod < 8; ++mod)
    for (int i = 0; i < map->max_keypermod; ++i)
      if (map->modifiermap[mod * map->max_keypermod + i] == keycode) return 1u << mod;
  return 0;
}

}  // namespace

X11Shortcuts::X11Shortcuts(MainThread& main) : main_(main) {}

X11Shortcuts::~X11Shortcuts() {
  if (!main_.is_main_thread()) return;
  unregister_on_main();
  // Removal needs the same function and data pointer as the installation. root_ is still null if
  // no registration got as far as installing the filter.
  if (root_) gdk_window_remove_filter(root_, &X11Shortcuts::filter, this);
}

std::optional<std::string> X11Shortcuts::register_shortcut(const Shortcut& shortcut, Callback on_event) {
  // An empty outer optional means the application is closing; the inner one is register_on_main's
  // answer, where nullopt is success and a string says why it was refused.
  auto answer = ask_main(main_, [&] { return register_on_main(shortcut, std::move(on_event)); });
  if (!answer) return std::string("the application is closing");
  return *answer;
}

std::optional<std::string> X11Shortcuts::unregister_all() {
  if (!ask_main(main_, [this] {
        unregister_on_main();
        return true;
      }))
    return std::string("the application is closing");
  return std::nullopt;
}

// With NumLock on Mod2 (16) this gives 0, 2, 16 and 18; without a NumLock modifier just 0 and 2.
// Grabbing and ungrabbing must use the same list, or some grabs would be left behind.
std::vector<unsigned> X11Shortcuts::lock_variants() const {
  std::vector<unsigned> out = {0, LockMask};
  if (num_lock_mask_) {
    out.push_back(num_lock_mask_);
    out.push_back(num_lock_mask_ | LockMask);
  }
  return out;
}

std::optional<std::string> X11Shortcuts::register_on_main(const Shortcut& shortcut, Callback on_event) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::string("no display is open");
  if (!GDK_IS_X11_DISPLAY(display)) return std::string("global shortcuts need an X11 session; this display is not X11");
  const XLib& x = xlib();
  if (!x.error.empty()) return x.error;
  if (display_ && display_ != display) return std::string("the display has changed");
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);

  // Setup for the first registration only. A mask that is not found falls back to Mod1 for Alt and
  // Mod4 for Super; a missing Num_Lock stays 0, which lock_variants() takes as nothing to add.
  if (!display_) {
    XModifierKeymap* map = x.GetModifierMapping(xdisplay);
    alt_mask_ = modifier_of(x, xdisplay, map, "Alt_L");
    if (!alt_mask_) alt_mask_ = modifier_of(x, xdisplay, map, "Meta_L");
    if (!alt_mask_) alt_mask_ = Mod1Mask;
    super_mask_ = modifier_of(x, xdisplay, map, "Super_L");
    if (!super_mask_) super_mask_ = Mod4Mask;
    num_lock_mask_ = modifier_of(x, xdisplay, map, "Num_Lock");
    if (map) x.FreeModifiermap(map);
    display_ = display;
    root_ = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    gdk_window_add_filter(root_, &X11Shortcuts::filter, this);
  }

  std::string name = keysym_name(shortcut.key);
  KeySym keysym = name.empty() ? NoSymbol : x.StringToKeysym(name.c_str());
  if (keysym == NoSymbol) return std::string("this key cannot be grabbed");
  int keycode = x.KeysymToKeycode(xdisplay, keysym);
  if (!keycode) return std::string("this keyboard has no such key");
  // Built from the saved masks so that filter() can compare the same bits: Ctrl+Alt with Alt on
  // Mod1 gives 4 | 8 = 12.
  unsigned modifiers = 0;
  if (shortcut.modifiers & kModCtrl) modifiers |= ControlMask;
  if (shortcut.modifiers & kModShift) modifiers |= ShiftMask;
  if (shortcut.modifiers & kModAlt) modifiers |= alt_mask_;
  if (shortcut.modifiers & kModSuper) modifiers |= super_mask_;

  // Different shortcuts can meet in one grab: MediaPlayPause and MediaPlay both become
  // XF86AudioPlay.
  for (auto& grab : grabs_) {
    if (grab.keycode == keycode && grab.modifiers == modifiers) {
      // Already ours: the grab stays, the newest callback answers.
      grab.shortcut = shortcut;
      grab.on_event = std::move(on_event);
      return std::nullopt;
    }
  }

  ::Window root = GDK_WINDOW_XID(root_);
  // GDK's error trap catches the errors of these requests (syncing with the
  // server at the pop) instead of its default handler ending the process.
  gdk_x11_display_error_trap_push(display);
  // X compares the modifier state exactly, so each variant needs its own request: for 12 with
  // NumLock on Mod2 these are 12, 14, 28 and 30. The async modes let keyboard and pointer events
  // flow on during a grab.
  for (unsigned lock : lock_variants())
    x.GrabKey(xdisplay, keycode, modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
  int error = gdk_x11_display_error_trap_pop(display);
  if (error) {
    // Some variants may have been grabbed before one failed: let them go.
    gdk_x11_display_error_trap_push(display);
    for (unsigned lock : lock_variants()) x.UngrabKey(xdisplay, keycode, modifiers | lock, root);
    x.Flush(xdisplay);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (error == BadAccess) return std::string("another application has grabbed this key combination");
    return "the X server refused the key grab (X error " + std::to_string(error) + ")";
  }
  // Recorded only once no variant was refused, so an entry in grabs_ stands for a full set of
  // grabs.
  grabs_.push_back(Grab{shortcut, keycode, modifiers, std::move(on_event)});
  return std::nullopt;
}

// The filter, the masks and display_ stay, so a later registration can go straight to its grab. An
// entry in grabs_ implies that xlib() loaded, so `error` needs no check here.
void X11Shortcuts::unregister_on_main() {
  if (grabs_.empty() || !display_) return;
  const XLib& x = xlib();
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display_);
  ::Window root = GDK_WINDOW_XID(root_);
  gdk_x11_display_error_trap_push(display_);
  for (const auto& grab : grabs_)
    for (unsigned lock : lock_variants()) x.UngrabKey(xdisplay, grab.keycode, grab.modifiers | lock, root);
  x.Flush(xdisplay);
  gdk_x11_display_error_trap_pop_ignored(display_);
  grabs_.clear();
}

GdkFilterReturn X11Shortcuts::filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<X11Shortcuts*>(data);
  auto* event = static_cast<XEvent*>(xevent);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const int keycode = static_cast<int>(event->xkey.keycode);
  const bool press = event->type == KeyPress;
  // Drops the lock keys and mouse buttons from the state: Ctrl+Alt with CapsLock on arrives as 14
  // and is compared as 12.
  const unsigned modifiers = event->xkey.state & (ControlMask | ShiftMask | self->alt_mask_ | self->super_mask_);
  for (auto& grab : self->grabs_) {
    if (grab.keycode != keycode) continue;
    // A press matches by its modifiers. The release belongs to the grab that
    // was pressed, whatever the modifiers are by then: people often let go of
    // Ctrl and Alt before the key.
    if (press ? grab.modifiers != modifiers : !grab.down) continue;
    // Set before the callback, because a change to grabs_ made there can leave `grab` dangling;
    // for the same reason the loop ends right after the call.
    grab.down = press;
    // Copies: the callback may register or unregister shortcuts.
    Shortcut shortcut = grab.shortcut;
    Callback on_event = grab.on_event;
    if (on_event) on_event(shortcut, press ? ShortcutState::Pressed : ShortcutState::Released);
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace vr

/*
 * Turns the text of settings.json into a Settings value and back, keeps the one live copy behind a
 * lock, and applies changes to it. At start-up load_settings fills the store from disk; from then
 * on readers take copies through settings_snapshot, while settings_set edits the stored value in
 * place and saves it under the same lock. A change arrives as JSON, becomes a Patch in read_patch,
 * and is then checked, applied, saved and handed to the shortcut registrar, in that order. The
 * file reader answers a bad value with nullopt alone, whereas the patch readers return a text that
 * says what was wrong. The shortcut code is reached through two hooks, which may be empty.
 */
#include "app/settings/settings.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <set>

#include "app/links/autostart.h"
#include "app/state.h"
#include "util/json_text.h"
#include "app/windows/window_services.h"
#include "local_ai/ports.h"
#include "util/file.h"
#include "util/log.h"

namespace vr {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The parser drops a repeated key (the last value wins), so a callback marks
// every object that had one with this member. Keys read from a file are
// well-formed UTF-8 and can never hold the byte 0xFF.
constexpr const char* kRepeatedKeyMark = "\xFF";

// Extra model ports kept at most by settings_set.
constexpr size_t kMaxExtraPorts = 8;

// --- reading settings.json ------------------------------------------------------

// The members of a record given as an object (by name) or as an array (in
// order, at most one value per name); nullptr for a member that is absent.
// nullopt when the value is neither, has a repeated key, or is too long.
std::optional<std::vector<const json*>> record_members(const json& value, std::initializer_list<const char*> names) {
  // Slots follow the order of `names`, not the order in the JSON, so callers can index the result
  // by position.
  std::vector<const json*> members(names.size(), nullptr);
  if (value.is_object()) {
    // The mark was put there by the parser callback in settings_from_text; one repeated key
    // refuses the whole object, even when the key is not in `names`.
    if (value.contains(kRepeatedKeyMark)) return std::nullopt;
    size_t i = 0;
    for (const char* name : names) {
      auto it = value.find(name);
      if (it != value.end()) members[i] = &*it;
      ++i;
    }
    return members;
  }
  if (value.is_array()) {
    // A shorter array is accepted and its missing tail stays nullptr; a longer one has values that
    // belong to no name.
    if (value.size() > names.size()) return std::nullopt;
    for (size_t i = 0; i < value.size(); ++i) members[i] = &value[i];
    return members;
  }
  return std::nullopt;
}

// A whole JSON number from 0 to `max`.
std::optional<uint64_t> whole_number(const json& value, uint64_t max) {
  // The parser stores non-negative integers as unsigned, so the signed branch mostly meets
  // negative numbers, which it refuses. A number written as 5.0 is a float and matches neither
  // branch.
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n <= max) return n;
  } else if (value.is_number_integer()) {
    auto n = value.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

// A text that is absent leaves the default already in `out`, but an explicit null is not a string
// and fails. On failure `out` may be partly filled, so the caller has to drop it.
bool read_shortcuts_member(const json& value, Shortcuts& out) {
  auto members = record_members(value, {"next", "prev", "blackout"});
  if (!members) return false;
  std::string* texts[] = {&out.next, &out.prev, &out.blackout};
  for (size_t i = 0; i < 3; ++i) {
    const json* m = (*members)[i];
    if (!m) continue;
    if (!m->is_string()) return false;
    *texts[i] = m->get<std::string>();
  }
  return true;
}

// Unlike the shortcuts, an entry has no optional members: without a url, a title and a whole
// number in `at` it is refused, and with it the whole file.
bool read_recent_entry(const json& value, Recent& out) {
  auto members = record_members(value, {"url", "title", "at"});
  if (!members) return false;
  const json* url = (*members)[0];
  const json* title = (*members)[1];
  const json* at = (*members)[2];
  if (!url || !title || !at || !url->is_string() || !title->is_string()) return false;
  auto when = whole_number(*at, UINT64_MAX);
  if (!when) return false;
  out = Recent{url->get<std::string>(), title->get<std::string>(), *when};
  return true;
}

}  // namespace

// Reading is all or nothing: one bad member gives nullopt rather than a partly filled Settings.
// Unknown names in the root object are ignored, and since their values are never passed to
// record_members, a repeated key inside them does no harm.
std::optional<Settings> settings_from_text(const std::string& bytes) {
  // The parser skips a byte-order mark by itself; the file may not have one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;

  // A stack with one element per object still open: the keys seen so far and whether one came
  // twice. Nested objects therefore don't mix up their keys.
  std::vector<std::pair<std::set<std::string>, bool>> open_objects;
  json::parser_callback_t mark_repeated_keys = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::key:
        // insert reports false in `second` when the key was already there. For {"at":1,"at":2} the
        // second "at" sets the flag.
        if (!open_objects.back().first.insert(parsed.get<std::string>()).second) open_objects.back().second = true;
        break;
      case json::parse_event_t::object_end:
        // The mark has to wait for the end of the object, since that is when `parsed` is the
        // finished object and a member added to it stays in the result.
        if (open_objects.back().second) parsed[kRepeatedKeyMark] = true;
        open_objects.pop_back();
        break;
      default:
        break;
    }
    // Returning true keeps the value; false would make the parser discard it.
    return true;
  };
  json root;
  try {
    // Strict: no comments, only white space around the one value.
    root = json::parse(bytes, mark_repeated_keys, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::exception&) {
    return std::nullopt;
  }

  // The order of these names is also the order of the values when the root is an array, so it
  // can't change without changing what such a file means.
  auto members = record_members(root, {"shortcutsEnabled", "shortcuts", "recent", "localAiPorts"});
  if (!members) return std::nullopt;
  const auto [enabled, shortcuts, recent, ports] =
      std::array{(*members)[0], (*members)[1], (*members)[2], (*members)[3]};

  Settings settings;
  // Absent members keep the defaults of Settings. Null does not count as absent here, unlike in a
  // patch, and fails the type check.
  if (enabled) {
    if (!enabled->is_boolean()) return std::nullopt;
    settings.shortcutsEnabled = enabled->get<bool>();
  }
  if (shortcuts && !read_shortcuts_member(*shortcuts, settings.shortcuts)) return std::nullopt;
  if (recent) {
    if (!recent->is_array()) return std::nullopt;
    for (const json& entry : *recent) {
      Recent r;
      if (!read_recent_entry(entry, r)) return std::nullopt;
      settings.recent.push_back(std::move(r));
    }
  }
  if (ports) {
    if (!ports->is_array()) return std::nullopt;
    for (const json& port : *ports) {
      // 65535 is the largest uint16_t, so the cast below loses nothing. Zero, duplicates and long
      // lists are taken as they stand; settings_set filters those when it stores new ports.
      auto n = whole_number(port, 65535);
      if (!n) return std::nullopt;
      settings.localAiPorts.push_back(static_cast<uint16_t>(*n));
    }
  }
  return settings;
}

namespace {

// --- reading the patch ----------------------------------------------------------


// An optional member of the patch: null and absent are the same.
bool absent(const json* member) { return !member || member->is_null(); }

// The returned text is the error and nullopt means success, as in the other two patch readers. An
// absent flag leaves `out` empty, which settings_set takes as "don't change".
std::optional<std::string> read_flag(const json* member, std::optional<bool>& out) {
  if (absent(member)) return std::nullopt;
  if (!member->is_boolean()) return json_invalid_type(*member, "a boolean");
  out = member->get<bool>();
  return std::nullopt;
}

// The result replaces all three stored texts at once. A patch with {"next":"Ctrl+Alt+N"} therefore
// also sets prev and blackout back to their defaults, not to what was stored.
std::optional<std::string> read_shortcuts_arg(const json* member, std::optional<Shortcuts>& out) {
  if (absent(member)) return std::nullopt;
  const json& value = *member;
  const json* texts[3] = {nullptr, nullptr, nullptr};
  if (value.is_object()) {
    const char* names[] = {"next", "prev", "blackout"};
    for (size_t i = 0; i < 3; ++i) {
      auto it = value.find(names[i]);
      if (it != value.end()) texts[i] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() > 3) return json_invalid_length(value.size(), "struct Shortcuts with at most 3 elements");
    for (size_t i = 0; i < value.size(); ++i) texts[i] = &value[i];
  } else {
    return json_invalid_type(value, "struct Shortcuts");
  }
  Shortcuts shortcuts;  // a text not given takes its default
  std::string* fields[] = {&shortcuts.next, &shortcuts.prev, &shortcuts.blackout};
  for (size_t i = 0; i < 3; ++i) {
    if (!texts[i]) continue;
    if (!texts[i]->is_string()) return json_invalid_type(*texts[i], "a string");
    *fields[i] = texts[i]->get<std::string>();
  }
  out = std::move(shortcuts);
  return std::nullopt;
}

// An empty array yields an empty list, which clears the stored ports, while null or absent leaves
// them alone. `out` is assigned after the loop, so a bad element leaves it untouched.
std::optional<std::string> read_ports_arg(const json* member, std::optional<std::vector<uint16_t>>& out) {
  if (absent(member)) return std::nullopt;
  if (!member->is_array()) return json_invalid_type(*member, "a sequence");
  std::vector<uint16_t> ports;
  for (const json& port : *member) {
    // The kind is tested before the range so that the two errors differ: 1.5 is an invalid type,
    // while 70000 and -1 are integers and become an invalid value.
    if (!port.is_number_integer()) return json_invalid_type(port, "u16");  // floats, texts, null, ...
    auto n = whole_number(port, 65535);
    if (!n) return json_invalid_value(port, "u16");
    ports.push_back(static_cast<uint16_t>(*n));
  }
  out = std::move(ports);
  return std::nullopt;
}

// --- the store's hooks ------------------------------------------------------------

Guarded<std::optional<StoredSettings>>& store() {
  // A local static is built on first use, and the language makes that thread-safe, so the store
  // doesn't depend on the order in which globals are initialised.
  static Guarded<std::optional<StoredSettings>> value;
  return value;
}

void log_failed_save(const std::string& failure) { log_err("[deck] could not save settings: " + failure); }

}  // namespace

Guarded<std::optional<StoredSettings>>& settings_store() { return store(); }

// Returned by reference so that start-up code can assign it. Callers test it before the call,
// because calling an empty std::function throws.
std::function<std::optional<std::string>(App&)>& shortcut_registrar() {
  static std::function<std::optional<std::string>(App&)> hook;
  return hook;
}

std::function<std::optional<std::string>(const std::string&)>& shortcut_validator() {
  static std::function<std::optional<std::string>(const std::string&)> hook;
  return hook;
}

// A file that can't be used still leaves a filled store with default settings, so later changes
// can be applied and saved. The leftover temporary file is removed before reading, and never read
// itself.
void load_settings(App& app) {
  std::string path = app_data_dir(app) + "/settings.json";
  remove_stale_temp(path);
  Settings settings;
  bool unreadable = false;
  auto bytes = read_regular_file(path);
  if (auto* text = std::get_if<std::string>(&bytes)) {
    if (auto read = settings_from_text(*text)) {
      settings = std::move(*read);
    } else {
      unreadable = true;
    }
  } else {
    // Of the reasons for not getting the bytes, only TooLarge asks for the file to be kept aside.
    // With the others the defaults are used and the first save does no rename.
    unreadable = std::get<FileUnreadable>(bytes) == FileUnreadable::TooLarge;
  }
  store().with([&](auto& stored) { stored = StoredSettings{std::move(path), std::move(settings), unreadable}; });
}

// The names and value types must match what settings_from_text accepts, or the next start would
// treat the program's own file as unreadable. ordered_json keeps the order of insertion; plain
// json would sort the keys.
std::string settings_file_text(const Settings& settings) {
  // Starting from array() makes an empty list come out as []. A default-constructed value would be
  // null, which the reader refuses.
  ordered_json recent = ordered_json::array();
  for (const Recent& r : settings.recent)
    recent.push_back(ordered_json{{"url", r.url}, {"title", r.title}, {"at", r.at}});
  ordered_json ports = ordered_json::array();
  for (uint16_t p : settings.localAiPorts) ports.push_back(p);
  ordered_json root = ordered_json::object();
  root["shortcutsEnabled"] = settings.shortcutsEnabled;
  root["shortcuts"] = ordered_json{
      {"next", settings.shortcuts.next}, {"prev", settings.shortcuts.prev}, {"blackout", settings.shortcuts.blackout}};
  root["recent"] = std::move(recent);
  root["localAiPorts"] = std::move(ports);
  // A text that is not UTF-8 is written with U+FFFD rather than failing.
  return root.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// The rename comes before the write, since the write replaces whatever stands at the path. The
// flag is cleared once the old file has been moved or is found to be gone; after another rename
// error it stays set and the next save tries again.
std::optional<std::string> save_settings(StoredSettings& stored) {
  if (stored.keep_unreadable) {
    // What the user had is not lost to the first save: it stays beside.
    if (::rename(stored.path.c_str(), (stored.path + ".unreadable").c_str()) == 0) {
      log_err("[deck] settings.json couldn't be read; kept it as settings.json.unreadable");
    } else if (errno != ENOENT) {
      return os_error_text(errno);  // nothing is written over it
    }
    stored.keep_unreadable = false;
  }
  // "settings.json" is saved through "settings.json.tmp", flushed to disk
  // before it replaces the file.
  return write_file_atomic(stored.path, settings_file_text(stored.settings), ".tmp");
}

// The copy is made under the lock, so the caller can use it at leisure without holding the lock,
// but won't see later changes.
Settings settings_snapshot() {
  return store().with([](const auto& stored) { return stored ? stored->settings : Settings{}; });
}

// The launch state is asked of the facility each time and is not part of the settings file. It
// shows as false both when there is no such query and when the query gives no answer.
nlohmann::ordered_json settings_view(App&) {
  Settings settings = settings_snapshot();
  bool launch = false;
  if (auto& facility = launch_at_login(); facility.is_enabled) launch = facility.is_enabled().value_or(false);
  ordered_json view = ordered_json::object();
  view["shortcutsEnabled"] = settings.shortcutsEnabled;
  view["shortcuts"] = ordered_json{
      {"next", settings.shortcuts.next}, {"prev", settings.shortcuts.prev}, {"blackout", settings.shortcuts.blackout}};
  view["launchAtLogin"] = launch;
  view["localAiPorts"] = allowed_model_ports(settings.localAiPorts);
  view["version"] = version_string();
  view["platform"] = "linux";
  return view;
}

// The order decides what a failure leaves behind. A refused shortcut returns before anything has
// changed, and a failed launch change returns before the store is touched. A registrar failure
// comes last, so its sentence is returned although the new settings are already stored. A failed
// save is only logged, and memory keeps the new values.
std::variant<nlohmann::ordered_json, std::string> settings_set(App& app, const Patch& patch) {
  if (patch.shortcuts) {
    if (auto& validate = shortcut_validator()) {
      const std::pair<const char*, const std::string*> checks[] = {{"next", &patch.shortcuts->next},
                                                                   {"previous", &patch.shortcuts->prev},
                                                                   {"blackout", &patch.shortcuts->blackout}};
      // The first refusal ends the call. Its text has the form: next: “A” — needs Ctrl, Alt or
      // Cmd.
      for (const auto& [label, text] : checks) {
        if (auto reason = validate(*text)) return std::string(label) + ": \u201C" + *text + "\u201D \u2014 " + *reason;
      }
    }
  }

  if (patch.launchAtLogin) {
    auto& facility = launch_at_login();
    std::optional<std::string> failure = facility.set ? facility.set(*patch.launchAtLogin)
                                                      : std::optional<std::string>("launch at login is not available");
    if (failure) return "Couldn't change launch at login: " + *failure;
  }

  store().with([&](auto& stored) {
    // Before load_settings has run there is no path to save to, so the stored part of the patch is
    // dropped.
    if (!stored) return;
    Settings& settings = stored->settings;
    if (patch.shortcutsEnabled) settings.shortcutsEnabled = *patch.shortcutsEnabled;
    if (patch.shortcuts) settings.shortcuts = *patch.shortcuts;
    if (patch.localAiPorts) {
      std::vector<uint16_t> kept;
      for (uint16_t port : *patch.localAiPorts) {
        // Filters the ports in the order given and skips rather than fails: with no built-in port
        // among them, [0, 5000, 5000, 6000] becomes [5000, 6000]. Skipped ports don't count
        // towards the limit.
        if (port == 0 || is_built_in_model_port(port)) continue;
        if (std::find(kept.begin(), kept.end(), port) != kept.end()) continue;
        if (kept.size() >= kMaxExtraPorts) continue;
        kept.push_back(port);
      }
      settings.localAiPorts = std::move(kept);
    }
    // Saving inside the lock keeps two changes from writing the file at the same time or in the
    // wrong order.
    if (auto failure = save_settings(*stored)) log_failed_save(*failure);
  });

  // Runs after the lock is released, because a registrar such as register_rera_shortcuts reads the
  // new values through settings_snapshot, which takes the lock itself.
  if (auto& reregister = shortcut_registrar()) {
    if (auto failure = reregister(app)) return *failure;
  }
  return settings_view(app);
}

// The array form needs exactly four values, with null for those left alone: [null, null, true,
// null] changes launchAtLogin only. In the object form unknown names are ignored. Members are read
// in order and the first mismatch is returned.
std::variant<Patch, std::string> read_patch(const nlohmann::json& value) {
  const json* members[4] = {nullptr, nullptr, nullptr, nullptr};
  if (value.is_object()) {
    const char* names[] = {"shortcutsEnabled", "shortcuts", "launchAtLogin", "localAiPorts"};
    for (size_t i = 0; i < 4; ++i) {
      auto it = value.find(names[i]);
      if (it != value.end()) members[i] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() != 4) return json_invalid_length(value.size(), "struct Patch with 4 elements");
    for (size_t i = 0; i < 4; ++i) members[i] = &value[i];
  } else {
    return json_invalid_type(value, "struct Patch");
  }
  Patch patch;
  if (auto e = read_flag(members[0], patch.shortcutsEnabled)) return *e;
  if (auto e = read_shortcuts_arg(members[1], patch.shortcuts)) return *e;
  if (auto e = read_flag(members[2], patch.launchAtLogin)) return *e;
  if (auto e = read_ports_arg(members[3], patch.localAiPorts)) return *e;
  return patch;
}

void log_settings_save_failure(const std::string& failure) { log_failed_save(failure); }

}  // namespace vr

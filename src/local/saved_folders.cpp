/*
 * Keeps the user's list of folders in a JSON file and answers questions about it. Text is read
 * strictly: a SAX builder makes a JSON tree that remembers repeated keys, and the parser then
 * takes the whole list or nothing. Changes go through one load, change and save cycle under a
 * mutex, while readers load the file afresh without that lock, since a save replaces it by a
 * rename. For display, the loaded records are sorted by last use and joined with the live runtime
 * registry, which has its own lock.
 */
#include "local/saved_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "app/hooks.h"
#include "app/windows/window_services.h"
#include "local/runtimes.h"
#include "local/tools.h"
#include "util/file.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/process_value.h"
#include "util/spawn.h"
#include "util/unicode_text.h"

namespace vr {
namespace {

using json = nlohmann::json;

// Parsed keys are valid UTF-8, so no member of the file can have this name:
// it lists the keys an object repeats.
const std::string kRepeated = "\xff";

// Builds the value of a JSON text like the plain reader, but an object that
// repeats a key records that key under kRepeated (the last value is kept).
class RepeatRecordingBuilder {
 public:
  json root;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  // A number written with a fraction or exponent stays a float here, which is what lets whole_time
  // refuse it later.
  bool number_float(json::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    // The parser reports a key just after its object was opened or between that object's members,
    // so the top of the stack is the object it belongs to.
    json& object = *stack_.back();
    // The first repeat creates the list: push_back turns the null that operator[] inserts into an
    // array. For {"a":1,"a":2} the object ends as "a" = 2 with "a" listed once as repeated.
    if (object.contains(k)) object[kRepeated].push_back(k);
    slot_ = &object[k];
    return true;
  }
  // Returning false makes sax_parse report failure instead of throwing, so bad text needs no
  // exception handling in the caller.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Where the next value goes. Containers below the top one do not grow
  // while it is open, so these pointers stay valid.
  json* place() {
    if (stack_.empty()) return &root;
    json& top = *stack_.back();
    if (top.is_array()) {
      // The null is a placeholder that the caller overwrites at once. Growing this array may move
      // its earlier elements, but those are closed by now and no pointer on the stack leads to
      // them.
      top.push_back(nullptr);
      return &top.back();
    }
    // Closing a nested object leaves slot_ pointing into it, which does no harm because a key
    // comes before each value of an object and sets the slot again.
    return slot_;
  }
  bool put(json value) {
    *place() = std::move(value);
    return true;
  }
  bool open(json container) {
    json* at = place();
    *at = std::move(container);
    stack_.push_back(at);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<json*> stack_;
  json* slot_ = nullptr;
};

bool repeats(const json& object, const std::string& key) {
  auto found = object.find(kRepeated);
  return found != object.end() && std::find(found->begin(), found->end(), key) != found->end();
}

// The member named once, or nullptr.
const json* member(const json& object, const std::string& key) {
  // A repeated key counts as absent, so callers refuse the text rather than choose between two
  // values.
  if (repeats(object, key)) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Accepts 0 and 1700, refuses -1, 1700.0 and 1.7e3. An integer too large for 64 bits is parsed as
// a float and is refused as well.
std::optional<uint64_t> whole_time(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

// Both accepted shapes are reduced to the same five pointers, so the type checks below are written
// once. The order of kKeys is also the order of the array form and must stay in step with the
// indexes used below.
std::optional<Folder> read_folder(const json& value) {
  std::array<const json*, 5> fields{};
  static const std::array<std::string, 5> kKeys = {"path", "name", "trusted", "addedAt", "lastUsedAt"};
  if (value.is_object()) {
    for (size_t i = 0; i < kKeys.size(); ++i) fields[i] = member(value, kKeys[i]);
  } else if (value.is_array() && value.size() == kKeys.size()) {
    for (size_t i = 0; i < kKeys.size(); ++i) fields[i] = &value[i];
  } else {
    return std::nullopt;
  }
  // A null pointer means that a member of the object form is missing or repeated.
  for (const json* f : fields)
    if (!f) return std::nullopt;
  if (!fields[0]->is_string() || !fields[1]->is_string() || !fields[2]->is_boolean()) return std::nullopt;
  auto added = whole_time(*fields[3]);
  auto used = whole_time(*fields[4]);
  if (!added || !used) return std::nullopt;
  return Folder{fields[0]->get<std::string>(), std::string(saved_folder_name(fields[1]->get_ref<const std::string&>())),
                fields[2]->get<bool>(), *added, *used};
}

std::string local_json_path(App& app) { return path_join(app_data_dir(app), "local.json"); }

// The comparison must stay strict: with >= two equal times would each come before the other, which
// the sort does not allow.
bool by_last_use(const Folder& a, const Folder& b) { return a.last_used_at > b.last_used_at; }

std::vector<Folder> by_last_use_order(std::vector<Folder> folders) {
  std::stable_sort(folders.begin(), folders.end(), by_last_use);
  return folders;
}

}  // namespace

std::optional<std::vector<Folder>> parse_saved_folders(std::string_view text) {
  // The reader would skip a byte-order mark; the file format has none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  RepeatRecordingBuilder builder;
  // The last two arguments refuse text after the JSON value and refuse comments.
  if (!json::sax_parse(text, &builder, json::input_format_t::json, true, false)) return std::nullopt;
  const json& top = builder.root;
  const json* list = nullptr;
  if (top.is_object()) {
    list = member(top, "folders");
  } else if (top.is_array() && top.size() == 1) {
    list = &top[0];
  }
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<Folder> folders;
  for (const json& value : *list) {
    auto folder = read_folder(value);
    // One bad entry refuses the whole text; entries read before it are not returned.
    if (!folder) return std::nullopt;
    folders.push_back(std::move(*folder));
  }
  return folders;
}

std::string shown_folder_name(std::string_view name) { return one_line_text(name, 80, "\u2026"); }

std::string shown_folder_path(std::string_view path) {
  constexpr size_t kShown = 320;  // characters, the "…" of a cut one included
  constexpr size_t kLeastStart = 48;
  const std::string line = one_line_text(path);
  const std::vector<std::string_view> chars = utf8_characters(line);
  // Lengths are counted in characters, not bytes, so a path in a multi-byte script gets as much
  // room as an ASCII one.
  if (chars.size() <= kShown) return line;
  const size_t room = kShown - 1;
  // Stays 0 when the path has no "/", and the clamp below then gives the end its minimum share.
  size_t name = 0;  // the folder's own name and the "/" before it
  for (size_t i = chars.size(); i-- > 0;) {
    if (chars[i] == "/") {
      name = chars.size() - i;
      break;
    }
  }
  // With 319 characters of room, the end gets between 159 and 271. A last part of 20 gives 160 +
  // "…" + 159, one of 200 gives 119 + "…" + 200, and one of 300 is itself cut, giving 48 + "…" +
  // 271.
  const size_t end = std::clamp(name, room / 2, room - kLeastStart);
  const size_t start = room - end;
  // Turns a character index into a byte offset. It relies on the views in chars pointing into
  // line, so line must stay unchanged while they are used.
  const auto offset = [&](size_t k) { return static_cast<size_t>(chars[k].data() - line.data()); };
  return line.substr(0, offset(start)) + "\u2026" + line.substr(offset(chars.size() - end));
}

std::string_view saved_folder_name(std::string_view name) { return utf8_prefix(name, kMaxFolderNameBytes); }

std::string saved_folders_text(const std::vector<Folder>& folders) {
  // The ordered type writes members in the order given here; the plain json type would sort them
  // by key.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Folder& f : folders) {
    list.push_back(nlohmann::ordered_json{{"path", f.path},
                                          {"name", saved_folder_name(f.name)},
                                          {"trusted", f.trusted},
                                          {"addedAt", f.added_at},
                                          {"lastUsedAt", f.last_used_at}});
  }
  // With the replace handler, bytes that are not valid UTF-8 are written as U+FFFD, where the
  // default handler would throw.
  return nlohmann::ordered_json{{"folders", std::move(list)}}.dump(2, ' ', false,
                                                                   nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<Folder> load_saved_folders(App& app) {
  const std::string path = local_json_path(app);
  // The temporary file of a save cut short (the process killed between its
  // write and its rename) goes at the first read in this process, which the
  // tray makes at start. Every save reads first, so none of ours can have
  // written one yet.
  static Guarded<std::set<std::string>> cleaned;
  cleaned.with([&](std::set<std::string>& paths) {
    // insert reports true the first time a path is seen, so later loads skip the removal and
    // cannot delete the temporary file of a save in progress.
    if (paths.insert(path).second) remove_stale_temp(path);
  });
  auto text = read_file(path);
  if (!text) return {};
  return parse_saved_folders(*text).value_or(std::vector<Folder>{});
}

// Takes no lock itself. A caller that saves a list it loaded earlier must hold folders_lock across
// both steps, or a change made in between is lost.
void save_saved_folders(App& app, const std::vector<Folder>& folders) {
  if (auto failure = write_file_atomic(local_json_path(app), saved_folders_text(folders), ".tmp"))
    log_err("[deck] could not save the folder list: " + *failure);
}

std::mutex& folders_lock() {
  static std::mutex lock;
  return lock;
}

// The callback runs with the lock held and must not call this function or take folders_lock again,
// as the mutex is not recursive. If it throws, the lock is released and nothing is saved.
void change_saved_folders(App& app, const std::function<void(std::vector<Folder>&)>& change) {
  std::lock_guard lock(folders_lock());
  std::vector<Folder> folders = load_saved_folders(app);
  change(folders);
  save_saved_folders(app, folders);
}

void remember_folder(App& app, const std::string& path, const std::string& name, uint64_t at) {
  change_saved_folders(app, [&](std::vector<Folder>& folders) {
    // Erasing before adding keeps the path unique and drops the old added time too. The new entry
    // goes to the end of the file, which affects its place in sorted lists only among equal times.
    std::erase_if(folders, [&](const Folder& f) { return f.path == path; });
    folders.push_back(Folder{path, name, true, at, at});
  });
}

std::variant<Folder, std::string> require_listed_folder(App& app, std::string_view path) {
  // The comparison is exact, with no normalising: "/a/deck/" does not find a saved "/a/deck".
  for (Folder& f : load_saved_folders(app))
    if (f.path == path) return std::move(f);
  return std::string(kNotListed);
}

nlohmann::ordered_json folder_view_json(const FolderView& view) {
  // An absent text becomes an explicit null, so the keys are present in each view.
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  return nlohmann::ordered_json{{"path", view.folder.path},
                                {"name", view.folder.name},
                                {"trusted", view.folder.trusted},
                                {"addedAt", view.folder.added_at},
                                {"lastUsedAt", view.folder.last_used_at},
                                {"phase", view.phase},
                                {"url", text_or_null(view.url)},
                                {"error", text_or_null(view.error)},
                                {"missing", view.missing}};
}

std::vector<FolderView> list_folder_views(App& app) {
  std::vector<FolderView> views;
  // The folders' status is asked before the registry's lock is taken.
  for (Folder& f : by_last_use_order(load_saved_folders(app))) {
    // Must come before the next line, which moves the folder and its path away.
    const bool missing = !is_directory(f.path);
    views.push_back(FolderView{std::move(f), "idle", std::nullopt, std::nullopt, missing});
  }
  // The join starts from the saved list: a registry entry whose path is not saved adds no view,
  // and a folder without an entry keeps the "idle" defaults.
  rera_runtimes().with([&](ReraRuntimes& map) {
    for (FolderView& view : views) {
      auto found = map.find(view.folder.path);
      if (found == map.end()) continue;
      const ReraRuntime& rt = found->second;
      view.phase = std::string(phase_text(rt.phase));
      if (rt.phase == FolderPhase::Running && rt.port)
        view.url = "http://127.0.0.1:" + std::to_string(*rt.port) + "/";
      view.error = rt.message;
    }
  });
  return views;
}

// A view that does not fit is skipped, but later, smaller ones may still go in. With max_bytes 20
// and views of 10, 8 and 7 bytes, the first makes the text 11 long, the second would need 21 and
// is left out, and the third fits exactly.
std::string folder_list_text(const std::vector<FolderView>& views, size_t max_bytes) {
  std::string text = "[";
  for (const FolderView& view : views) {
    const std::string one = folder_view_json(view).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // The separator before it and the closing bracket after it.
    if (text.size() + 1 + one.size() + 1 > max_bytes) continue;
    if (text.size() > 1) text += ',';
    text += one;
  }
  text += ']';
  return text;
}

std::vector<Folder> recent_folders(App& app) {
  std::vector<Folder> folders = by_last_use_order(load_saved_folders(app));
  // The cut follows the sort, so the oldest entries are the ones dropped.
  if (folders.size() > 5) folders.resize(5);
  return folders;
}

// The order matters: the stop needs the runtime entry for the port and process, so that entry is
// removed after it. The tray comes last, when the saved list no longer holds the folder.
void local_forget(App& app, const std::string& path) {
  stop_local_rera(app, path);
  change_saved_folders(app, [&](std::vector<Folder>& folders) {
    std::erase_if(folders, [&](const Folder& f) { return f.path == path; });
  });
  forget_rera_runtime(path);
  if (const auto& rebuild = app_hooks().request_tray_rebuild) rebuild(app);
}

std::optional<std::string> local_reveal(App& app, std::string_view path) {
  auto listed = require_listed_folder(app, path);
  if (auto* refusal = std::get_if<std::string>(&listed)) return std::move(*refusal);
  const std::string& folder = std::get<Folder>(listed).path;
  // The opener runs what it is given: a path that now names a file is
  // refused. One that is gone is handed over all the same.
  struct stat st;
  // stat follows symbolic links, so a link to a folder passes and a link to a file is refused.
  if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::string(kFolderGone);
  if (auto error = start_detached("xdg-open", {folder})) return os_error_text(*error);
  return std::nullopt;
}

}  // namespace vr

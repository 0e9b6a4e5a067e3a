/*
 * Brings deck folders into the saved list, by scaffolding a new one or by taking an existing one.
 * Both ways take the shared chooser flag, let the user pick a folder, resolve it to a canonical
 * path and use the lossy UTF-8 form of the deck's path as its key. Creating runs the scaffolder
 * and saves the folder only once package.json exists; opening checks package.json, asks for trust
 * unless the saved entry has it, and rewrites the entry. Both answer the view read back from the
 * list.
 */
#include "local/create_open.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "app/hooks.h"
#include "app/windows/window_services.h"
#include "local/job.h"
#include "local/runtime_detect.h"
#include "local/runtimes.h"
#include "local/tool_commands.h"
#include "local/tools.h"
#include "util/ascii.h"
#include "util/file.h"
#include "util/json_file.h"
#include "util/paths.h"
#include "util/url_encoding.h"

namespace vr {
namespace {

using url_internal::utf8_lossy;

// Found under either dependency list, this name marks a folder as a deck.
constexpr std::string_view kEngine = "@vessa/rera";

// Clears the flag when the scope ends, on every way out.
class PickerFlag {
 public:
  // The exchange sets the flag and tells its old value in one step, so of two commands racing here
  // one finds false and takes it, and the other learns that it is busy.
  PickerFlag() : taken_(!folder_picker_open().exchange(true)) {}
  ~PickerFlag() { release(); }
  PickerFlag(const PickerFlag&) = delete;
  PickerFlag& operator=(const PickerFlag&) = delete;
  bool taken() const { return taken_; }
  // A holder that found the flag already set has taken_ false and must not clear it, or it would
  // free the chooser of another command. A second call does nothing.
  void release() {
    if (std::exchange(taken_, false)) folder_picker_open().store(false);
  }

 private:
  bool taken_;
};

// The folder the user chose, nothing, or the failed job's sentence.
std::variant<std::optional<std::string>, std::string> pick_folder_dialog(App& app, const std::string& title) {
  return run_job("The folder chooser", [&] { return app.dialogs().pick_folder(title); });
}

// Whether an existing path can take a new deck: an empty folder can.
bool is_empty_folder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  // A path that cannot be listed, such as a regular file, counts as not empty, so create_rera
  // refuses it as a target.
  if (!dir) return false;
  bool empty = true;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // These two entries stand in an empty folder too. Hidden files are not skipped: a lone ".git"
    // makes the folder count as filled.
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// Takes the list by value so that the match can be moved out of it. The path must equal the stored
// key byte for byte.
std::optional<FolderView> take_folder_by_path(std::vector<FolderView> views, std::string_view path) {
  for (FolderView& view : views)
    if (view.folder.path == path) return std::move(view);
  return std::nullopt;
}

// The chosen folder's canonical path, or the system's text for the failure
// in `error`.
std::optional<std::string> resolve_folder(const std::string& path, std::string& error) {
  int code = 0;
  auto resolved = canonical_path(path, &code);
  if (!resolved) error = os_error_text(code);
  return resolved;
}

}  // namespace

bool is_rera_name(std::string_view name) { return is_name_run(name, 64); }

std::optional<std::string> check_rera_folder(const std::string& folder) {
  auto package = read_json_file(path_join(folder, "package.json"));
  if (!package) return "This folder has no package.json \u2014 choose the folder your rera.mdx is in.";
  if (package->is_object()) {
    // The type tests come first because the file may hold any JSON: with "dependencies": [] the
    // list is passed over, and devDependencies or the dev script can still accept the folder.
    for (const char* list : {"dependencies", "devDependencies"}) {
      auto found = package->find(list);
      if (found != package->end() && found->is_object() && found->contains(kEngine)) return std::nullopt;
    }
    // The pointer walks both levels at once, and a missing "scripts" simply gives false. Without
    // the engine, {"scripts":{"dev":"serve"}} is accepted, while a "dev" that is a number is not.
    const nlohmann::json::json_pointer dev("/scripts/dev");
    if (package->contains(dev) && package->at(dev).is_string()) return std::nullopt;
  }
  return "This folder doesn't look like a Vessa deck (no @vessa/rera dependency and no dev script).";
}

std::string read_package_name(const std::string& folder) {
  auto package = read_json_file(path_join(folder, "package.json"));
  if (package && package->is_object()) {
    auto name = package->find("name");
    if (name != package->end() && name->is_string()) {
      const std::string& text = name->get_ref<const std::string&>();
      // A deck that still has the starter's name would look like any other fresh one, so the
      // folder decides: in /home/u/talk it is called "talk".
      if (!text.empty() && text != kStarterName) return text;
    }
  }
  if (auto last = path_file_name(folder)) return utf8_lossy(*last);
  return "rera";
}

MessageDialog trust_question(const std::string& folder) {
  // The path holds the folder's own name too: it is shown on one line like
  // the package's name, and a very long one is cut in its middle.
  std::string text = "Presenting \u201c" + shown_folder_name(read_package_name(folder)) +
                     "\u201d runs it on this computer: Vessa Rera installs its packages and starts its dev server, "
                     "and either can run any code the folder contains.\n\n"
                     "Only open decks you made yourself or trust.\n\n" +
                     shown_folder_path(utf8_lossy(folder));
  // The safe answer is the default: a Return or space typed into the
  // question (or into another window just as it shows) does not open it.
  return MessageDialog{"Open this deck folder?", std::move(text), MessageKind::Warning, {"Open", "Cancel"}, 1};
}

bool confirm_trust_folder(App& app, const std::string& folder) { return app.dialogs().ask(trust_question(folder)); }

std::atomic<bool>& folder_picker_open() {
  // Made on first use and shared by both commands; C++ guarantees a single initialization even
  // when two threads arrive together.
  static std::atomic<bool> open{false};
  return open;
}

std::variant<FolderView, std::string> create_rera(App& app, const std::string& name) {
  // The name becomes a path component and a scaffolder argument, so it is checked before either
  // use: no slash or dot can lead elsewhere, and no leading dash can pass for an option.
  if (!is_rera_name(name)) return std::string("Use lowercase letters, digits and dashes for the deck's folder name.");
  // Looked for before the chooser opens, so that a user without a runtime is not made to pick a
  // folder first.
  auto choice = detect_runtime(app, std::nullopt);
  if (!choice) return std::string(kNoRuntime);

  std::optional<std::string> chosen;
  {
    // The flag covers just the dialog and ends with this block: the scaffolder may run long, and
    // another folder can be chosen meanwhile.
    PickerFlag flag;
    if (!flag.taken()) return std::string(kChooserBusy);
    auto picked = pick_folder_dialog(app, "Where should the new deck go?");
    if (auto* failure = std::get_if<std::string>(&picked)) return std::move(*failure);
    chosen = std::move(std::get<0>(picked));
  }
  if (!chosen) return std::string("Cancelled.");

  std::string error;
  // The parent is resolved and not the target, because the target need not exist yet.
  auto parent = resolve_folder(*chosen, error);
  if (!parent) return error;
  const std::string& parent_path = *parent;
  const std::string target = path_join(parent_path, name);
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && !is_empty_folder(target))
    return utf8_lossy(target) + " already exists and isn't empty.";

  const std::string key = utf8_lossy(target);
  // The folder is not saved yet, but status and log are already kept under its key, so that
  // progress and failure have a place from the start.
  reset_rera_runtime(key);
  set_rera_status(app, key, FolderPhase::Creating);
  append_rera_log(key, "Creating " + key + " \u2026");

  const ToolCommand scaffold = scaffold_command(*choice, name);
  auto ran = run_job("The scaffolder", [&] { return run_tool_to_end(key, scaffold, parent_path); });
  // Joins two kinds of failure: index 1 is an exception that run_job caught, index 0 holds the
  // tool's own failure or nothing.
  std::optional<std::string> failure =
      ran.index() == 1 ? std::optional<std::string>(std::get<1>(ran)) : std::get<0>(ran);
  if (!failure && !is_regular_file(path_join(target, "package.json")))
    failure = "The scaffolder finished but left no package.json.";
  if (failure) {
    set_rera_status(app, key, FolderPhase::Error, *failure);
    return std::move(*failure);
  }

  // Reached only with package.json in place, so a failed scaffold adds no entry. The typed name is
  // passed on, since package.json may still hold the starter's.
  remember_folder(app, key, name, now_millis());
  set_rera_status(app, key, FolderPhase::Idle);
  append_rera_log(key, "\u2713 Created. Press Present to install its packages and start it.");
  if (auto view = take_folder_by_path(list_folder_views(app), key)) return std::move(*view);
  return std::string("The new deck vanished from the list.");
}

std::variant<std::optional<FolderView>, std::string> open_rera_folder(App& app) {
  using Answer = std::variant<std::optional<FolderView>, std::string>;
  // Held to the end: a second open waits for neither the chooser nor the
  // trust question of this one.
  PickerFlag flag;
  if (!flag.taken()) return std::string(kChooserBusy);
  auto picked = pick_folder_dialog(app, "Open a deck folder");
  if (auto* failure = std::get_if<std::string>(&picked)) return std::move(*failure);
  const std::optional<std::string>& chosen = std::get<0>(picked);
  // A closed chooser is no failure here: it answers an empty optional, where create_rera answers
  // "Cancelled."
  if (!chosen) return Answer(std::nullopt);

  std::string error;
  auto resolved = resolve_folder(*chosen, error);
  if (!resolved) return error;
  const std::string& folder = *resolved;
  // Comes before the trust question, so the user is not asked about a folder that is no deck.
  if (auto refusal = check_rera_folder(folder)) return std::move(*refusal);
  const std::string key = utf8_lossy(folder);

  std::optional<Folder> known;
  for (Folder& f : load_saved_folders(app)) {
    if (f.path == key) {
      known = std::move(f);
      break;
    }
  }
  // A saved but untrusted entry is asked about again. Declining returns before the list is
  // touched.
  if (!known || !known->trusted) {
    auto answer = run_job("The trust question", [&] { return confirm_trust_folder(app, folder); });
    if (auto* failure = std::get_if<std::string>(&answer)) return std::move(*failure);
    if (!std::get<bool>(answer)) return Answer(std::nullopt);
  }

  const uint64_t now = now_millis();
  const std::string name = read_package_name(folder);
  // Dropping the old entry and appending a new one keeps one per path and refreshes the name.
  // Trust is true because the entry had it or the user has just given it. A folder added at 1000
  // and opened again at 5000 keeps 1000 as added_at.
  change_saved_folders(app, [&](std::vector<Folder>& folders) {
    std::erase_if(folders, [&](const Folder& f) { return f.path == key; });
    folders.push_back(Folder{key, name, true, known ? known->added_at : now, now});
  });
  // Runs after the list has changed, so that the rebuilt tray can show the new entry; an unset
  // hook is passed over.
  if (const auto& rebuild = app_hooks().request_tray_rebuild) rebuild(app);
  return Answer(take_folder_by_path(list_folder_views(app), key));
}

}  // namespace vr

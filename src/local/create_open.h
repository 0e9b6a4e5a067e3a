#pragma once
// Deck folders enter the list in two ways: local_create scaffolds a new deck
// into a folder the user picks, local_open adds an existing deck folder the
// user picks (after asking whether its code may run). One folder chooser at
// a time across both.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/platform.h"
#include "local/saved_folders.h"

namespace vr {

// A package name that names no deck: the scaffolder's own.
inline constexpr std::string_view kStarterName = "vessa-deck-starter";
inline constexpr std::string_view kChooserBusy = "A folder is already being chosen.";

// 1 to 64 of "a"-"z", "0"-"9" and "-", not starting with "-".
bool is_rera_name(std::string_view name);

// Success, or why the folder is no deck: its package.json must be JSON and
// name "@vessa/rera" among its dependencies or devDependencies, or have a
// "dev" script.
std::optional<std::string> check_rera_folder(const std::string& folder);
// The package's name, else the folder's last component, else "rera".
std::string read_package_name(const std::string& folder);

// The trust question: whether the folder's code may run. True only when the
// user chose "Open". Waits for the user: never on the main thread.
MessageDialog trust_question(const std::string& folder);
bool confirm_trust_folder(App& app, const std::string& folder);

// Set while a folder chooser (or an open, to its end) is under way.
std::atomic<bool>& folder_picker_open();

// The bodies of local_create and local_open; the refusal's sentence.
std::variant<FolderView, std::string> create_rera(App& app, const std::string& name);
// nullopt: nothing chosen, or the trust question declined.
std::variant<std::optional<FolderView>, std::string> open_rera_folder(App& app);

}  // namespace vr

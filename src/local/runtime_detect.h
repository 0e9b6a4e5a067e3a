#pragma once
// Which runtime runs deck folders: Bun, or Node.js with npm. Every call
// searches the file system and reads the environment again (nothing is
// cached), keeps no state and takes no lock.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform.h"

namespace vr {

// The Bun release the application installs itself and reports.
inline constexpr std::string_view BUN_VERSION = "1.4.3";

// The refusal when neither runtime is found; pages offer the Bun install on
// its prefix.
inline constexpr std::string_view kNoRuntime =
    "NO_RUNTIME: Vessa Rera needs Bun or Node.js to run a deck folder, and found neither.";

enum class RuntimeKind { Bun, Node };

struct RuntimeChoice {
  std::string program;             // the bun or node found, a search folder joined with its name
  std::vector<std::string> dirs;   // put first on a tool's PATH: program's folder (then node's, for Bun)
  std::optional<std::string> npm;  // Node only
  RuntimeKind kind = RuntimeKind::Bun;
  bool managed = false;  // Bun inside the managed Bun folder
};

// What runtime_status answers.
struct RuntimeStatus {
  std::optional<std::string> kind;  // "bun" or "node"
  std::optional<std::string> path;
  bool managed = false;
  std::string bun_version{BUN_VERSION};
  bool can_install = true;
};

// What the search reads of the process, so tests can set it.
struct RuntimeSearchEnv {
  std::optional<std::string> path;  // PATH
  std::optional<std::string> home;  // HOME
  std::optional<std::string> user;  // USER, when it is valid UTF-8
  std::string managed_bun_dir;
  // Put in front of the fixed system folders ("/usr/local/bin", …); empty
  // on a real run.
  std::string system_root;
};

// The process's environment and the managed Bun folder (this makes the
// application data folder when it is missing).
RuntimeSearchEnv runtime_search_env(App& app);

// The folders searched, in order: PATH, the usual install places of Bun and
// of the Node.js version managers, nvm's versions newest first, the managed
// Bun folder; each once, at its first place. Empty and relative folders and
// folders whose name holds ":" are left out: a tool's PATH cannot reach
// them (see tool_commands.h).
std::vector<std::string> runtime_search_list(const RuntimeSearchEnv& env);

// The choice over a search list. With a deck folder holding a regular
// "package-lock.json", Node.js with npm wins when both are found; otherwise
// Bun is preferred.
std::optional<RuntimeChoice> choose_runtime(const std::vector<std::string>& search_list,
                                            const std::optional<std::string>& deck_folder,
                                            std::string_view managed_bun_dir);

std::optional<RuntimeChoice> detect_runtime(App& app, const std::optional<std::string>& deck_folder);

// Whether a folder can stand on a tool's PATH: absolute (an empty or
// relative one would search the tool's working folder), and without ":",
// which PATH cannot write.
bool is_tool_path_folder(std::string_view dir);

// The list without repeats (same components), first occurrence kept.
std::vector<std::string> dedupe_dirs(const std::vector<std::string>& dirs);

// The first folder/name that is a regular file (links followed).
std::optional<std::string> find_executable(const std::vector<std::string>& dirs, std::string_view name);

// The "bin" folders of nvm's Node.js versions under `home`, newest first.
std::vector<std::string> nvm_bin_dirs(std::string_view home);

RuntimeChoice node_record(const std::string& node, const std::string& npm);

// The application data folder joined with "runtime" and "bun-v" BUN_VERSION.
std::string managed_bun_dir(App& app);

RuntimeStatus runtime_status_of(const std::optional<RuntimeChoice>& choice);
RuntimeStatus current_runtime_status(App& app);
// {"kind","path","managed","bunVersion","canInstall"}, in that order.
nlohmann::ordered_json runtime_status_to_json(const RuntimeStatus& status);

}  // namespace vr

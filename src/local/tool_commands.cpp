/*
 * Turns a runtime choice into complete command lines for installing packages, creating a deck and
 * running its dev server. Each public builder picks a program and arguments, then hands them to
 * tool_command, which adds the search path. Commands go through npm or npx when the choice is Node
 * with npm, and otherwise through the runtime's own program. The dev server is the exception: it
 * first looks in the deck's installed packages for an entry point that the runtime can run
 * directly.
 */
#include "local/tool_commands.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "util/file.h"
#include "util/json_file.h"
#include "util/paths.h"
#include "util/url_encoding.h"

namespace vr {
namespace {

constexpr const char* kSystemDirs[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

// True also guarantees that choice.npm holds a value, which the callers dereference without
// checking again.
bool node_with_npm(const RuntimeChoice& choice) { return choice.kind == RuntimeKind::Node && choice.npm; }

// The canonical path of the engine's entry point, when its package declares
// one that lies inside the package.
std::optional<std::string> engine_entry(const std::string& deck_folder) {
  const std::string package = path_join(path_join(path_join(deck_folder, "node_modules"), "@vessa"), "rera");
  auto manifest = read_json_file(path_join(package, "package.json"));
  if (!manifest || !manifest->is_object() || !manifest->contains("bin")) return std::nullopt;
  const nlohmann::json& bin = (*manifest)["bin"];
  const nlohmann::json* entry = nullptr;
  // npm allows "bin" to be a single path or an object from command names to paths. In the object
  // form the key is tested first, because operator[] on a const object requires it to exist.
  if (bin.is_string()) {
    entry = &bin;
  } else if (bin.is_object() && bin.contains(kEngineBinKey) && bin[std::string(kEngineBinKey)].is_string()) {
    entry = &bin[std::string(kEngineBinKey)];
  }
  if (!entry) return std::nullopt;
  // Both sides are resolved before they are compared, so neither ".." nor a symbolic link can make
  // an outside file look like part of the package. An entry of "../../other.js" is refused, and
  // dev_command then tries the dev script.
  auto entry_path = canonical_path(path_join(package, entry->get<std::string>()));
  auto package_path = canonical_path(package);
  if (!entry_path || !package_path || !path_starts_with(*entry_path, *package_path)) return std::nullopt;
  return entry_path;
}

bool has_dev_script(const std::string& deck_folder) {
  auto manifest = read_json_file(path_join(deck_folder, "package.json"));
  if (!manifest || !manifest->is_object()) return false;
  auto scripts = manifest->find("scripts");
  // Presence of the key is enough; its value is not examined.
  return scripts != manifest->end() && scripts->is_object() && scripts->contains("dev");
}

}  // namespace

std::string tool_path(const std::vector<std::string>& dirs, const std::optional<std::string>& app_path) {
  std::vector<std::string> folders(dirs);
  if (app_path) {
    for (auto& piece : split_search_path(*app_path)) folders.push_back(std::move(piece));
  }
  // Added last, so a tool of the same name in the chosen folders or in our own PATH is found
  // first.
  for (const char* dir : kSystemDirs) folders.emplace_back(dir);

  std::string path;
  for (const auto& dir : dedupe_dirs(folders)) {
    if (!is_tool_path_folder(dir)) continue;
    if (!path.empty()) path += ':';
    path += dir;
  }
  return url_internal::utf8_lossy(path);
}

ToolCommand tool_command(const std::vector<std::string>& dirs, std::string program, std::vector<std::string> args,
                         std::optional<uint16_t> port) {
  const char* app_path = std::getenv("PATH");
  // getenv gives null for an unset variable, and building a string from null is undefined, hence
  // the test.
  return ToolCommand{std::move(program), std::move(args),
                     tool_path(dirs, app_path ? std::optional<std::string>(app_path) : std::nullopt), port};
}

ToolCommand install_command(const RuntimeChoice& choice) {
  if (node_with_npm(choice)) return tool_command(choice.dirs, *choice.npm, {"install", "--no-audit", "--no-fund"});
  return tool_command(choice.dirs, choice.program, {"install"});
}

ToolCommand scaffold_command(const RuntimeChoice& choice, const std::string& name) {
  if (node_with_npm(choice)) {
    // npx is taken from the folder that holds npm, so both belong to one installation:
    // "/opt/n/bin/npm" gives "/opt/n/bin/npx".
    std::string npx = path_join(path_parent(*choice.npm).value_or(std::string()), "npx");
    // "--yes" stops npx from asking before it downloads the package.
    return tool_command(choice.dirs, std::move(npx), {"--yes", std::string(kScaffolderPackage), name});
  }
  return tool_command(choice.dirs, choice.program, {"x", std::string(kScaffolderPackage), name});
}

std::variant<ToolCommand, std::string> dev_command(const RuntimeChoice& choice, const std::string& deck_folder,
                                                   uint16_t port) {
  const std::string port_text = std::to_string(port);
  const std::string host(kDevHost);
  if (auto entry = engine_entry(deck_folder)) {
    // The port travels twice, as an argument and as the command's port field, and the two must
    // agree.
    return tool_command(choice.dirs, choice.program,
                        {url_internal::utf8_lossy(*entry), "dev", "--port", port_text, "--host", host, "--strictPort"},
                        port);
  }
  // Checked after the entry point, so a deck with a usable engine needs no dev script.
  if (!has_dev_script(deck_folder)) return std::string(kNoDevScript);
  if (node_with_npm(choice)) {
    // npm would take the options after the script name as its own; "--" makes it pass them on to
    // the script.
    return tool_command(choice.dirs, *choice.npm,
                        {"run", "dev", "--", "--port", port_text, "--host", host, "--strictPort"}, port);
  }
  return tool_command(choice.dirs, choice.program, {"run", "dev", "--port", port_text, "--host", host, "--strictPort"},
                      port);
}

}  // namespace vr

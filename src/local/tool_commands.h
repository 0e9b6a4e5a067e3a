#pragma once
// The command lines of a deck folder's three tools (scaffolder, package
// install, dev server) for a runtime choice. Nothing here starts anything.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local/runtime_detect.h"

namespace vr {

struct ToolCommand {
  std::string program;            // used as it is
  std::vector<std::string> args;  // after the program
  std::string path;               // PATH for the tool: folders joined by ":"
  std::optional<uint16_t> port;   // given to the tool as PORT
};

inline constexpr std::string_view kEnginePackage = "@vessa/rera";
inline constexpr std::string_view kEngineBinKey = "vessa-deck";
inline constexpr std::string_view kScaffolderPackage = "@vessa/create-deck@latest";
inline constexpr std::string_view kDevHost = "127.0.0.1";
inline constexpr std::string_view kNoDevScript = "This deck has no dev script to run.";

// PATH for a tool: `dirs`, then the pieces of our own PATH (`app_path`, none
// when unset), then /usr/bin, /bin, /usr/sbin, /sbin; each folder once, at
// its first place. Empty and relative folders are left out (they would put
// the tool's working folder on its search path), and so is any folder whose
// name holds ":", which PATH cannot write.
std::string tool_path(const std::vector<std::string>& dirs, const std::optional<std::string>& app_path);

// The common builder, with our PATH.
ToolCommand tool_command(const std::vector<std::string>& dirs, std::string program, std::vector<std::string> args,
                         std::optional<uint16_t> port = std::nullopt);

ToolCommand install_command(const RuntimeChoice& choice);
// Runs in the parent folder and makes the folder `name`.
ToolCommand scaffold_command(const RuntimeChoice& choice, const std::string& name);
// The engine's own entry point when the installed package declares one
// inside itself, else the deck's "dev" script; else kNoDevScript.
std::variant<ToolCommand, std::string> dev_command(const RuntimeChoice& choice, const std::string& deck_folder,
                                                   uint16_t port);

}  // namespace vr

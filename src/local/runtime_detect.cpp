/*
 * Finds the program that will run a deck folder by probing the file system. The environment is
 * gathered first, then spread into an ordered list of folders, and the choice is made by looking
 * for bun, node and npm along that list. The order therefore decides which of several installs
 * wins. The list builder and the chooser take plain values and need no App; detect_runtime joins
 * them, and the status functions turn the result into what a page is told.
 */
#include "local/runtime_detect.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include "app/windows/window_services.h"
#include "util/file.h"
#include "util/paths.h"
#include "util/url_encoding.h"

namespace vr {
namespace {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// "18.19.0" → {18, 19, 0}; nullopt for anything but dot-separated numbers.
std::optional<std::vector<uint64_t>> version_numbers(std::string_view name) {
  while (!name.empty() && name.front() == 'v') name.remove_prefix(1);
  std::vector<uint64_t> out;
  size_t start = 0;
  while (true) {
    size_t end = name.find('.', start);
    std::string_view piece = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // One leading "+" is accepted in each piece: "+5" reads as 5, while a lone "+" becomes empty
    // and is refused below.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    // Refuses an empty name, a trailing dot ("18.") and a doubled one ("18..0").
    if (piece.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, as unsigned overflow would wrap silently. With value
      // 1844674407370955161, digit 5 still fits (the bound is that same number), but digit 6
      // lowers the bound to 1844674407370955160 and the name is refused.
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    out.push_back(value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string folder_of(const std::string& program) { return path_parent(program).value_or(std::string()); }

}  // namespace

bool is_tool_path_folder(std::string_view dir) {
  return !dir.empty() && dir.front() == '/' && dir.find(':') == std::string_view::npos;
}

std::vector<std::string> dedupe_dirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  std::vector<PathComponents> seen;
  for (const auto& dir : dirs) {
    // Compares components rather than text, but the first spelling is what goes out. The linear
    // search keeps the order, which is the search priority.
    PathComponents key = path_components(dir);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(dir);
  }
  return out;
}

std::optional<std::string> find_executable(const std::vector<std::string>& dirs, std::string_view name) {
  for (const auto& dir : dirs) {
    std::string candidate = path_join(dir, name);
    if (is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> nvm_bin_dirs(std::string_view home) {
  const std::string listed = path_join(home, ".nvm/versions/node");
  struct Version {
    std::vector<uint64_t> numbers;
    std::string bin;
  };
  std::vector<Version> versions;
  std::error_code ec;
  // The error-code form does not throw on a missing or unreadable folder; having no nvm simply
  // gives no folders.
  std::filesystem::directory_iterator it(listed, ec);
  if (ec) return {};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A read error midway ends the walk and keeps the versions found so far.
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Entries whose names are not versions are skipped, not treated as a failure.
    auto numbers = version_numbers(url_internal::utf8_lossy(name));
    if (!numbers) continue;
    versions.push_back(Version{std::move(*numbers), path_join(path_join(listed, name), "bin")});
  }
  // Compares number by number, not as text: v20.10.0 comes before v20.9.0 because 10 > 9, although
  // "9" sorts after "1". When one version is a prefix of another, the longer counts as newer.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const Version& a, const Version& b) { return b.numbers < a.numbers; });
  std::vector<std::string> out;
  for (auto& v : versions) out.push_back(std::move(v.bin));
  return out;
}

std::vector<std::string> runtime_search_list(const RuntimeSearchEnv& env) {
  std::vector<std::string> list;
  if (env.path) list = split_search_path(*env.path);
  // Without HOME these places are skipped; joining them to nothing would give relative folders.
  auto home = [&](std::string_view rest) {
    if (env.home) list.push_back(path_join(*env.home, rest));
  };
  auto system = [&](std::string_view dir) { list.push_back(env.system_root + std::string(dir)); };
  home(".bun/bin");
  system("/opt/homebrew/bin");
  system("/usr/local/bin");
  home(".volta/bin");
  home(".local/share/fnm/aliases/default/bin");
  home("Library/Application Support/fnm/aliases/default/bin");
  home(".fnm/aliases/default/bin");
  home(".asdf/shims");
  home(".local/share/mise/shims");
  home(".nix-profile/bin");
  system("/run/current-system/sw/bin");
  system("/nix/var/nix/profiles/default/bin");
  if (env.user) system("/etc/profiles/per-user/" + *env.user + "/bin");
  home(".local/bin");
  system("/usr/bin");
  if (env.home) {
    for (auto& dir : nvm_bin_dirs(*env.home)) list.push_back(std::move(dir));
  }
  list.push_back(env.managed_bun_dir);

  std::vector<std::string> reachable;
  // Repeats go first, then folders that PATH cannot carry. A folder of the user's PATH that also
  // stands among the fixed places keeps its earlier PATH position.
  for (auto& dir : dedupe_dirs(list)) {
    if (is_tool_path_folder(dir)) reachable.push_back(std::move(dir));
  }
  return reachable;
}

RuntimeChoice node_record(const std::string& node, const std::string& npm) {
  return RuntimeChoice{node, {folder_of(node)}, npm, RuntimeKind::Node, false};
}

std::optional<RuntimeChoice> choose_runtime(const std::vector<std::string>& search_list,
                                            const std::optional<std::string>& deck_folder,
                                            std::string_view managed_bun_dir) {
  const auto bun = find_executable(search_list, "bun");
  const auto node = find_executable(search_list, "node");
  std::optional<std::string> npm;
  if (node) {
    // Looks beside the node found first, so that npm comes from the same install where possible;
    // only then is the whole list searched.
    npm = find_executable({folder_of(*node)}, "npm");
    if (!npm) npm = find_executable(search_list, "npm");
  }
  // The lock file tips the choice to Node.js only when npm is there too. A folder with
  // package-lock.json on a machine with bun and node but no npm still gets Bun.
  if (deck_folder && node && npm && is_regular_file(path_join(*deck_folder, "package-lock.json")))
    return node_record(*node, *npm);
  if (bun) {
    RuntimeChoice choice{*bun, {folder_of(*bun)}, std::nullopt, RuntimeKind::Bun, false};
    // Node's folder comes second, so a tool that calls node can find it while names in Bun's
    // folder win.
    if (node) choice.dirs.push_back(folder_of(*node));
    choice.managed = path_starts_with(*bun, managed_bun_dir);
    return choice;
  }
  // Reached only without bun. Node without npm is not enough and counts as no runtime.
  if (node && npm) return node_record(*node, *npm);
  return std::nullopt;
}

std::string managed_bun_dir(App& app) {
  return path_join(path_join(app_data_dir(app), "runtime"), "bun-v" + std::string(BUN_VERSION));
}

RuntimeSearchEnv runtime_search_env(App& app) {
  RuntimeSearchEnv env;
  env.managed_bun_dir = managed_bun_dir(app);
  env.path = env_var("PATH");
  env.home = env_var("HOME");
  env.user = env_var("USER");
  // A USER that is not UTF-8 is treated as unset, which leaves out just the per-user profile
  // folder.
  if (env.user && !url_internal::is_valid_utf8(*env.user)) env.user.reset();
  return env;
}

std::optional<RuntimeChoice> detect_runtime(App& app, const std::optional<std::string>& deck_folder) {
  RuntimeSearchEnv env = runtime_search_env(app);
  // The same managed folder both ends the search list and decides the managed flag, so the two
  // cannot disagree within one call.
  return choose_runtime(runtime_search_list(env), deck_folder, env.managed_bun_dir);
}

RuntimeStatus runtime_status_of(const std::optional<RuntimeChoice>& choice) {
  RuntimeStatus status;
  // No runtime keeps the defaults: kind and path empty, managed false, with the Bun version and
  // can_install still filled in.
  if (!choice) return status;
  status.kind = choice->kind == RuntimeKind::Bun ? "bun" : "node";
  // The JSON library's default dump throws on ill-formed UTF-8, and a Linux path may hold any
  // bytes. The result is for showing, not for opening the file.
  status.path = url_internal::utf8_lossy(choice->program);
  status.managed = choice->managed;
  return status;
}

RuntimeStatus current_runtime_status(App& app) { return runtime_status_of(detect_runtime(app, std::nullopt)); }

nlohmann::ordered_json runtime_status_to_json(const RuntimeStatus& status) {
  nlohmann::ordered_json out;
  // Absent values are written as null, so the key is present either way.
  out["kind"] = status.kind ? nlohmann::ordered_json(*status.kind) : nlohmann::ordered_json(nullptr);
  out["path"] = status.path ? nlohmann::ordered_json(*status.path) : nlohmann::ordered_json(nullptr);
  out["managed"] = status.managed;
  out["bunVersion"] = status.bun_version;
  out["canInstall"] = status.can_install;
  return out;
}

}  // namespace vr

#pragma once
// Paths as texts of components separated by "/", compared the way a path
// library compares them: repeated "/", a trailing "/" and "." components
// (other than a leading one) do not count; ".." stays, links are not
// resolved, and a relative path never equals an absolute one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vr {

// `base` and `rest` with one "/" between them; an absolute `rest` replaces
// `base`, and an empty `base` gives `rest`.
std::string path_join(std::string_view base, std::string_view rest);

struct PathComponents {
  bool absolute = false;
  std::vector<std::string_view> parts;  // a leading "." is kept, later ones dropped
  bool operator==(const PathComponents&) const = default;
};
PathComponents path_components(std::string_view path);

bool same_path(std::string_view a, std::string_view b);
// True when the components of `prefix` are the first components of `path`
// (a path starts with itself).
bool path_starts_with(std::string_view path, std::string_view prefix);

// The pieces of a search path such as PATH, split at every ":", empty
// pieces included.
std::vector<std::string> split_search_path(std::string_view value);

// The last component, unless the path ends in ".." or has none.
std::optional<std::string_view> path_file_name(std::string_view path);
// The path without its last component and the "/" before it; "" for a bare
// name, nullopt for "/" and "".
std::optional<std::string> path_parent(std::string_view path);

}  // namespace vr

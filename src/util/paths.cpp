/*
 * Handles paths purely as text, without asking the file system. path_components does the splitting
 * for comparison, prefix test and file name, so these agree on what counts as a component. Its
 * parts are views into the given path, which must outlive them. path_join and path_parent work on
 * the raw text and leave inner "." components in place.
 */
#include "util/paths.h"

namespace vr {

std::string path_join(std::string_view base, std::string_view rest) {
  if (!rest.empty() && rest.front() == '/') return std::string(rest);
  if (base.empty()) return std::string(rest);
  std::string out(base);
  // A base of "/" gets no second slash; an empty `rest` leaves "a" as "a/".
  if (out.back() != '/') out += '/';
  out += rest;
  return out;
}

PathComponents path_components(std::string_view path) {
  PathComponents out;
  out.absolute = !path.empty() && path.front() == '/';
  size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // "./a" keeps its dot and gives {".", "a"}, while "a/./b" gives {"a", "b"}.
    const bool leading_dot = first && !out.absolute && part == ".";
    if (!part.empty() && (part != "." || leading_dot)) out.parts.push_back(part);
    first = false;
    start = end + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

// Whole components are compared, so "/ab" does not start with "/a", though "/a/b" does.
bool path_starts_with(std::string_view path, std::string_view prefix) {
  PathComponents p = path_components(path);
  PathComponents q = path_components(prefix);
  if (p.absolute != q.absolute || q.parts.size() > p.parts.size()) return false;
  for (size_t i = 0; i < q.parts.size(); ++i) {
    if (p.parts[i] != q.parts[i]) return false;
  }
  return true;
}

// An empty value gives one empty piece, not an empty list.
std::vector<std::string> split_search_path(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = value.find(':', start);
    out.emplace_back(value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  PathComponents c = path_components(path);
  if (c.parts.empty() || c.parts.back() == ".." || c.parts.back() == ".") return std::nullopt;
  return c.parts.back();
}

// "/a//b/" loses its trailing slash, then "b", then the doubled slash, and gives "/a". For "/a"
// nothing is left before the slash, so the parent is the root.
std::optional<std::string> path_parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

}  // namespace vr

/*
 * Builds the text of a desktop entry and of an updated mimeapps.list in memory, then puts each on
 * disk. register_scheme_handler_for_user takes the folders and the program from the environment
 * and hands them to register_scheme_handler, which writes the entry first and then reads, merges
 * and writes the list of defaults. The functions that compose text touch no files. Failures travel
 * up as a text, with nullopt for success, and the first one ends the work, so a failure on the
 * list can leave the entry already written.
 */
#include "app/links/desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/file.h"
#include "util/url_encoding.h"

namespace vr {
namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";

std::string errno_text(int err) { return std::strerror(err); }

// --- lines of a key file ----------------------------------------------------

struct Line {
  // Both views point into the text given to split_lines, which must outlive them. Joining text and
  // end of each line in order gives back the input byte for byte.
  std::string_view text;  // without its line ending
  std::string_view end;   // "\n", "\r\n" or "" for a last line without one
};

std::vector<Line> split_lines(std::string_view content) {
  std::vector<Line> lines;
  while (!content.empty()) {
    const size_t nl = content.find('\n');
    std::string_view text = content.substr(0, nl);
    std::string_view end = nl == std::string_view::npos ? std::string_view() : content.substr(nl, 1);
    // The "\r" moves from the text to the ending, so "a\r\n" gives "a" and "\r\n". The text is not
    // empty here, so nl - 1 cannot wrap.
    if (!end.empty() && text.ends_with('\r')) {
      text.remove_suffix(1);
      end = content.substr(nl - 1, 2);
    }
    lines.push_back({text, end});
    // A final newline adds no empty line: "a\n" yields one line, not two.
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The group a header line opens, or none for any other line.
std::optional<std::string_view> group_of(std::string_view line) {
  line = trim(line);
  if (!line.starts_with('[')) return std::nullopt;
  const size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // Whatever follows the bracket is ignored, and spaces inside the brackets stay part of the name.
  return line.substr(1, close - 1);
}

// The key of a "key=value" line, or none for comments, blanks and others.
std::optional<std::string_view> key_of(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // Blanks around the key do not count, so "a = b" and "a=b" both give "a".
  return trim(line.substr(0, eq));
}

// --- files --------------------------------------------------------------------


// The whole file, nothing when it does not exist, or the reason it cannot be
// read.
struct ReadResult {
  // At most one of the two is set; both stay empty for a missing file.
  std::optional<std::string> content;
  std::optional<std::string> failure;
};

ReadResult read_whole_file(const std::string& path) {
  auto read = read_regular_file(path);
  if (auto* content = std::get_if<std::string>(&read)) return {std::move(*content), std::nullopt};
  switch (std::get<FileUnreadable>(read)) {
    case FileUnreadable::Missing:
      return {};
    case FileUnreadable::NotRegular:
      return {std::nullopt, "cannot read " + path + ": not a regular file"};
    case FileUnreadable::TooLarge:
      return {std::nullopt, "cannot read " + path + ": larger than 16 MiB"};
    case FileUnreadable::Failed:
      break;
  }
  // The reason comes from errno as the read left it, so no call that may change errno belongs in
  // between.
  return {std::nullopt, "cannot read " + path + ": " + errno_text(errno)};
}

// Writes `content` to `path` unless the file already holds exactly that:
// into a temporary sibling, flushed to disk, then renamed over the file. A
// symbolic link is followed, so the file it points to gets the content and
// the link stays. An existing file keeps its mode.
std::optional<std::string> write_if_changed(std::string path, std::string_view content) {
  struct stat st;
  // Renaming over a link would replace the link itself, so the path is first resolved to its final
  // target. A link whose target does not exist ends in a failure here.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return "cannot follow the link " + path + ": " + errno_text(errno);
    path = resolved;
  }
  auto current = read_whole_file(path);
  if (current.failure) return current.failure;
  // This comes before any folder or temporary file is made, so an unchanged file costs only a
  // read.
  if (current.content && *current.content == content) return std::nullopt;

  const size_t slash = path.find_last_of('/');
  // A bare file name or one directly under "/" has no parent folder to create.
  if (slash != std::string::npos && slash > 0) {
    if (auto failure = make_private_dirs(path.substr(0, slash))) return failure;
  }
  std::optional<mode_t> keep_mode;
  // Only a file that existed has a mode to keep; a new one gets 0644 less the umask.
  if (current.content && ::stat(path.c_str(), &st) == 0) keep_mode = st.st_mode & 07777;

  static std::atomic<unsigned> counter{0};
  // The process id tells processes apart and the counter tells calls within this one apart. The
  // same folder means the same file system, which rename needs.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // O_EXCL makes the open fail if the name is already taken, rather than write into what is there.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot write " + temp + ": " + errno_text(errno);
  auto fail = [&](const std::string& what) {
    // close and unlink may overwrite errno, so it is saved before the cleanup.
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return what + ": " + errno_text(err);
  };
  if (int err = write_all(fd, content)) {
    // write_all returns its error code, while fail reads errno.
    errno = err;
    return fail("cannot write " + temp);
  }
  // fchmod is not subject to the umask, unlike the mode given to open.
  if (keep_mode && ::fchmod(fd, *keep_mode) != 0) return fail("cannot set the mode of " + temp);
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail("cannot flush " + temp);
  // The descriptor must not be closed a second time after a failed close, so this path cleans up
  // without fail.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return "cannot write " + temp + ": " + errno_text(err);
  }
  // The rename swaps the file in one step: a reader sees the old content or the new, never a part.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return "cannot replace " + path + ": " + errno_text(err);
  }
  return std::nullopt;
}

// An environment variable that names an absolute folder (a relative one is
// ignored, as the XDG base-directory rules say).
std::optional<std::string> env_folder(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails this test too, since its first character is the terminator.
  if (!value || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_folder(std::string_view below) {
  if (auto home = env_folder("HOME")) return *home + std::string(below);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> user_config_home() {
  // A relative value counts as unset, so it also leads to the fallback under HOME.
  if (auto config = env_folder("XDG_CONFIG_HOME")) return config;
  return home_folder("/.config");
}

std::optional<std::string> user_data_home() {
  if (auto data = env_folder("XDG_DATA_HOME")) return data;
  return home_folder("/.local/share");
}

std::optional<std::string> appimage_path() {
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && appimage[0]) return std::string(appimage);
  return std::nullopt;
}

std::string desktop_exec_argument(std::string_view argument) {
  std::string quoted;
  // An empty argument needs the quotes as well, or it would vanish from the command line.
  if (argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos) {
    quoted += '"';
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = argument;
  }
  std::string out;
  out.reserve(quoted.size() + 8);
  // This second pass also escapes the backslashes added by the quoting: /opt/a$b first becomes
  // "/opt/a\$b", then "/opt/a\\$b".
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string scheme_handler_entry(std::string_view program, std::string_view scheme) {
  std::string entry = "[Desktop Entry]\nType=Application\nName=Vessa Rera\nExec=";
  entry += desktop_exec_argument(program);
  // The %u is added after the escaping, so it remains a field code that the desktop replaces with
  // the link.
  entry += " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/";
  entry += scheme;
  entry += ";\n";
  return entry;
}

std::string merge_default_application(std::string_view mimeapps, std::string_view mime_type,
                                      std::string_view desktop_id) {
  constexpr std::string_view kGroup = "Default Applications";
  const std::string pair = std::string(mime_type) + "=" + std::string(desktop_id);
  const std::vector<Line> lines = split_lines(mimeapps);

  // Every line of ours in a [Default Applications] group gets the new value;
  // without one, the pair goes after the last non-blank line of the first
  // such group.
  bool in_group = false, found = false;
  std::optional<size_t> group_last;  // index of the last non-blank line of the first group
  bool first_group_done = false;
  // The first pass only looks: it settles whether the key exists in any matching group and where a
  // new pair would go.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto group = group_of(lines[i].text)) {
      if (in_group) first_group_done = true;
      in_group = *group == kGroup;
      // The header itself counts as a line of the group, so an empty group gets the pair right
      // below it.
      if (in_group && !first_group_done) group_last = i;
      continue;
    }
    if (!in_group) continue;
    if (!first_group_done && !trim(lines[i].text).empty()) group_last = i;
    if (key_of(lines[i].text) == mime_type) found = true;
  }

  std::string out;
  out.reserve(mimeapps.size() + pair.size() + 32);
  in_group = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (auto group = group_of(line.text)) in_group = *group == kGroup;
    if (in_group && key_of(line.text) == mime_type) {
      // Only the text is replaced. The line keeps its own ending, and a repeated key gets the new
      // value each time.
      out += pair;
    } else {
      out += line.text;
    }
    out += line.end;
    if (!found && group_last == i) {
      // A last line without an ending gets one first, or the pair would be glued to it.
      if (line.end.empty()) out += '\n';
      out += pair;
      out += '\n';
    }
  }
  // With no such group at all, one is appended after a blank line: "x\n" becomes "x\n\n[Default
  // Applications]\n" and the pair. Empty input gets no leading blank line.
  if (!found && !group_last) {
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
    out += "[Default Applications]\n";
    out += pair;
    out += '\n';
  }
  return out;
}

std::optional<std::string> register_scheme_handler(const SchemeHandlerRegistration& r) {
  // These checks come before the first write, so bad input leaves both files untouched.
  if (r.program.empty()) return "the program's path is unknown";
  if (!url_internal::is_valid_utf8(r.program)) return "the program's path is not UTF-8: " + r.program;
  if (r.data_home.empty() || r.config_home.empty()) return "no data or configuration folder";

  const std::string desktop_id = r.identifier + ".desktop";
  if (auto failure =
          write_if_changed(r.data_home + "/applications/" + desktop_id, scheme_handler_entry(r.program, r.scheme)))
    return failure;

  const std::string mimeapps = r.config_home + "/mimeapps.list";
  auto current = read_whole_file(mimeapps);
  // Stopping here keeps a list that exists but cannot be read from being replaced by a nearly
  // empty one. A missing list is merged as empty text.
  if (current.failure) return current.failure;
  return write_if_changed(
      mimeapps, merge_default_application(current.content.value_or(""), "x-scheme-handler/" + r.scheme, desktop_id));
}

std::optional<std::string> register_scheme_handler_for_user(std::string_view identifier, std::string_view scheme,
                                                            std::string_view executable) {
  SchemeHandlerRegistration r;
  r.identifier = identifier;
  r.scheme = scheme;
  // Inside an AppImage the running executable sits on a temporary mount, so the path of the image
  // itself is preferred.
  r.program = appimage_path().value_or(std::string(executable));

  auto data = user_data_home();
  auto config = user_config_home();
  if (!data || !config) return std::string("no home folder: HOME is not set to an absolute path");
  r.data_home = *data;
  r.config_home = *config;
  return register_scheme_handler(r);
}

std::optional<std::string> current_executable_path() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink cuts a long path silently and adds no terminator, so a full buffer counts as unknown
  // and the length is passed on.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace vr

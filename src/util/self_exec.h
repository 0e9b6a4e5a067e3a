#pragma once
// Starting the application again in place of this process. After a package
// manager replaced the installed program, /proc/self/exe names the old,
// deleted image; the path resolved when the process started names the new
// one.
#include <optional>
#include <string>

namespace vr {

// The real path of the running program, resolved at the first call: call it
// once when the process starts.
const std::optional<std::string>& startup_program_path();

// What a restart starts: the real path of APPIMAGE when that names a regular
// file, else startup_program_path().
std::optional<std::string> restart_program();

// Marks every descriptor above 2 close-on-exec, marks the environment so the
// new image knows it follows a restart, and replaces this process with
// `program` and `argv` (argv[0] first, null-terminated). Returns only when
// the exec failed, with its errno.
int exec_restart(const std::string& program, char* const* argv);

// True in a process started by exec_restart; the mark is removed from the
// environment, so later children never see it.
bool take_restart_mark();
// The same without removing the mark.
bool has_restart_mark();

}  // namespace vr

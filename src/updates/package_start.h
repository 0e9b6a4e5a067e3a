#pragma once
// Trying a verified AppImage package before it is offered: reading its
// headers cannot tell whether it starts here (its type, its program
// headers, its interpreter, the image after its ELF part), starting it can.
//
// The package is written to a private file and started with
// RERA_VERSION_FILE naming a file in the same private folder. Every version
// of this program honours that first thing, before anything else starts:
// it writes its version there and ends with status 0. An AppImage's runtime
// mounts its image and starts the program inside with our environment, so
// the variable reaches it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vr {

inline constexpr const char* kVersionFileVariable = "RERA_VERSION_FILE";
inline constexpr std::chrono::seconds kPackageStartLimit{30};

// In a process started with RERA_VERSION_FILE set: writes `version` and a
// line feed to the file it names and answers the exit status, 0, or 1 when
// the file cannot be written. nullopt when the variable is not set.
std::optional<int> answer_version_probe(std::string_view version);

struct PackageStartSettings {
  // The private folder made for the try (0700) and removed afterwards,
  // whatever was there before.
  std::string folder;
  std::chrono::milliseconds time_limit = kPackageStartLimit;
};

// "the package doesn't start here: " and why.
std::string package_does_not_start(std::string_view why);

// Starts `package` as a program in its version probe mode, in a process
// group of its own with no descriptor of ours, without a display (no
// DISPLAY, WAYLAND_DISPLAY or WAYLAND_SOCKET, so a version that ignores the
// probe cannot show a window) and with its output read and dropped. When it
// has not ended within the time limit its group is killed. Answers nullopt
// when it ended with status 0 and wrote `version` (compared as a semantic
// version), else the reason: "the package doesn't start here: …", or why
// the try could not be made.
std::optional<std::string> package_start_failure(std::string_view package, std::string_view version,
                                                 const PackageStartSettings& settings);

}  // namespace vr

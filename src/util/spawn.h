#pragma once
// Starting a desktop program and leaving it to run on its own.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vr {

// Starts `program` (looked up on PATH when it has no "/") with `args`, in our
// working folder and environment, standard streams inherited and no other
// descriptor of ours. Does not wait for it and leaves no zombie behind.
// Returns the system's error text when it could not be started.
std::optional<std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args);
// The same, answering the errno that kept it from starting.
std::optional<int> start_detached(const std::string& program, const std::vector<std::string>& args);

// Runs `program` (a path, used as it is) with `args` and waits for it to
// end: our environment and standard streams, no other descriptor of ours,
// default signal dispositions. Returns its wait status, or the errno that
// kept it from starting.
struct WaitStatus {
  int status = 0;
};
std::variant<WaitStatus, int> run_to_end(const std::string& program, const std::vector<std::string>& args);

}  // namespace vr

#pragma once
// Starting a desktop program and leaving it to run on its own.
#include <optional>
#include <string>
#include <vector>

namespace vr {

// Starts `program` (looked up on PATH when it has no "/") with `args`, in our
// working folder and environment, standard streams inherited and no other
// descriptor of ours. Does not wait for it and leaves no zombie behind.
// Returns the system's error text when it could not be started.
std::optional<std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace vr

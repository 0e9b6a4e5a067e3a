#pragma once
// Reading a custom-scheme request's body for its handler, a step at a time
// on the main loop, never more than one byte beyond the handler's limit.
#include <gio/gio.h>

#include <cstddef>
#include <functional>

#include "app/platform.h"

namespace vr {

// Reads `stream` (the caller's reference is taken over and released on every
// path; nullptr reads as an empty body) in steps of at most 64 KiB, at most
// max_bytes + 1 bytes in all, and hands `done` the whole body, or TooLarge
// with nothing kept once there is more than max_bytes, or Failed. `done`
// runs on the thread whose main context is current here (the main thread).
void read_scheme_body(GInputStream* stream, size_t max_bytes, std::function<void(SchemeBody)> done);

// The same read, begun only when the returned starter is called (from any
// thread: the read is posted to `main`). Until then the stream is kept
// unread; when the last copy of the starter goes uncalled, the stream is
// released on the main thread and `done` is dropped without being called.
std::function<void()> read_scheme_body_later(MainThread& main, GInputStream* stream, size_t max_bytes,
                                             std::function<void(SchemeBody)> done);

}  // namespace vr

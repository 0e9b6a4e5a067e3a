#pragma once
// Whole log lines, written with one call and flushed at once, so a pipe sees
// each line as soon as it is written and lines of two threads never mix.
#include <string_view>

namespace vr {

void log_out(std::string_view line);  // information: standard output
void log_err(std::string_view line);  // warnings and failures: standard error

}  // namespace vr

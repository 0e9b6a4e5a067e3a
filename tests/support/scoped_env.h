#pragma once
// An environment variable set (or, given nullopt, unset) for the life of
// the value, and as it was afterwards.
#include <stdlib.h>

#include <optional>
#include <string>

namespace vr::testing {

struct ScopedEnv {
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name(name) {
    if (const char* was = ::getenv(name)) saved = was;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved) {
      ::setenv(name, saved->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  const char* name;
  std::optional<std::string> saved;
};

}  // namespace vr::testing

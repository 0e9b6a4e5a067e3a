#pragma once
// What the core asks of the sign-in: the user code of the sign-in in
// progress, and completing it. Filled by the sign-in (src/signin) when the
// application is wired; left empty, no sign-in is ever pending.
#include <functional>
#include <optional>
#include <string>

#include "app/platform.h"

namespace vr {

struct SignInHooks {
  std::function<std::optional<std::string>()> pending_user_code;
  std::function<void(App&, const std::string& code)> complete_sign_in;
};

SignInHooks& sign_in_hooks();

}  // namespace vr

/*
 * Hands every caller the same hooks, created empty on first use.
 */
#include "app/links/sign_in_hooks.h"

namespace vr {

SignInHooks& sign_in_hooks() {
  static SignInHooks hooks;
  return hooks;
}

}  // namespace vr

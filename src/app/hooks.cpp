/*
 * Keeps the single set of hooks that the whole process shares, empty when first asked for.
 */
#include "app/hooks.h"

namespace vr {

AppHooks& app_hooks() {
  static AppHooks hooks;
  return hooks;
}

}  // namespace vr

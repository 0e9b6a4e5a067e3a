#pragma once
// The application's handler of the framework's run events.
#include "app/platform.h"

namespace vr {

// On the exit event (once, whichever way the loop ended: the last window
// closed, a quit, a restart) every running deck folder is stopped, then a
// downloaded update that waits is installed. Other run events are ignored.
void handle_run_event(App& app, RunEvent event);

}  // namespace vr

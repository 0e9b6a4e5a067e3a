#include "app/run_event.h"

#include "local/tools.h"

namespace vr {

void handle_run_event(App&, RunEvent event) {
  if (event != RunEvent::Exit) return;
  // First, so that nothing done on the way out waits behind a dev server.
  stop_all_local_decks();
}

}  // namespace vr

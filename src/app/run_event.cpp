#include "app/run_event.h"

#include "local/tools.h"
#include "updates/updates.h"

namespace vr {

void handle_run_event(App&, RunEvent event) {
  if (event != RunEvent::Exit) return;
  // The decks go first; whatever else is done on the way out comes after.
  stop_all_local_decks();
  // A downloaded update that was not installed goes in now, without a restart.
  updates().install_on_exit();
}

}  // namespace vr

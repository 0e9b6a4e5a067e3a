#!/usr/bin/env bash
# Offline store benchmark (not a test): the dashboard's slowest settings.get
# while the test variant reads a full offline store at start-up and while it
# commits a download beside it (build/bench/vr_offline_store_bench), under
# its own Xvfb screen, session bus and HOME and XDG folders, as the
# end-to-end tests run. The fake deck host listens on the tests' fixed port
# (VR_TEST_PORT, 47443): run it apart from the test suite.
#
# Usage: bench/offline_store.sh [ROUNDS]   (default 3; about 15 s a round)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cmake --build "$root/build" --target vr_offline_store_bench >/dev/null
exec "$root/tests/support/with-display.sh" "$root/build/bench/vr_offline_store_bench" "$@"

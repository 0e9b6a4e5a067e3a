#pragma once
// The line the test variant prints once its main window exists: its version
// and its deck host, the fake host on the test port.
#include <string>

namespace vr::testing {

inline const std::string kStartLine =
    "[deck] Vessa Rera 0.3.1 \xe2\x80\x94 host https://127.0.0.1:" + std::to_string(VR_TEST_PORT) + "/\n";

}  // namespace vr::testing

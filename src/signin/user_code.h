#pragma once
// The user code of a device sign-in: what the deck host shows and what a
// sign-in deep link carries back.
#include <string_view>

namespace vr {

// True for "XXXX-XXXX": exactly 9 bytes, a "-" fifth, and otherwise the digits
// 2-9 and the upper-case letters without I and O (never 0, 1, I or O).
bool is_user_code(std::string_view text);

}  // namespace vr

#pragma once
// The JSON text of a command call, read into a value as the command channel
// reads it, noting each key that an object of the arguments gives more than
// once (the value keeps the later one): a record read from an argument
// refuses a key given twice.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vr {

// A key given again in one object: the JSON pointer of the object, from the
// arguments or (see repeated_keys_in) from one argument's value, escaped as
// pointers are ("~0" for "~", "~1" for "/"), and the key.
struct RepeatedKey {
  std::string object;
  std::string key;
  friend bool operator==(const RepeatedKey&, const RepeatedKey&) = default;
};
using RepeatedKeys = std::vector<RepeatedKey>;

// Only objects this deep below the arguments can be records or parts of one
// (a file of offline_begin's manifest, "/manifest/files/3", is the deepest),
// and only so many keys given again are noted, the first ones of the text:
// the list stays small whatever a page sends.
inline constexpr size_t kRepeatedKeysDepth = 3;
inline constexpr size_t kMaxRepeatedKeys = 100;

// The value of the text, or a discarded value when it is no JSON; the keys
// given again are added to `repeated` in the order of the text.
nlohmann::json read_call_json(std::string_view text, RepeatedKeys& repeated);

// Those of the keys given again that lie inside the argument `key`, with
// pointers from its value ("" for the value itself).
RepeatedKeys repeated_keys_in(const RepeatedKeys& repeated, std::string_view key);

}  // namespace vr

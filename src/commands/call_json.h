#pragma once
// The JSON text of a command call, read into a value as the command channel
// reads it, noting the first key that each object of the arguments gives more
// than once (the value keeps the later one): a record read from an argument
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

// The keys given again, each object's first one, in the order of the text.
// When the list is full (see below), a further one is not noted and
// `past_limit` says so: a record then cannot tell whether a key of its own
// was given twice, and refuses with kTooManyRepeatedKeys.
struct RepeatedKeys {
  std::vector<RepeatedKey> keys;
  bool past_limit = false;
  friend bool operator==(const RepeatedKeys&, const RepeatedKeys&) = default;
};

// Only objects this deep below the arguments can be records or parts of one
// (a file of offline_begin's manifest, "/manifest/files/3", is the deepest),
// and only so many objects' keys given again are noted, the first ones of
// the text, in so many bytes of pointers and keys: the list stays small
// whatever a page sends.
inline constexpr size_t kRepeatedKeysDepth = 3;
inline constexpr size_t kMaxRepeatedKeys = 100;
inline constexpr size_t kMaxRepeatedKeyBytes = 64 * 1024;
inline constexpr std::string_view kTooManyRepeatedKeys = "too many repeated keys";

// The value of the text, or a discarded value when it is no JSON; the keys
// given again go to `repeated` (left as it is when the text is no JSON).
nlohmann::json read_call_json(std::string_view text, RepeatedKeys& repeated);

// Those of the keys given again that lie inside the argument `key`, with
// pointers from its value ("" for the value itself), and whether the list
// went past its limit.
RepeatedKeys repeated_keys_in(const RepeatedKeys& repeated, std::string_view key);

}  // namespace vr

/*
 * Turns the JSON argument of a start into a Request, or into a sentence saying why it does not
 * fit. Repeated keys are judged before the value itself. Both accepted shapes are then reduced to
 * one array of member pointers, so the type checks are written once, and the first problem found
 * ends the reading.
 */
#include "local_ai/request.h"

#include <array>

#include "util/json_text.h"

namespace vr {
namespace {

using json = nlohmann::json;

// The order counts: it is that of the array form, and the first two are the required members.
constexpr std::array<const char*, 4> kMembers = {"url", "method", "headers", "body"};

std::optional<std::string> read_text(const json& value, std::string& out) {
  if (!value.is_string()) return json_invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> read_headers(const json& value, Request& request) {
  if (!value.is_array()) return json_invalid_type(value, "a sequence");
  for (const json& pair : value) {
    if (!pair.is_array()) return json_invalid_type(pair, "a tuple of size 2");
    if (pair.size() != 2) return json_invalid_length(pair.size(), "a tuple of size 2");
    std::string name, text;
    if (auto e = read_text(pair[0], name)) return e;
    if (auto e = read_text(pair[1], text)) return e;
    request.headers.emplace_back(std::move(name), std::move(text));
  }
  return std::nullopt;
}

}  // namespace

std::variant<Request, std::string> read_request(const json& value, const RepeatedKeys& repeated) {
  // An empty pointer means the value itself, so a key repeated in a nested object passes here,
  // while an unknown one repeated at the top is refused.
  for (const RepeatedKey& r : repeated.keys)
    if (r.object.empty()) return "duplicate field `" + r.key + "`";
  if (repeated.past_limit) return std::string(kTooManyRepeatedKeys);
  std::array<const json*, 4> members = {nullptr, nullptr, nullptr, nullptr};
  if (value.is_object()) {
    for (size_t i = 0; i < members.size(); ++i) {
      auto it = value.find(kMembers[i]);
      if (it != value.end()) members[i] = &*it;
    }
    for (size_t i = 0; i < 2; ++i)
      if (!members[i]) return std::string("missing field `") + kMembers[i] + "`";
  } else if (value.is_array()) {
    // The trailing members may be left out, as in the object form.
    if (value.size() < 2 || value.size() > 4)
      return json_invalid_length(value.size(), "struct Request with 4 elements");
    // A two-element array leaves the last two pointers null, just like an object without those
    // members.
    for (size_t i = 0; i < value.size(); ++i) members[i] = &value[i];
  } else {
    return json_invalid_type(value, "struct Request");
  }

  Request request;
  if (auto e = read_text(*members[0], request.url)) return *e;
  if (auto e = read_text(*members[1], request.method)) return *e;
  // An explicit null is refused here as no array, unlike a null body below.
  if (members[2]) {
    if (auto e = read_headers(*members[2], request)) return *e;
  }
  if (members[3] && !members[3]->is_null()) {
    std::string body;
    if (auto e = read_text(*members[3], body)) return *e;
    request.body = std::move(body);
  }
  return request;
}

}  // namespace vr

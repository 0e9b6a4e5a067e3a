#pragma once
// A page's request to a model server on this computer, as the argument `req`
// of local_ai_start carries it.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "commands/call_json.h"

namespace vr {

struct Request {
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;  // may be left out
  std::optional<std::string> body;                           // null or left out: none
};

// Reads a Request from an object or from an array of its members in this
// order; members it does not know are ignored. A value that does not fit
// gives the JSON reader's description ("invalid type: integer `5`, expected
// struct Request"); a key that the call's text gave twice in the object
// (`repeated`, pointers from the value) gives "duplicate field `url`", and a
// list of them that went past its limit "too many repeated keys".
std::variant<Request, std::string> read_request(const nlohmann::json& value, const RepeatedKeys& repeated = {});

}  // namespace vr

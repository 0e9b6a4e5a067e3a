#include "commands/call_json.h"

#include <utility>

namespace vr {
namespace {

using json = nlohmann::json;

std::string pointer_token(std::string_view name) {
  std::string token;
  token.reserve(name.size());
  for (char c : name) {
    if (c == '~')
      token += "~0";
    else if (c == '/')
      token += "~1";
    else
      token += c;
  }
  return token;
}

// Builds the value event by event as the library's own reader does; an
// object's key met again replaces the value kept for it and is noted.
class CallJsonReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  CallJsonReader(json& root, RepeatedKeys& repeated) : root_(root), repeated_(repeated) {}

  bool null() { return add(nullptr), true; }
  bool boolean(bool value) { return add(value), true; }
  bool number_integer(number_integer_t value) { return add(value), true; }
  bool number_unsigned(number_unsigned_t value) { return add(value), true; }
  bool number_float(number_float_t value, const string_t&) { return add(value), true; }
  bool string(string_t& value) { return add(std::move(value)), true; }
  bool binary(binary_t& value) { return add(std::move(value)), true; }

  bool start_object(size_t) {
    open_.push_back(Open{add(json::value_t::object), nullptr});
    return true;
  }
  bool key(string_t& name) {
    Open& top = open_.back();
    auto& members = top.value->get_ref<json::object_t&>();
    auto [member, added] = members.try_emplace(std::move(name));
    if (!added) {
      member->second = nullptr;
      note(member->first);
    }
    top.member = &*member;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(size_t) {
    open_.push_back(Open{add(json::value_t::array), nullptr});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Open {
    json* value;
    json::object_t::value_type* member;  // an object's member being read
  };

  // Puts a value where the text has it: the root, the next element of an
  // array or the member of the key just read.
  template <typename Value>
  json* add(Value&& value) {
    if (open_.empty()) {
      root_ = json(std::forward<Value>(value));
      return &root_;
    }
    Open& top = open_.back();
    if (top.value->is_array()) {
      auto& elements = top.value->get_ref<json::array_t&>();
      elements.emplace_back(std::forward<Value>(value));
      return &elements.back();
    }
    top.member->second = json(std::forward<Value>(value));
    return &top.member->second;
  }

  // The object open last gives `key` again.
  void note(const std::string& key) {
    // The arguments' own object is at depth 0: a command reads what it
    // gives last, as it ignores what it does not read.
    const size_t depth = open_.size() - 1;
    if (depth == 0 || depth > kRepeatedKeysDepth || repeated_.size() >= kMaxRepeatedKeys) return;
    std::string pointer;
    for (size_t i = 0; i < depth; ++i) {
      pointer += '/';
      if (open_[i].value->is_array())
        pointer += std::to_string(open_[i].value->size() - 1);
      else
        pointer += pointer_token(open_[i].member->first);
    }
    repeated_.push_back(RepeatedKey{std::move(pointer), key});
  }

  json& root_;
  RepeatedKeys& repeated_;
  std::vector<Open> open_;
};

}  // namespace

json read_call_json(std::string_view text, RepeatedKeys& repeated) {
  json value;
  RepeatedKeys noted;
  CallJsonReader reader(value, noted);
  if (!json::sax_parse(text.begin(), text.end(), &reader)) return json(json::value_t::discarded);
  repeated.insert(repeated.end(), std::make_move_iterator(noted.begin()), std::make_move_iterator(noted.end()));
  return value;
}

RepeatedKeys repeated_keys_in(const RepeatedKeys& repeated, std::string_view key) {
  const std::string prefix = "/" + pointer_token(key);
  RepeatedKeys inside;
  for (const RepeatedKey& r : repeated) {
    if (!r.object.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(r.object).substr(prefix.size());
    if (rest.empty() || rest.front() == '/') inside.push_back(RepeatedKey{std::string(rest), r.key});
  }
  return inside;
}

}  // namespace vr

#include "commands/call_json.h"

#include <utility>

namespace vr {
namespace {

using json = nlohmann::json;

// The length of name as a pointer's token.
size_t pointer_token_size(std::string_view name) {
  size_t size = name.size();
  for (char c : name) size += c == '~' || c == '/';
  return size;
}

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
// object's key met again replaces the value kept for it, and the first one of
// each object is noted.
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
    open_.push_back(Open{add(json::value_t::object), nullptr, false});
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
    open_.push_back(Open{add(json::value_t::array), nullptr, false});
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
    bool noted;                          // a key it gave again is noted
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

  // The object open last gives `key` again. A record reports the first key
  // given twice in an object it reads, so the first one of each object is
  // all it needs.
  void note(const std::string& key) {
    // The arguments' own object is at depth 0: a command reads what it
    // gives last, as it ignores what it does not read.
    const size_t depth = open_.size() - 1;
    if (depth == 0 || depth > kRepeatedKeysDepth || open_.back().noted) return;
    open_.back().noted = true;
    auto token = [&](size_t i) {
      const Open& o = open_[i];
      return o.value->is_array() ? std::to_string(o.value->size() - 1) : pointer_token(o.member->first);
    };
    size_t size = key.size();
    for (size_t i = 0; i < depth; ++i)
      size += 1 + (open_[i].value->is_array() ? token(i).size() : pointer_token_size(open_[i].member->first));
    // Past the limit of the count or of the bytes, nothing more is noted;
    // what was noted stays, as it precedes in the text what was not.
    if (repeated_.past_limit || repeated_.keys.size() == kMaxRepeatedKeys || size > kMaxRepeatedKeyBytes - bytes_) {
      repeated_.past_limit = true;
      return;
    }
    bytes_ += size;
    std::string pointer;
    pointer.reserve(size - key.size());
    for (size_t i = 0; i < depth; ++i) pointer += '/' + token(i);
    repeated_.keys.push_back(RepeatedKey{std::move(pointer), key});
  }

  json& root_;
  RepeatedKeys& repeated_;
  size_t bytes_ = 0;  // of the pointers and keys noted
  std::vector<Open> open_;
};

}  // namespace

json read_call_json(std::string_view text, RepeatedKeys& repeated) {
  json value;
  RepeatedKeys noted;
  CallJsonReader reader(value, noted);
  if (!json::sax_parse(text.begin(), text.end(), &reader)) return json(json::value_t::discarded);
  repeated = std::move(noted);
  return value;
}

RepeatedKeys repeated_keys_in(const RepeatedKeys& repeated, std::string_view key) {
  const std::string prefix = "/" + pointer_token(key);
  RepeatedKeys inside;
  for (const RepeatedKey& r : repeated.keys) {
    if (!r.object.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(r.object).substr(prefix.size());
    if (rest.empty() || rest.front() == '/') inside.keys.push_back(RepeatedKey{std::string(rest), r.key});
  }
  inside.past_limit = repeated.past_limit;
  return inside;
}

}  // namespace vr

#pragma once
// Reading the named arguments of a command call, and the texts of argument
// errors: "invalid args `key` for command `name`: " and a reason.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "commands/channel.h"
#include "util/json_text.h"

namespace vr {

enum class ArgType { Text, U32, U64, Record };

struct ArgSpec {
  std::string_view key;
  ArgType type = ArgType::Text;
  std::string_view record = {};  // the record's name, for ArgType::Record
};

// An argument that could not be read: the whole text the call is rejected with.
struct ArgError {
  std::string text;
};

template <typename T>
using ArgResult = std::variant<T, ArgError>;

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);

// The JSON reader's descriptions of a value that does not fit, in the words
// the settings' patch reader uses too: "invalid type: integer `5`, expected a
// string", "invalid value: integer `-1`, expected u64".

// The member `key` of the payload (an object), or the argument error when
// the payload is a raw body, not an object, or has no such member.
ArgResult<const nlohmann::json*> find_arg(std::string_view command, std::string_view key, const Payload& payload);

ArgResult<std::string> read_text_arg(std::string_view command, std::string_view key, const Payload& payload);
ArgResult<uint32_t> read_u32_arg(std::string_view command, std::string_view key, const Payload& payload);
ArgResult<uint64_t> read_u64_arg(std::string_view command, std::string_view key, const Payload& payload);

// Reads a record from a member's value, given the keys that the call's text
// gave twice inside it (pointers from the value): the record, or the
// reader's description of the mismatch.
using RecordReader =
    std::function<std::variant<std::any, std::string>(const nlohmann::json&, const RepeatedKeys&)>;
using RecordReaders = std::map<std::string, RecordReader, std::less<>>;

// `read` takes the value, and the keys given twice when it looks at them.
template <typename T, typename Read>
RecordReader make_record_reader(Read read) {
  return [read = std::move(read)](const nlohmann::json& value,
                                  const RepeatedKeys& repeated) -> std::variant<std::any, std::string> {
    std::variant<T, std::string> out;
    if constexpr (std::is_invocable_v<const Read&, const nlohmann::json&, const RepeatedKeys&>)
      out = read(value, repeated);
    else
      out = read(value);
    if (auto* failure = std::get_if<std::string>(&out)) return std::move(*failure);
    return std::any(std::move(std::get<T>(out)));
  };
}

// The arguments of one call, read in the command's order.
class CommandArgs {
 public:
  using Value = std::variant<std::string, uint32_t, uint64_t, std::any>;

  void add(std::string_view key, Value value) { values_.emplace_back(key, std::move(value)); }

  // Each throws std::logic_error when the command has no such argument of
  // that type: a fault of the body that asked.
  const std::string& text(std::string_view key) const;
  uint32_t u32(std::string_view key) const;
  uint64_t u64(std::string_view key) const;
  template <typename T>
  const T& record(std::string_view key) const {
    const T* value = std::any_cast<T>(std::get_if<std::any>(&find(key)));
    if (!value) wrong_type(key);
    return *value;
  }

 private:
  const Value& find(std::string_view key) const;
  [[noreturn]] static void wrong_type(std::string_view key);
  std::vector<std::pair<std::string_view, Value>> values_;
};

// Reads the arguments `specs` in order; the first one that fails gives the
// error. A record argument is read by its reader in `readers`, with the keys
// of `repeated` (the call's keys given twice) that lie inside it.
ArgResult<CommandArgs> read_args(std::string_view command, std::span<const ArgSpec> specs, const Payload& payload,
                                 const RecordReaders& readers, const RepeatedKeys& repeated = {});

}  // namespace vr

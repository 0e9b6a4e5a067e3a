/*
 * Turns the payload of a command call into typed arguments, or into the text that the call is
 * rejected with. read_args walks the specs and sends each key through find_arg and a reader for
 * its type, and the values land in CommandArgs, whose getters look them up again by key and exact
 * type. A caller's bad input comes back as an ArgError, while a mismatch between specs, readers
 * and the code asking is thrown as std::logic_error.
 */
#include "commands/args.h"

#include <limits>
#include <stdexcept>

namespace vr {
namespace {

using json = nlohmann::json;

// T only picks the result type to return; the variant always holds the error.
template <typename T>
ArgResult<T> fail(std::string_view command, std::string_view key, std::string_view reason) {
  return ArgError{invalid_args(command, key, reason)};
}

template <typename T>
ArgResult<T> read_unsigned_arg(std::string_view command, std::string_view key, const Payload& payload,
                               std::string_view type) {
  auto member = find_arg(command, key, payload);
  // The error is moved out and wrapped again, since the lookup's result is a variant of another
  // type.
  if (auto* error = std::get_if<ArgError>(&member)) return std::move(*error);
  auto value = json_unsigned(*std::get<const json*>(member), std::numeric_limits<T>::max(), type);
  if (auto* reason = std::get_if<std::string>(&value)) return fail<T>(command, key, *reason);
  // The narrowing relies on json_unsigned keeping the value within the maximum passed to it,
  // 4294967295 for u32.
  return static_cast<T>(std::get<uint64_t>(value));
}

}  // namespace

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return text;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command).append(" missing required key ").append(key);
  return text;
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command)
      .append(" expected a value for key ")
      .append(key)
      .append(" but the IPC call used a bytes payload");
  return text;
}

// The pointer returned leads into the payload, so it is good only while the payload lives
// unchanged.
ArgResult<const json*> find_arg(std::string_view command, std::string_view key, const Payload& payload) {
  const json* object = std::get_if<json>(&payload);
  if (!object) return fail<const json*>(command, key, bytes_payload_reason(command, key));
  // JSON that is no object, such as `[1]`, falls through and is reported as a missing key. A
  // member that is null counts as found, and is left to the reader of its type.
  if (object->is_object()) {
    auto member = object->find(key);
    if (member != object->end()) return &*member;
  }
  return fail<const json*>(command, key, missing_key_reason(command, key));
}

ArgResult<std::string> read_text_arg(std::string_view command, std::string_view key, const Payload& payload) {
  auto member = find_arg(command, key, payload);
  if (auto* error = std::get_if<ArgError>(&member)) return std::move(*error);
  const json& value = *std::get<const json*>(member);
  if (!value.is_string()) return fail<std::string>(command, key, json_invalid_type(value, "a string"));
  return value.get<std::string>();
}

ArgResult<uint32_t> read_u32_arg(std::string_view command, std::string_view key, const Payload& payload) {
  return read_unsigned_arg<uint32_t>(command, key, payload, "u32");
}

ArgResult<uint64_t> read_u64_arg(std::string_view command, std::string_view key, const Payload& payload) {
  return read_unsigned_arg<uint64_t>(command, key, payload, "u64");
}

// A linear search in the order of adding; were a key added twice, the first value would be
// returned.
const CommandArgs::Value& CommandArgs::find(std::string_view key) const {
  for (const auto& [name, value] : values_) {
    if (name == key) return value;
  }
  throw std::logic_error("the command has no argument `" + std::string(key) + "`");
}

void CommandArgs::wrong_type(std::string_view key) {
  throw std::logic_error("the argument `" + std::string(key) + "` was read as another type");
}

// The reference points into the stored values, so a later add() can invalidate it.
const std::string& CommandArgs::text(std::string_view key) const {
  const auto* value = std::get_if<std::string>(&find(key));
  if (!value) wrong_type(key);
  return *value;
}

uint32_t CommandArgs::u32(std::string_view key) const {
  const auto* value = std::get_if<uint32_t>(&find(key));
  if (!value) wrong_type(key);
  return *value;
}

// No widening takes place: a value stored as u32 throws here, even though it would fit.
uint64_t CommandArgs::u64(std::string_view key) const {
  const auto* value = std::get_if<uint64_t>(&find(key));
  if (!value) wrong_type(key);
  return *value;
}

// Members that no spec names are ignored, and with no specs the payload is not looked at, so even
// a raw body passes. The result keeps views of the spec keys, whose characters must outlive it.
ArgResult<CommandArgs> read_args(std::string_view command, std::span<const ArgSpec> specs, const Payload& payload,
                                 const RecordReaders& readers, const RepeatedKeys& repeated) {
  CommandArgs args;
  for (const ArgSpec& spec : specs) {
    switch (spec.type) {
      case ArgType::Text: {
        auto value = read_text_arg(command, spec.key, payload);
        if (auto* error = std::get_if<ArgError>(&value)) return std::move(*error);
        args.add(spec.key,
                 CommandArgs::Value(std::in_place_type<std::string>, std::move(std::get<std::string>(value))));
        break;
      }
      case ArgType::U32: {
        auto value = read_u32_arg(command, spec.key, payload);
        if (auto* error = std::get_if<ArgError>(&value)) return std::move(*error);
        // The alternative is named outright, as the getters match on the stored type and not on
        // the number.
        args.add(spec.key, CommandArgs::Value(std::in_place_type<uint32_t>, std::get<uint32_t>(value)));
        break;
      }
      case ArgType::U64: {
        auto value = read_u64_arg(command, spec.key, payload);
        if (auto* error = std::get_if<ArgError>(&value)) return std::move(*error);
        args.add(spec.key, CommandArgs::Value(std::in_place_type<uint64_t>, std::get<uint64_t>(value)));
        break;
      }
      case ArgType::Record: {
        // Checked before the payload, so a missing reader throws even when the call lacks the
        // argument.
        auto reader = readers.find(spec.record);
        if (reader == readers.end() || !reader->second)
          throw std::logic_error("no reader for the record " + std::string(spec.record));
        auto member = find_arg(command, spec.key, payload);
        if (auto* error = std::get_if<ArgError>(&member)) return std::move(*error);
        // The reader sees pointers from its own value: for the key `manifest`, "/manifest/files/3"
        // becomes "/files/3".
        auto value = reader->second(*std::get<const json*>(member), repeated_keys_in(repeated, spec.key));
        // A string from the reader is only the reason; fail puts the command and key before it.
        if (auto* reason = std::get_if<std::string>(&value)) return fail<CommandArgs>(command, spec.key, *reason);
        args.add(spec.key, CommandArgs::Value(std::in_place_type<std::any>, std::move(std::get<std::any>(value))));
        break;
      }
    }
  }
  return args;
}

}  // namespace vr

#pragma once
// The command channel: pages call a command with a POST to
// "ipc://localhost/<command>" (the page-side helper is kIpcPageScript). The
// permission check runs before any handler sees the call.
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "app/platform.h"
#include "commands/call_json.h"
#include "config/permissions.h"

namespace vr {

// Raw bytes of a call that sent no JSON.
struct RawBody {
  std::string bytes;
};

using Payload = std::variant<nlohmann::json, RawBody>;

// Takes the one answer of a call: a JSON value, raw bytes, or a rejection
// text that reaches the page unchanged. Later answers are ignored. A call
// that is never answered is rejected when its responder goes away.
class CommandResponder {
 public:
  explicit CommandResponder(std::shared_ptr<SchemeResponder> out) : out_(std::move(out)) {}
  ~CommandResponder();
  CommandResponder(const CommandResponder&) = delete;
  CommandResponder& operator=(const CommandResponder&) = delete;

  // `body_mark` goes with the answer's body (SchemeResponse::body_mark).
  void resolve(const nlohmann::json& value);
  void resolve_compact(std::string json_text, std::shared_ptr<void> body_mark = nullptr);
  void resolve_bytes(std::string bytes, std::shared_ptr<void> body_mark = nullptr);
  void reject(std::string_view text, std::shared_ptr<void> body_mark = nullptr);
  bool answered() const { return answered_.load(); }
  // Whether the call's request has ended unanswered (the page cancelled it,
  // or its page, worker or window is gone), and what runs once it has: see
  // SchemeResponder.
  bool gone() const { return out_->gone(); }
  void when_gone(std::function<void()> then) { out_->when_gone(std::move(then)); }

 private:
  bool claim();
  std::shared_ptr<SchemeResponder> out_;
  std::atomic<bool> answered_{false};
};

struct CommandCall {
  std::string name;
  Payload payload;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string window_label;
  std::string webview_label;
  std::shared_ptr<CommandResponder> responder;
  RepeatedKeys repeated_keys;  // the keys a JSON payload gives twice in one object
};

// Returns false when the command is not one it handles; the channel then
// rejects the call with "Command <name> not found".
using CommandHandler = std::function<bool(CommandCall& call)>;

// The most of a call's body the channel reads: a raw body holds one offline
// file of 25 MiB and one byte more (so the command's own size check answers
// it); a JSON body holds a local AI request's 8 MiB body written as JSON text
// at worst (every byte escaped) and the rest of the call.
inline constexpr size_t kMaxRawCallBody = 26'214'401;
inline constexpr size_t kMaxJsonCallBody = 50'397'184;

// A call whose body is larger than the channel reads: status 413 and this
// line, as plain text.
inline constexpr std::string_view kCallBodyTooLarge = "The data sent with the command is too large.";

// offline_put calls whose body is read and worked on at once (a file of up
// to 25 MiB each); later ones wait, with nothing of their body read and no
// thread of their own, until one of these is answered.
inline constexpr size_t kPutSlots = 4;

class CallSlots;

class CommandChannel {
 public:
  CommandChannel(const CommandPermissions& permissions, CommandHandler handler);

  // The scheme handler: admits or refuses the call from its head alone, and
  // asks for the body of an admitted one, up to its limit. The channel must
  // outlive the calls it admitted.
  std::optional<BodyRead> handle(SchemeRequest request, std::shared_ptr<SchemeResponder> responder) const;

 private:
  void deliver(const std::string& name, SchemeRequest head, bool is_json, SchemeBody body,
               const std::shared_ptr<SchemeResponder>& responder) const;

  const CommandPermissions& permissions_;
  CommandHandler handler_;
  std::shared_ptr<CallSlots> put_slots_;
};

std::string command_not_found(std::string_view command);

// Answers a call whose command failed with `what`: "Something went wrong: "
// for the page, a "[deck] " line on standard error.
void reject_failed_command(CommandResponder& responder, std::string_view command, std::string_view what);

// Defines window.__reraIpc.invoke(command, args, options) in every frame.
extern const std::string_view kIpcPageScript;

}  // namespace vr

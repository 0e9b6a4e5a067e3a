#pragma once
// The command channel: pages call a command with a POST to
// "ipc://localhost/<command>" (the page-side helper is kIpcPageScript). The
// permission check runs before any handler sees the call.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "app/platform.h"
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

  void resolve(const nlohmann::json& value);
  void resolve_compact(std::string json_text);
  void resolve_bytes(std::string bytes);
  void reject(std::string_view text);
  bool answered() const { return answered_.load(); }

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
};

// Returns false when the command is not one it handles; the channel then
// rejects the call with "Command <name> not found".
using CommandHandler = std::function<bool(CommandCall& call)>;

class CommandChannel {
 public:
  CommandChannel(const CommandPermissions& permissions, CommandHandler handler)
      : permissions_(permissions), handler_(std::move(handler)) {}

  void handle(SchemeRequest request, std::shared_ptr<SchemeResponder> responder) const;

 private:
  const CommandPermissions& permissions_;
  CommandHandler handler_;
};

std::string command_not_found(std::string_view command);

// Answers a call whose command failed with `what`: "Something went wrong: "
// for the page, a "[deck] " line on standard error.
void reject_failed_command(CommandResponder& responder, std::string_view command, std::string_view what);

// Defines window.__reraIpc.invoke(command, args, options) in every frame.
extern const std::string_view kIpcPageScript;

}  // namespace vr

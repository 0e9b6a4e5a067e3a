#pragma once
// dispatch_command: the command channel's handler. It knows the
// application's 28 commands, reads their named arguments, runs each body
// where its command runs and hands exactly one answer back to the page.
//
// Where a command runs:
//  - Main: in place, on the main thread that delivered the call; answered
//    before the dispatcher returns.
//  - Ordered: inline commands that may wait (stopping a deck, file work,
//    offline_begin's included, the offline list and presenting a saved
//    copy, which wait for the store's start-up scan, installing an update)
//    or build a large answer (a deck's log, the list of deck folders). Their
//    arguments are read in place; the body runs off the main thread on one
//    queue, one at a time in arrival order.
//  - Task: handed whole to a worker of a growing pool, which reads the
//    arguments, runs the body and answers; a long wait never delays another.
//    A body that waits without a thread (add_waiting) only starts its wait:
//    it goes to a few threads of its own instead, whatever the number of
//    calls.
// A body is registered per command; a command without a body is not handled
// and the page's call fails with "Command <name> not found".
//
// Every answer is counted until the page's side has taken it in (a large
// one goes over no faster than the page's web process reads it). A call of
// a command that can make a large answer (a deck's whole log, the lists of
// deck folders and of saved copies) is handed to where it runs only once the
// answers counted leave room for the largest it can make within
// kAnswerRoomBytes: calls that wait for room keep their arrival order among
// themselves and hold no thread, and the Ordered commands sent after them
// (stopping a deck, file work) do not wait behind them. A call that found
// room runs where it always does, in arrival order. Such a call whose
// request ends first (the page cancelled it, or its page, worker or window
// went) is dropped, not run: it leaves the line at once, or is passed over
// when its turn comes, and gives back its room. A model's answer is bounded
// where it is read instead (a request's next read takes its part only once
// the page has taken in the last one), so its reads never wait for room:
// not behind whole logs, nor behind the Ordered job those wait for.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "app/platform.h"
#include "commands/answer_room.h"
#include "commands/args.h"
#include "commands/channel.h"

namespace vr {

struct AppContext;

enum class CommandRuns { Main, Ordered, Task };

struct CommandSpec {
  std::string_view name;
  CommandRuns runs = CommandRuns::Main;
  std::array<ArgSpec, 2> args = {};
  size_t arg_count = 0;
  bool raw_body = false;  // the payload is the raw body itself, never read by key
  // The most bytes its answer can take, for a command whose calls wait for
  // room for it; 0 for one whose answers are small, or bounded where they
  // are made (a model's answer).
  size_t largest_answer = 0;

  std::span<const ArgSpec> arguments() const { return {args.data(), arg_count}; }
};

// The command of that exact name (byte for byte), or nullptr.
const CommandSpec* find_command(std::string_view name);
// All 28.
std::span<const CommandSpec> command_specs();

// What a body answers: a JSON value written compactly (objects keep the
// order of the value: records built as ordered_json keep their declared
// order), raw bytes, or a rejection text that reaches the page unchanged.
class CommandAnswer {
 public:
  enum class Kind { Json, Bytes, Rejection };

  static CommandAnswer value(const nlohmann::ordered_json& value);
  static CommandAnswer null() { return CommandAnswer(Kind::Json, "null"); }
  // A JSON text already written compactly.
  static CommandAnswer compact(std::string json_text) { return CommandAnswer(Kind::Json, std::move(json_text)); }
  static CommandAnswer bytes(std::string data) { return CommandAnswer(Kind::Bytes, std::move(data)); }
  static CommandAnswer rejection(std::string text) { return CommandAnswer(Kind::Rejection, std::move(text)); }

  // The answer, with `keep` kept until the page's side has taken it in (or
  // the call is gone) and let go of then, on whichever thread that is.
  CommandAnswer kept_with(std::shared_ptr<void> keep) && {
    keep_ = std::move(keep);
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  // The compact JSON text, the bytes or the rejection text.
  const std::string& content() const { return content_; }
  std::string take_content() && { return std::move(content_); }
  const std::shared_ptr<void>& kept() const { return keep_; }

 private:
  CommandAnswer(Kind kind, std::string content) : kind_(kind), content_(std::move(content)) {}
  Kind kind_;
  std::string content_;
  std::shared_ptr<void> keep_;
};

// What a body gets: the application, the call (its headers and raw body
// included) and the arguments already read.
struct CommandInput {
  App& app;
  const CommandCall& call;
  const CommandArgs& args;
};

// May throw: the call is then rejected with "Something went wrong: " and the
// failure's text, and a "[deck] " line goes to standard error.
using CommandBody = std::function<CommandAnswer(const CommandInput&)>;

// Hands a call its answer, from any thread; only the first answer counts.
using CommandReply = std::function<void(CommandAnswer)>;
// A body that answers through `reply` when its answer is there instead of
// returning it, so that a call that waits holds no thread meanwhile. The
// input lives only while the body runs: what the wait needs is copied. May
// throw as CommandBody does, before it has answered.
using WaitingCommandBody = std::function<void(const CommandInput&, CommandReply reply)>;

class CommandRegistry {
 public:
  // Knows the reader of the record `Patch`.
  CommandRegistry();

  // Registers the body of one of the 28 commands, replacing an earlier one.
  // Throws std::invalid_argument for any other name, and for a command with
  // a record argument whose reader has not been added.
  void add(std::string_view command, CommandBody body);
  void add_waiting(std::string_view command, WaitingCommandBody body);
  // Adds the reader of a record argument ("Manifest", "Request").
  void add_record_reader(std::string_view record, RecordReader reader);

  struct Body {
    WaitingCommandBody run;
    bool holds_thread = true;  // false: added with add_waiting
  };
  // The registered body, or nullptr.
  const Body* body(const CommandSpec& spec) const;
  const RecordReaders& record_readers() const { return readers_; }

 private:
  void add_body(std::string_view command, Body body);
  std::array<Body, 28> bodies_;
  RecordReaders readers_;
};

// Runs a job elsewhere, later; may throw when it cannot take the job.
using Executor = std::function<void(std::function<void()> job)>;

struct DispatchThreads {
  Executor tasks;    // task commands: a growing pool
  Executor ordered;  // inline commands that may wait: one worker, arrival order
  // Task commands whose body waits without a thread: a few workers (`tasks`
  // when unset).
  Executor brief = nullptr;
};

// A growing pool for tasks, a single ordered worker and two workers for
// bodies that wait without a thread, owned by the executors (the workers end
// once these are gone and the queues are empty).
DispatchThreads default_dispatch_threads();

// The bytes of answers counted beyond which a call of a command that makes
// large answers waits: room for four whole deck logs.
inline constexpr size_t kAnswerRoomBytes = 32 * 1024 * 1024;

// The handler that runs dispatch_command with these bodies. It returns false
// exactly when the name is none of the 28 or its command has no body. Its
// answers are counted in `room`, which the caller may keep to see them.
CommandHandler make_command_dispatcher(App& app, std::shared_ptr<const CommandRegistry> registry,
                                       DispatchThreads threads = default_dispatch_threads(),
                                       std::shared_ptr<AnswerRoom> room = AnswerRoom::make(kAnswerRoomBytes));

// The bodies of the application core's commands: settings_get, settings_set
// and launcher_state.
void register_core_commands(CommandRegistry& registry);

// The application's dispatcher: every command whose subsystem is built.
CommandHandler make_dispatcher(App& app, const AppContext& context,
                               std::shared_ptr<AnswerRoom> room = AnswerRoom::make(kAnswerRoomBytes));

}  // namespace vr

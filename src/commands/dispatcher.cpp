/*
 * Turns a page's call into a run of the matching command body and sends its answer back. A
 * constexpr table says where each command runs, which arguments it takes and how large its answer
 * may grow; the registry holds the bodies and must be filled before the handler is made. A call is
 * looked up, its arguments are read, its body runs in place or on an executor, and the reply goes
 * through send, which counts the bytes in the shared answer room. Calls with a declared largest
 * answer first wait for a place in that room. Errors thrown on the way become a rejection of the
 * call.
 */
#include "commands/dispatcher.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "app/settings/settings.h"
#include "commands/names.h"
#include "commands/task_pool.h"
#include "local/commands.h"
#include "local/runtimes.h"
#include "local/saved_folders.h"
#include "local_ai/commands.h"
#include "net/launcher_state.h"
#include "offline/commands.h"
#include "offline/downloads.h"
#include "signin/sign_in_commands.h"
#include "updates/update_commands.h"
#include "util/log.h"

namespace vr {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr ArgSpec text(std::string_view key) { return ArgSpec{key, ArgType::Text}; }
constexpr ArgSpec u32(std::string_view key) { return ArgSpec{key, ArgType::U32}; }
constexpr ArgSpec u64(std::string_view key) { return ArgSpec{key, ArgType::U64}; }
constexpr ArgSpec record(std::string_view key, std::string_view name) { return ArgSpec{key, ArgType::Record, name}; }

constexpr CommandSpec none(std::string_view name, CommandRuns runs) { return CommandSpec{name, runs, {}, 0, false}; }
// The second slot is only filler: with arg_count at 1, arguments() ends before it.
constexpr CommandSpec one(std::string_view name, CommandRuns runs, ArgSpec a) {
  return CommandSpec{name, runs, {a, ArgSpec{}}, 1, false};
}
constexpr CommandSpec two(std::string_view name, CommandRuns runs, ArgSpec a, ArgSpec b) {
  return CommandSpec{name, runs, {a, b}, 2, false};
}
// A command whose answer can take up to `bytes`: its calls wait for room.
constexpr CommandSpec large(CommandSpec spec, size_t bytes) {
  // A nonzero value is what makes submit() send the command's calls through the answer room.
  spec.largest_answer = bytes;
  return spec;
}

constexpr auto Main = CommandRuns::Main;
constexpr auto Ordered = CommandRuns::Ordered;
constexpr auto Task = CommandRuns::Task;

// By the length of the name, shortest first.
constexpr std::array<CommandSpec, 28> kCommands = {
    // 10
    large(none("local_list", Ordered), kMaxFolderListBytes),
    none("local_open", Task),
    one("local_stop", Ordered, text("path")),
    large(two("local_logs", Ordered, text("path"), u64("since")), kMaxLogPageBytes),
    // 11
    CommandSpec{"offline_put", Ordered, {}, 0, true},
    // 12
    none("settings_get", Main),
    one("settings_set", Main, record("patch", "Patch")),
    none("update_check", Task),
    none("update_apply", Ordered),
    large(none("offline_list", Ordered), MAX_OFFLINE_LIST_BYTES),
    one("local_create", Task, text("name")),
    one("local_reveal", Main, text("path")),
    one("local_forget", Ordered, text("path")),
    // 13
    none("update_status", Main),
    one("offline_begin", Ordered, record("manifest", "Manifest")),
    two("local_present", Task, text("path"), text("view")),
    one("local_ai_read", Task, u64("id")),
    // 14
    none("launcher_state", Task),
    two("offline_commit", Ordered, text("rera"), u32("version")),
    one("offline_remove", Ordered, text("rera")),
    none("runtime_status", Main),
    one("local_ai_start", Task, record("req", "Request")),
    // 15
    none("desktop_sign_in", Task),
    two("offline_present", Ordered, text("rera"), text("view")),
    one("local_ai_cancel", Main, u64("id")),
    // 19
    none("runtime_install_bun", Task),
    // 22
    none("desktop_sign_in_cancel", Main),
    none("desktop_sign_in_reopen", Main),
};

// Looks up each channel name in the table. Both arrays have 28 entries and the channel's names are
// distinct, so one match per name also means the table has no row the channel lacks.
constexpr bool same_names_as_the_channel() {
  for (std::string_view name : kCommandNames) {
    if (std::count_if(kCommands.begin(), kCommands.end(), [&](const CommandSpec& c) { return c.name == name; }) != 1)
      return false;
  }
  return true;
}
static_assert(same_names_as_the_channel(), "the command table must hold each command once");
static_assert(std::count_if(kCommands.begin(), kCommands.end(),
                            [](const CommandSpec& c) { return c.runs == CommandRuns::Task; }) == 9,
              "nine commands are tasks");
// Main commands run straight from dispatch_command and never pass through submit(), so a limit set
// on one would have no effect.
static_assert(std::none_of(kCommands.begin(), kCommands.end(),
                           [](const CommandSpec& c) { return c.runs == CommandRuns::Main && c.largest_answer > 0; }),
              "a command answered in place never waits for room");

// Position in the table, which is also the position in the registry's bodies_. It is computed from
// the address, so `spec` must be an element of kCommands itself, as find_command returns, and not
// a copy. For instance local_list gives 0 and offline_put gives 4.
size_t index_of(const CommandSpec& spec) { return static_cast<size_t>(&spec - kCommands.data()); }

// --- answering --------------------------------------------------------------------

// The answer's content is moved to the page: a read of a model's answer
// may carry a megabyte. It is counted in the room until the page's side has
// taken it in: in place of the call's place, when it had one.
void send(AnswerRoom& room, AnswerRoom::Place* place, CommandResponder& responder, CommandAnswer answer) {
  // Kind and kept object are read first, because take_content() consumes the answer.
  const CommandAnswer::Kind kind = answer.kind();
  std::shared_ptr<void> kept = answer.kept();
  std::string content = std::move(answer).take_content();
  // A text grown piece by piece may have twice its size reserved.
  if (content.capacity() - content.size() > content.size() / 8) content.shrink_to_fit();
  // Counts the capacity, not the size, since that is the memory really held; hence the trimming
  // comes first. With 1000 bytes in a 2000-byte buffer, the spare 1000 exceeds 125 and the buffer
  // is shrunk; with 1000 in 1100, the spare 100 stays and 1100 is counted.
  std::shared_ptr<void> mark = place ? place->keep(content.capacity()) : room.keep(content.capacity());
  // The responder takes a single mark, so the room's count and the body's kept object are tied
  // together and released together.
  if (kept) mark = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(mark, std::move(kept));
  switch (kind) {
    case CommandAnswer::Kind::Json:
      responder.resolve_compact(std::move(content), std::move(mark));
      break;
    case CommandAnswer::Kind::Bytes:
      responder.resolve_bytes(std::move(content), std::move(mark));
      break;
    case CommandAnswer::Kind::Rejection:
      responder.reject(content, std::move(mark));
      break;
  }
}

// The answer to a call whose body (or its run) failed with an error.
void answer_failure(const CommandCall& call, std::string_view what) {
  reject_failed_command(*call.responder, call.name, what);
}

// Runs `work`, and answers the call when it throws.
template <typename Work>
void guarded(const CommandCall& call, Work&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    answer_failure(call, e.what());
  } catch (...) {
    answer_failure(call, "an unknown error");
  }
}

// Shared, read-only state behind the handler. Queued jobs hold it too, so it can outlive the
// handler, and the raw Body pointers they carry stay valid because the registry lives as long as
// this does. `app` is a plain reference and must outlast those jobs.
struct Dispatcher {
  App& app;
  std::shared_ptr<const CommandRegistry> registry;
  DispatchThreads threads;
  std::shared_ptr<AnswerRoom> room;
};

using Place = std::shared_ptr<AnswerRoom::Place>;

// `place`: the room the call was given for its answer, if it waited for one.
void run_body(const Dispatcher& d, const CommandRegistry::Body& body, const CommandCall& call, const CommandArgs& args,
              Place place = nullptr) {
  // The guard covers only the time until body.run returns. A waiting body that fails after that
  // has to answer through its reply.
  guarded(call, [&] {
    body.run(CommandInput{d.app, call, args},
             [room = d.room, place = std::move(place), responder = call.responder](CommandAnswer answer) {
               send(*room, place.get(), *responder, std::move(answer));
             });
  });
}

// Hands the call's job to `run`: at once, or, for a command whose answer
// can be large, once there is room for it (then from the thread that made
// the room). Such a call is dropped, its place given back, once its request
// has ended: it leaves the line as soon as it is seen to, and a call that has
// already left it is not run when its turn comes.
void submit(const Dispatcher& d, const CommandSpec& spec, const Executor& run, const std::shared_ptr<CommandCall>& call,
            std::function<void(Place)> job) {
  if (spec.largest_answer == 0) {
    // Without a place, send() counts the answer in the room only once it exists.
    run([job = std::move(job)] { job(nullptr); });
    return;
  }
  const AnswerRoom::Ticket ticket = d.room->enter(spec.largest_answer, [run, call, job = std::move(job)](Place place) {
    if (call->responder->gone()) return;
    // This may run on the thread that made the room, outside dispatch_command's guard, so an
    // executor that refuses the job must be turned into a rejection here.
    guarded(*call, [&] {
      run([call, job, place] {
        // Checked a second time because the request may end while the job sits in the executor's
        // queue.
        if (!call->responder->gone()) job(place);
      });
    });
  });
  // Holds the room weakly, so a request that is still open does not keep it alive.
  call->responder->when_gone([room = std::weak_ptr<AnswerRoom>(d.room), ticket] {
    if (auto held = room.lock()) held->leave(ticket);
  });
}

// Reads the arguments of the call; on a failure the call is rejected.
std::optional<CommandArgs> read_call_args(const Dispatcher& d, const CommandSpec& spec, const CommandCall& call) {
  auto args = read_args(spec.name, spec.arguments(), call.payload, d.registry->record_readers(), call.repeated_keys);
  if (auto* error = std::get_if<ArgError>(&args)) {
    call.responder->reject(error->text);
    return std::nullopt;
  }
  return std::move(std::get<CommandArgs>(args));
}

bool dispatch_command(const std::shared_ptr<const Dispatcher>& d, CommandCall& call) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  const CommandRegistry::Body* body = d->registry->body(*spec);
  // Both false returns come before anything is moved out of the call, which the channel still
  // needs for its own rejection.
  if (!body) return false;

  if (spec->raw_body && std::holds_alternative<json>(call.payload)) {
    call.responder->reject("Send the file as raw bytes.");
    return true;
  }

  guarded(call, [&] {
    // Main commands use the caller's call directly, with no copy.
    if (spec->runs == CommandRuns::Main) {
      if (auto args = read_call_args(*d, *spec, call)) run_body(*d, *body, call, *args);
      return;
    }
    // The call goes with its job; the payload is moved, the rest copied, so
    // the call in hand can still be answered here.
    auto owned = std::make_shared<CommandCall>(CommandCall{call.name, std::move(call.payload), std::move(call.headers),
                                                           call.window_label, call.webview_label, call.responder,
                                                           std::move(call.repeated_keys)});
    if (spec->runs == CommandRuns::Ordered) {
      // Reads from `owned`, as the payload has left `call` by now. Bad arguments are rejected
      // here, before the call takes a turn in the queue.
      auto args = read_call_args(*d, *spec, *owned);
      if (!args) return;
      submit(*d, *spec, d->threads.ordered, owned,
             [d, body, owned, args = std::make_shared<CommandArgs>(std::move(*args))](Place place) {
               run_body(*d, *body, *owned, *args, std::move(place));
             });
      return;
    }
    // The brief executor is taken only when the body waits without a thread and that executor is
    // set; otherwise the call goes to the growing pool.
    const Executor& tasks = !body->holds_thread && d->threads.brief ? d->threads.brief : d->threads.tasks;
    submit(*d, *spec, tasks, owned, [d, spec, body, owned](Place place) {
      // The worker runs this after dispatch_command's guard has ended. Without a guard of its own,
      // an error while reading the arguments would not reach the page as a failure of the command.
      guarded(*owned, [&] {
        if (auto args = read_call_args(*d, *spec, *owned)) run_body(*d, *body, *owned, *args, std::move(place));
      });
    });
  });
  return true;
}

}  // namespace

const CommandSpec* find_command(std::string_view name) {
  auto found = std::find_if(kCommands.begin(), kCommands.end(), [&](const CommandSpec& c) { return c.name == name; });
  // Points into the static table, so the result stays valid for the whole run and suits index_of.
  return found == kCommands.end() ? nullptr : &*found;
}

std::span<const CommandSpec> command_specs() { return kCommands; }

CommandAnswer CommandAnswer::value(const ordered_json& value) {
  // A text that is not UTF-8 is sent with U+FFFD rather than failing.
  return CommandAnswer(Kind::Json, value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

// Added here so that settings_set, whose argument is a Patch, can be registered without further
// setup.
CommandRegistry::CommandRegistry() { add_record_reader("Patch", make_record_reader<Patch>(read_patch)); }

void CommandRegistry::add(std::string_view command, CommandBody body) {
  // Wraps a returning body in the waiting form, so run_body has one shape to call. The reply comes
  // on the same thread before the wrapper returns, and `true` marks the body as holding its
  // thread.
  add_body(command,
           Body{[body = std::move(body)](const CommandInput& in, CommandReply reply) { reply(body(in)); }, true});
}

void CommandRegistry::add_waiting(std::string_view command, WaitingCommandBody body) {
  add_body(command, Body{std::move(body), false});
}

void CommandRegistry::add_body(std::string_view command, Body body) {
  const CommandSpec* spec = find_command(command);
  if (!spec) throw std::invalid_argument("there is no command " + std::string(command));
  for (const ArgSpec& arg : spec->arguments()) {
    // Fails at registration instead of at a page's first call. For example, offline_begin needs
    // the "Manifest" reader to be there already.
    if (arg.type == ArgType::Record && !readers_.contains(arg.record))
      throw std::invalid_argument("add the reader of " + std::string(arg.record) + " before the body of " +
                                  std::string(command));
  }
  bodies_[index_of(*spec)] = std::move(body);
}

void CommandRegistry::add_record_reader(std::string_view record, RecordReader reader) {
  readers_.insert_or_assign(std::string(record), std::move(reader));
}

const CommandRegistry::Body* CommandRegistry::body(const CommandSpec& spec) const {
  const Body& body = bodies_.at(index_of(spec));
  // An empty function marks a command nobody registered.
  return body.run ? &body : nullptr;
}

DispatchThreads default_dispatch_threads() {
  auto tasks = std::make_shared<WorkQueue>(WorkQueue::kUnlimited);
  // Exactly one worker: a second could start a later job before an earlier one had finished, and
  // the Ordered commands rely on arrival order.
  auto ordered = std::make_shared<WorkQueue>(1);
  auto brief = std::make_shared<WorkQueue>(2);
  return DispatchThreads{[tasks](std::function<void()> job) { tasks->submit(std::move(job)); },
                         [ordered](std::function<void()> job) { ordered->submit(std::move(job)); },
                         [brief](std::function<void()> job) { brief->submit(std::move(job)); }};
}

CommandHandler make_command_dispatcher(App& app, std::shared_ptr<const CommandRegistry> registry,
                                       DispatchThreads threads, std::shared_ptr<AnswerRoom> room) {
  auto d =
      std::make_shared<const Dispatcher>(Dispatcher{app, std::move(registry), std::move(threads), std::move(room)});
  return [d](CommandCall& call) { return dispatch_command(d, call); };
}

void register_core_commands(CommandRegistry& registry) {
  registry.add("settings_get", [](const CommandInput& in) { return CommandAnswer::value(settings_view(in.app)); });
  registry.add("settings_set", [](const CommandInput& in) {
    // The type asked for must match the one the "Patch" reader was made for in the constructor. A
    // string outcome is the sentence that refuses the change; otherwise the outcome is JSON.
    auto outcome = settings_set(in.app, in.args.record<Patch>("patch"));
    if (auto* sentence = std::get_if<std::string>(&outcome)) return CommandAnswer::rejection(std::move(*sentence));
    return CommandAnswer::value(std::get<ordered_json>(outcome));
  });
  registry.add("launcher_state", [](const CommandInput&) { return CommandAnswer::value(launcher_state()); });
}

CommandHandler make_dispatcher(App& app, const AppContext& context, std::shared_ptr<AnswerRoom> room) {
  // Filled completely before it is handed over as const. From then on worker threads read it
  // without a lock, so nothing may be registered later.
  auto registry = std::make_shared<CommandRegistry>();
  register_core_commands(*registry);
  register_sign_in_commands(*registry);
  register_local_commands(*registry);
  register_local_ai_commands(*registry);
  register_offline_commands(*registry);
  register_update_commands(*registry, context);
  return make_command_dispatcher(app, std::move(registry), default_dispatch_threads(), std::move(room));
}

}  // namespace vr

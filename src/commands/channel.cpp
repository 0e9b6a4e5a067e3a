#include "commands/channel.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "commands/names.h"
#include "util/log.h"
#include "util/url.h"

namespace vr {
namespace {

constexpr int kRejected = 400;

std::vector<std::pair<std::string, std::string>> cors_headers() {
  return {{"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Allow-Methods", "POST, OPTIONS"},
          {"Access-Control-Allow-Headers", "*"},
          {"Cache-Control", "no-store"}};
}

SchemeResponse rejection(std::string_view text, std::shared_ptr<void> body_mark = nullptr) {
  return SchemeResponse{kRejected, "application/json", cors_headers(), nlohmann::json(std::string(text)).dump(),
                        std::move(body_mark)};
}

// The command name: the path after "ipc://localhost/", percent-decoded.
std::string command_from_uri(std::string_view uri) {
  constexpr std::string_view prefix = "ipc://localhost/";
  std::string_view path = uri.substr(0, uri.find_first_of("?#"));
  if (path.substr(0, prefix.size()) != prefix) return {};
  path.remove_prefix(prefix.size());
  return percent_decode(path);
}

}  // namespace

// A few calls at a time have their body read and worked on; the others wait
// for a slot in arrival order, holding no thread and nothing of their body.
class CallSlots {
 public:
  explicit CallSlots(size_t slots) : free_(slots) {}

  // Runs `start` once a slot is free: now, or on the thread that gives one
  // back. `start` answers whether its call took the slot; a call dropped
  // instead (its request gone) leaves it to the next.
  void take(std::function<bool()> start) {
    std::unique_lock lock(mutex_);
    if (free_ == 0) {
      waiting_.push_back(std::move(start));
      return;
    }
    --free_;
    lock.unlock();
    if (!start()) give_back();
  }

  // The slot goes to the call that has waited longest, if any.
  void give_back() {
    std::unique_lock lock(mutex_);
    while (!waiting_.empty()) {
      std::function<bool()> next = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      if (next()) return;
      next = nullptr;  // what it holds goes outside the lock
      lock.lock();
    }
    ++free_;
  }

 private:
  std::mutex mutex_;
  size_t free_;
  std::deque<std::function<bool()>> waiting_;
};

namespace {

// The responder of a call that may hold a slot: the slot is given back once
// the call is answered, or, never answered, when the call is gone.
class SlotResponder final : public SchemeResponder {
 public:
  SlotResponder(std::shared_ptr<SchemeResponder> out, std::shared_ptr<CallSlots> slots)
      : out_(std::move(out)), slots_(std::move(slots)) {}
  ~SlotResponder() override { give_back(); }

  void respond(SchemeResponse response) override {
    out_->respond(std::move(response));
    give_back();
  }
  bool gone() const override { return out_->gone(); }
  void when_gone(std::function<void()> then) override { out_->when_gone(std::move(then)); }
  void hold() { held_ = true; }

 private:
  void give_back() {
    if (held_.exchange(false)) slots_->give_back();
  }
  std::shared_ptr<SchemeResponder> out_;
  std::shared_ptr<CallSlots> slots_;
  std::atomic<bool> held_{false};
};

}  // namespace

CommandChannel::CommandChannel(const CommandPermissions& permissions, CommandHandler handler)
    : permissions_(permissions), handler_(std::move(handler)), put_slots_(std::make_shared<CallSlots>(kPutSlots)) {}

std::string command_not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

void reject_failed_command(CommandResponder& responder, std::string_view command, std::string_view what) {
  log_err("[deck] command " + std::string(command) + " failed: " + std::string(what));
  responder.reject("Something went wrong: " + std::string(what));
}

CommandResponder::~CommandResponder() {
  if (!answered_.load()) reject("Something went wrong: the command ended without an answer.");
}

bool CommandResponder::claim() {
  bool expected = false;
  return answered_.compare_exchange_strong(expected, true);
}

void CommandResponder::resolve(const nlohmann::json& value) { resolve_compact(value.dump()); }

void CommandResponder::resolve_compact(std::string json_text, std::shared_ptr<void> body_mark) {
  if (!claim()) return;
  out_->respond(SchemeResponse{200, "application/json", cors_headers(), std::move(json_text), std::move(body_mark)});
}

void CommandResponder::resolve_bytes(std::string bytes, std::shared_ptr<void> body_mark) {
  if (!claim()) return;
  out_->respond(
      SchemeResponse{200, "application/octet-stream", cors_headers(), std::move(bytes), std::move(body_mark)});
}

void CommandResponder::reject(std::string_view text, std::shared_ptr<void> body_mark) {
  if (!claim()) return;
  out_->respond(rejection(text, std::move(body_mark)));
}

std::optional<BodyRead> CommandChannel::handle(SchemeRequest request,
                                               std::shared_ptr<SchemeResponder> responder) const {
  if (request.method == "OPTIONS") {
    responder->respond(SchemeResponse{204, "text/plain", cors_headers(), ""});
    return std::nullopt;
  }
  std::string name = command_from_uri(request.uri);
  std::optional<std::string> origin;
  if (auto found = request.headers.find("origin"); found != request.headers.end()) origin = found->second;
  // A navigation (no Origin, or not a POST) never reaches a command. A
  // caller that some grant covers learns that a name is none of ours; any
  // other caller is refused whatever the name. Nothing of a refused call's
  // body is read.
  if (request.method != "POST" ||
      !permissions_.allows(name, request.webview_label, request.webview_label, origin)) {
    bool named_none = std::find(kCommandNames.begin(), kCommandNames.end(), name) == kCommandNames.end();
    bool covered = request.method == "POST" && permissions_.covers(request.webview_label, request.webview_label, origin);
    responder->respond(rejection(named_none && covered ? command_not_found(name) : acl_refusal(name)));
    return std::nullopt;
  }

  auto type = request.headers.find("content-type");
  bool is_json = type != request.headers.end() && type->second.rfind("application/json", 0) == 0;
  // A file sent with offline_put is read only once a slot is free for it.
  std::shared_ptr<SlotResponder> slot;
  if (name == "offline_put") responder = slot = std::make_shared<SlotResponder>(std::move(responder), put_slots_);
  BodyRead read{is_json ? kMaxJsonCallBody : kMaxRawCallBody,
                [this, name = std::move(name), head = std::move(request), is_json, responder = std::move(responder)](
                    SchemeBody body) { deliver(name, head, is_json, std::move(body), responder); }};
  if (slot) {
    read.admit = [slots = put_slots_, slot](std::function<void()> start) {
      slots->take([slot, start = std::move(start)] {
        // A call whose request has ended meanwhile is dropped unread.
        if (slot->gone()) return false;
        slot->hold();
        start();
        return true;
      });
    };
  }
  return read;
}

void CommandChannel::deliver(const std::string& name, SchemeRequest head, bool is_json, SchemeBody body,
                             const std::shared_ptr<SchemeResponder>& responder) const {
  if (body.status == SchemeBody::Status::TooLarge) {
    responder->respond(SchemeResponse{413, "text/plain", cors_headers(), std::string(kCallBodyTooLarge)});
    return;
  }
  if (body.status == SchemeBody::Status::Failed) {
    responder->respond(rejection("The data sent with the command could not be read."));
    return;
  }

  CommandCall call;
  call.name = name;
  call.window_label = head.webview_label;
  call.webview_label = head.webview_label;
  call.headers = std::move(head.headers);
  if (is_json) {
    auto value = read_call_json(body.bytes, call.repeated_keys);
    if (value.is_discarded()) {
      responder->respond(rejection("The command's arguments are not valid JSON."));
      return;
    }
    call.payload = std::move(value);
  } else {
    call.payload = RawBody{std::move(body.bytes)};
  }
  call.responder = std::make_shared<CommandResponder>(responder);

  bool handled = false;
  try {
    handled = handler_(call);
  } catch (const std::exception& e) {
    reject_failed_command(*call.responder, name, e.what());
    return;
  }
  if (!handled && !call.responder->answered()) call.responder->reject(command_not_found(name));
}

const std::string_view kIpcPageScript = R"js((function () {
  if (window.__reraIpc) return;
  const fetchFn = window.fetch.bind(window);
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  // Calls that send bytes (a saved deck's files) go two at a time: the
  // application holds a call's bytes from when it is sent until it is
  // answered, so many sent at once would all be held together.
  const BYTE_CALLS_AT_ONCE = 2;
  let byteCalls = 0;
  const byteCallsWaiting = [];
  const byteCallTurn = () => {
    if (byteCalls < BYTE_CALLS_AT_ONCE) {
      byteCalls++;
      return Promise.resolve();
    }
    return new Promise((resolve) => byteCallsWaiting.push(resolve));
  };
  const byteCallDone = () => {
    const next = byteCallsWaiting.shift();
    if (next) next();
    else byteCalls--;
  };
  async function invoke(command, args, options) {
    const headers = Object.assign({}, options && options.headers);
    const sendsBytes = isBytes(args);
    let body;
    if (sendsBytes) {
      body = args;
      headers['Content-Type'] = 'application/octet-stream';
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers['Content-Type'] = 'application/json';
    }
    let response;
    if (sendsBytes) await byteCallTurn();
    try {
      response = await fetchFn('ipc://localhost/' + encodeURIComponent(command), {
        method: 'POST', body, headers, mode: 'cors', credentials: 'omit', cache: 'no-store',
      });
    } catch (e) {
      throw 'The application did not answer the command ' + command + '.';
    } finally {
      if (sendsBytes) byteCallDone();
    }
    const type = response.headers.get('Content-Type') || '';
    if (response.ok) {
      if (type.startsWith('application/octet-stream')) return response.arrayBuffer();
      const text = await response.text();
      return text === '' ? null : JSON.parse(text);
    }
    const text = await response.text();
    let reason = text;
    try { reason = JSON.parse(text); } catch (e) {}
    throw reason;
  }
  Object.defineProperty(window, '__reraIpc', {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false,
  });
})();
)js";

}  // namespace vr

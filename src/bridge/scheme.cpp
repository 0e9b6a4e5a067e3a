#include "bridge/scheme.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "bridge/commands.h"
#include "util/url.h"

namespace vr {
namespace {

enum Rights : unsigned { kMain = 1, kRera = 2, kShare = 4, kAny = 8 };

struct Right {
  std::string_view command;
  unsigned windows;
};

constexpr std::array<Right, 11> kRights = {{
    {"bc", kRera | kShare},
    {"log", kAny},
    {"home", kAny},
    {"title", kMain | kRera},
    {"external", kAny},
    {"share-open", kRera},
    {"share-drag", kShare},
    {"share-fill", kShare},
    {"share-fit", kShare},
    {"share-close", kShare | kRera},
    {"share-state", kAny},
}};

unsigned label_bit(std::string_view label) {
  if (label == "main") return kMain;
  if (label == "rera") return kRera;
  if (label == "share") return kShare;
  return 0;
}

// Requests that must take effect in the order they arrive: one thread at a
// time takes them from a queue, and leaves when it is empty. Broadcast-
// channel messages are relayed as a page's channel delivers them; titles are
// applied as the page set them, so the last one reported is the one that
// stays, and a page reporting hundreds at once keeps one thread busy rather
// than starting hundreds.
class OrderedQueue {
 public:
  // `superseded`: whether a request still waiting makes an earlier one
  // pointless (it is then answered as done without acting); nullptr: never.
  explicit OrderedQueue(bool (*superseded)(const BridgeRequest& earlier, const BridgeRequest& later) = nullptr)
      : superseded_(superseded) {}

  void push(BridgeRequest request) {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(request));
      if (draining_) return;
      draining_ = true;
    }
    try {
      std::thread([this] { drain(); }).detach();
    } catch (const std::system_error&) {
      drain();  // no thread to be had: answered here
    }
  }

 private:
  void drain() {
    for (;;) {
      BridgeRequest next;
      {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
          draining_ = false;
          return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
        if (superseded_) {
          for (const BridgeRequest& later : waiting_) {
            if (!superseded_(next, later)) continue;
            reply_json(*next.responder, 200, bridge_reply_json(BridgeReply{}));
            next.responder.reset();
            break;
          }
        }
      }
      if (next.responder) bridge_thread_main(std::move(next));
    }
  }

  bool (*superseded_)(const BridgeRequest&, const BridgeRequest&);
  std::mutex mutex_;
  std::deque<BridgeRequest> waiting_;
  bool draining_ = false;
};

// A title reported while a later one from the same window waits would be
// replaced at once: the window's title, the recent deck's title and the tray
// end the same without it.
bool title_superseded(const BridgeRequest& earlier, const BridgeRequest& later) {
  return later.webview_label == earlier.webview_label && bridge_allows("title", earlier.webview_label);
}

OrderedQueue& relays() {
  static OrderedQueue* queue = new OrderedQueue;  // outlives the threads that use it
  return *queue;
}

OrderedQueue& titles() {
  static OrderedQueue* queue = new OrderedQueue(title_superseded);  // outlives the threads that use it
  return *queue;
}

void refuse(SchemeResponder& responder, std::string_view text) {
  reply_json(responder, 403, bridge_reply_json(BridgeReply{std::string(text), false, std::nullopt}));
}

}  // namespace

nlohmann::ordered_json bridge_reply_json(const BridgeReply& reply) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (reply.error) out["error"] = *reply.error;
  out["ok"] = reply.ok;
  if (reply.share_open) out["shareOpen"] = *reply.share_open;
  return out;
}

bool is_bridge_command(std::string_view command) {
  return std::find(kBridgeCommands.begin(), kBridgeCommands.end(), command) != kBridgeCommands.end();
}

bool bridge_allows(std::string_view command, std::string_view label) {
  for (const Right& right : kRights)
    if (right.command == command) return (right.windows & kAny) || (right.windows & label_bit(label));
  return false;
}

std::optional<std::string> query_value(const std::optional<std::string>& query, std::string_view name) {
  if (!query) return std::nullopt;
  for (auto& [key, value] : form_urlencoded_parse(*query))
    if (key == name) return value;
  return std::nullopt;
}

void reply_json(SchemeResponder& responder, int status, const nlohmann::ordered_json& value) {
  SchemeResponse response;
  response.status = status;
  response.content_type = "application/json";
  response.headers = {{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}};
  response.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  responder.respond(std::move(response));
}

BridgeRequest bridge_request_from(App& app, SchemeRequest request, SchemeBody body,
                                  std::shared_ptr<SchemeResponder> responder) {
  BridgeRequest out;
  out.app = &app;
  out.webview_label = std::move(request.webview_label);
  out.path = "/";
  if (auto url = Url::parse(request.uri)) {
    if (!url->pathname().empty()) out.path = url->pathname();
    out.query = url->query();
  }
  out.body = std::move(body);
  out.responder = std::move(responder);
  return out;
}

std::optional<BodyRead> handle_scheme_request(App& app, SchemeRequest request,
                                              std::shared_ptr<SchemeResponder> responder) {
  if (request.method == "OPTIONS") {
    SchemeResponse preflight;
    preflight.status = 204;
    preflight.content_type = "text/plain";
    preflight.headers = {{"Access-Control-Allow-Origin", "*"},
                         {"Access-Control-Allow-Methods", "GET, POST"},
                         {"Access-Control-Allow-Headers", "content-type"}};
    responder->respond(std::move(preflight));
    return std::nullopt;
  }
  BridgeRequest job = bridge_request_from(app, std::move(request), SchemeBody{}, std::move(responder));
  std::string_view command = job.path;
  while (!command.empty() && command.front() == '/') command.remove_prefix(1);
  if (command == "bc") {
    // The window is judged before anything of the body is read.
    if (!bridge_allows(command, job.webview_label)) {
      refuse(*job.responder, "not from this window");
      return std::nullopt;
    }
    static_assert(kBridgeMaxBody == BC_MAX_BODY + 1);
    auto waiting = std::make_shared<BridgeRequest>(std::move(job));
    return BodyRead{kBridgeMaxBody, [waiting](SchemeBody body) {
                      waiting->body = std::move(body);
                      relays().push(std::move(*waiting));
                    }};
  }
  if (command == "title") {
    titles().push(std::move(job));
    return std::nullopt;
  }
  auto shared = std::make_shared<BridgeRequest>(std::move(job));
  try {
    std::thread([shared] { bridge_thread_main(std::move(*shared)); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the request is still answered, here.
    bridge_thread_main(std::move(*shared));
  }
  return std::nullopt;
}

SchemeHandler bridge_scheme_handler(App& app) {
  App* handle = &app;
  return [handle](SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
    return handle_scheme_request(*handle, std::move(request), std::move(responder));
  };
}

void bridge_thread_main(BridgeRequest request) { handle_bridge_request(std::move(request)); }

void handle_bridge_request(BridgeRequest request) {
  std::string_view path = request.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string command(path);
  SchemeResponder& responder = *request.responder;
  if (!is_bridge_command(command)) return refuse(responder, "unknown command");
  if (!bridge_allows(command, request.webview_label)) return refuse(responder, "not from this window");
  BridgeOutcome outcome;
  try {
    outcome = run_bridge_command(*request.app, request.webview_label, command, request.query, request.body);
  } catch (const std::exception&) {
    outcome = BridgeOutcome{200, BridgeReply{std::nullopt, false, std::nullopt}};
  }
  reply_json(responder, outcome.status, bridge_reply_json(outcome.reply));
}

}  // namespace vr

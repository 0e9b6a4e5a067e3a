/*
 * Carries a page's HTTP requests to a model server and keeps the answers open for later reads. A
 * start checks the request, reserves a place, submits a task and blocks until the response head or
 * a failure is settled; on success it files a reader and a task handle under a new id. Meanwhile
 * the task pushes the body into a bounded channel, from which reads by that id draw. The entries
 * and the count of starts under way share one mutex. An entry leaves by a closing answer, a
 * cancel, the idle sweep of a later start or the table's destruction.
 */
#include "local_ai/requests.h"

#include <condition_variable>
#include <future>
#include <optional>

#include "app/settings/settings.h"
#include "commands/task_pool.h"
#include "local_ai/ports.h"
#include "local_ai/rules.h"
#include "util/ascii.h"

namespace vr {
namespace {

// The request headers a page may send to a model server.
bool is_admitted_header(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "accept" || lower == "authorization" || lower == "content-type";
}

// A control byte other than tab would end the header line early and let the
// rest of the value pass as headers of its own.
bool is_sendable_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Stricter than is_sendable_value: bytes from 0x80 up fail too, so a UTF-8 "é" (0xc3 0xa9) may be
// sent in a request but is not passed back from a response.
bool is_visible_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c > 0x7e) return false;
  return true;
}

// The sentence for a request that got no head; `target` is "host:port".
std::string start_failure(const HttpError& error, const std::string& target, const std::string& url) {
  // A timeout before the connection stood counts as nobody listening; after it, the server is
  // there but slow.
  if (error.kind == HttpFailure::Connect || (error.kind == HttpFailure::Timeout && !error.connected))
    return "Nothing is answering on " + target + ". Start the model server, then try again.";
  if (error.kind == HttpFailure::Timeout) return target + " didn't answer in time.";
  return "Couldn't reach " + target + ": error sending request for url (" + url + ")";
}

// Where a start waits for the response head, or for the failure before it.
struct HeadWait {
  std::mutex mutex;
  std::condition_variable arrived;
  bool done = false;
  int status = 0;
  Headers headers;
  std::optional<HttpError> failure;

  // The first call wins. Since later ones change nothing, start may read the fields without the
  // lock once wait has returned.
  void settle(int status_code, Headers fields, std::optional<HttpError> error) {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    status = status_code;
    headers = std::move(fields);
    failure = std::move(error);
    arrived.notify_all();
  }
  bool settled() {
    std::lock_guard lock(mutex);
    return done;
  }
  void wait() {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return done; });
  }
};

// The task of one request: sends it, hands the head to the start and moves
// the body into the channel, chunk by chunk, until the end, an error, or
// nobody reads any more.
void run_ai_request(const HttpClient& client, const HttpRequest& request, AiChannel& channel, HeadWait& head) {
  auto on_head = [&](const HttpResponse& response) { head.settle(response.status, response.headers, std::nullopt); };
  // An empty piece is skipped because it would take up a place in the channel and could read as
  // "\0", which means that nothing arrived in time. A false from send, once either side has
  // closed, goes back to the client as the sink's result.
  auto sink = [&](std::string_view piece) { return piece.empty() || channel.send(AiMessage::Kind::Data, piece); };
  auto outcome = client.send(request, sink, on_head);
  // The start is still blocked in wait, so the head is settled here even if the client reported no
  // error. No message is queued, as no id has been given out to read it with.
  if (!head.settled()) {
    auto* error = std::get_if<HttpError>(&outcome);
    head.settle(0, {}, error ? *error : HttpError{HttpFailure::Other, "no answer"});
  } else if (std::holds_alternative<HttpResponse>(outcome)) {
    channel.send(AiMessage::end());
  } else if (const auto& error = std::get<HttpError>(outcome); error.kind != HttpFailure::Aborted) {
    channel.send(AiMessage::error("The model server stopped: " + error.message));
  }
  // This also ends an aborted transfer, which queues no message of its own: once the queue is
  // empty, a read gets "\1".
  channel.close_sending();
}

}  // namespace

HeaderPairs model_response_headers(const Headers& fields) {
  HeaderPairs pairs;
  for (const auto& [name, value] : fields) {
    std::string lower = ascii_lower(name);
    if (lower == "set-cookie" || !is_visible_value(value)) continue;
    pairs.emplace_back(std::move(lower), value);
  }
  return pairs;
}

nlohmann::ordered_json AiHead::to_json() const {
  nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
  // Each header becomes an array such as ["content-type", "text/plain"], which keeps the order of
  // the pairs.
  for (const auto& [name, value] : headers) pairs.push_back({name, value});
  nlohmann::ordered_json head = nlohmann::ordered_json::object();
  head["id"] = id;
  head["status"] = status;
  head["headers"] = std::move(pairs);
  return head;
}

// The flag reaches the client through http->stop, while closing the channel frees a task blocked
// on a full queue. Call this without the table's mutex: closing can answer a waiting read on this
// very thread, and the forget in that answer locks the mutex.
void AiRequestTable::Task::abort() const {
  stop->store(true);
  channel->close_sending();
}

AiRequestTable::AiRequestTable(AiRequestSettings settings)
    : settings_(std::move(settings)), transfers_(std::make_shared<WorkQueue>(WorkQueue::kUnlimited)) {}

// Reads in progress may outlast the table, as they hold their reader and the shared entries
// themselves; aborting lets those still waiting answer with the end.
AiRequestTable::~AiRequestTable() {
  std::map<uint64_t, Entry> open;
  {
    std::lock_guard lock(open_->mutex);
    open.swap(open_->entries);
  }
  for (auto& [id, entry] : open) entry.task.abort();
}

size_t AiRequestTable::open_requests() {
  std::lock_guard lock(open_->mutex);
  return open_->entries.size();
}

// The caller holds the mutex, and aborts what it gets back after releasing it. No timer drives the
// sweep, so an idle entry keeps its place until the next start that passes its checks.
std::vector<AiRequestTable::Entry> AiRequestTable::take_expired(std::chrono::steady_clock::time_point now) {
  std::vector<Entry> expired;
  auto& entries = open_->entries;
  for (auto it = entries.begin(); it != entries.end();) {
    if (now - it->second.touched >= kAiIdleLimit) {
      expired.push_back(std::move(it->second));
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

void AiRequestTable::release_slot() {
  std::lock_guard lock(open_->mutex);
  --open_->starting;
}

std::variant<AiHead, std::string> AiRequestTable::start(const Request& request) {
  auto checked = check_model_request(request, settings_.allowed_ports());
  if (auto* refusal = std::get_if<std::string>(&checked)) return std::move(*refusal);
  Url url = std::move(std::get<Url>(checked));
  const std::string target = url.hostname() + ":" + std::to_string(url.port_or_default().value_or(0));

  {
    std::vector<Entry> expired;
    std::unique_lock lock(open_->mutex);
    expired = take_expired(settings_.now());
    // Starts still waiting for their head hold a place too.
    const bool full = open_->entries.size() + open_->starting >= kMaxAiRequests;
    // Taken under the same lock as the check, so two starts can't both get the last place. Once
    // taken, the place is given back before each later return.
    if (!full) ++open_->starting;
    lock.unlock();
    for (const Entry& entry : expired) entry.task.abort();
    if (full) return std::string("Too many requests to the local model at once.");
  }

  auto http = std::make_shared<HttpRequest>();
  http->method = request.method == "POST" ? "POST" : "GET";
  // A fragment is not part of what HTTP sends to a server.
  url.set_fragment(std::nullopt);
  http->url = url.href();
  for (const auto& [name, value] : request.headers) {
    // A header outside the admitted ones is dropped silently, whereas an admitted one with a bad
    // value refuses the whole start.
    if (!is_admitted_header(name)) continue;
    if (!is_sendable_value(value)) {
      release_slot();
      return "Couldn't reach " + target + ": invalid header value";
    }
    http->headers.emplace_back(name, value);
  }
  http->body = request.body;
  http->only_given_headers = true;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  http->stop = [stop] { return stop->load(); };

  auto channel = std::make_shared<AiChannel>(kAiChannelCapacity);
  auto head = std::make_shared<HeadWait>();
  try {
    // The task holds a bare pointer, so a client given in the settings has to outlive the
    // transfers. The request, channel and head are shared and need no such care.
    const HttpClient* client = settings_.client ? settings_.client : &local_ai_client();
    transfers_->submit([client, http, channel, head] { run_ai_request(*client, *http, *channel, *head); });
  } catch (const std::exception& e) {
    release_slot();
    return "Couldn't reach " + target + ": " + e.what();
  }
  head->wait();
  if (head->failure) {
    release_slot();
    return start_failure(*head->failure, target, http->url);
  }

  const uint64_t id = next_id_.fetch_add(1);
  {
    std::lock_guard lock(open_->mutex);
    // The reservation becomes an entry under one lock, so the total that other starts check
    // neither dips nor counts this request twice.
    --open_->starting;
    // Chunks may have been queued before this reader exists. They are not lost, since a read looks
    // into the channel before it waits.
    open_->entries.emplace(id, Entry{std::make_shared<AiReader>(channel), Task{stop, channel}, settings_.now()});
  }
  return AiHead{id, head->status, model_response_headers(head->headers)};
}

void AiRequestTable::read(uint64_t id, ReadDone done) {
  std::shared_ptr<AiReader> reader;
  {
    std::lock_guard lock(open_->mutex);
    auto it = open_->entries.find(id);
    if (it != open_->entries.end()) {
      // Idle time counts from the start of the latest read, not from its answer.
      it->second.touched = settings_.now();
      reader = it->second.reader;
    }
  }
  if (!reader) return done("\2This request is no longer open.", nullptr);
  // The read keeps the reader until it has answered, as the entry may go
  // meanwhile.
  reader->read(settings_.read_wait, [open = open_, id, reader, done = std::move(done)](AiAnswer answer) {
    // The entry goes before the answer is handed over, so its place is free by the time the caller
    // learns of the end. Holding the shared entries instead of the table lets this run after the
    // table is gone.
    if (answer.closes) open->forget(id);
    done(std::move(answer.bytes), std::move(answer.turn));
  });
}

std::string AiRequestTable::read(uint64_t id) {
  auto answered = std::make_shared<std::promise<std::string>>();
  auto answer = answered->get_future();
  // The turn is dropped as soon as this callback returns, so the request's next read isn't held
  // up.
  read(id, [answered](std::string bytes, std::shared_ptr<void>) { answered->set_value(std::move(bytes)); });
  return answer.get();
}

void AiRequestTable::Open::forget(uint64_t id) {
  std::shared_ptr<AiReader> dropped;  // let go of outside the lock
  std::lock_guard lock(mutex);
  auto it = entries.find(id);
  // A cancel, a sweep or the destructor may have taken the entry first.
  if (it == entries.end()) return;
  dropped = std::move(it->second.reader);
  entries.erase(it);
}

// An unknown id is ignored, so cancelling twice does no harm. A read still waiting for a message
// is answered with "\1", as if the body were complete.
void AiRequestTable::cancel(uint64_t id) {
  std::optional<Entry> cancelled;
  {
    std::lock_guard lock(open_->mutex);
    auto it = open_->entries.find(id);
    if (it == open_->entries.end()) return;
    cancelled = std::move(it->second);
    open_->entries.erase(it);
  }
  cancelled->task.abort();
}

AiRequestTable& ai_request_table() {
  // Kept for the life of the process: transfers may still run at exit.
  static AiRequestTable* table = new AiRequestTable(
      AiRequestSettings{nullptr, [] { return allowed_model_ports(settings_snapshot().localAiPorts); }});
  return *table;
}

}  // namespace vr

#pragma once
// Requests to model servers on this computer, made for the dashboard: a start
// sends the request and answers the response head; the body then flows
// through a bounded channel, which the page drains with long-polling reads;
// a cancel abandons the request. At most eight are open at once, and an open
// request nobody has read for ten minutes is dropped by the next start.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "local_ai/channel.h"
#include "local_ai/request.h"
#include "net/http.h"

namespace vr {

class WorkQueue;

inline constexpr size_t kMaxAiRequests = 8;
inline constexpr std::chrono::seconds kAiIdleLimit{600};
inline constexpr std::chrono::seconds kAiReadWait{15};
inline constexpr size_t kAiChannelCapacity = 64;
// The most bytes one read of the application's requests answers: the kind
// byte and a batch, passed by at most one piece of the body. The reads of one
// request hold one such answer at a time (AiAnswer::turn).
inline constexpr size_t kMaxAiReadBytes = 1 + AiChannel::kBatch + kLocalAiPiece;

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The response headers a page may see: names in lower case, one pair per
// value, without Set-Cookie and without values holding a byte outside
// visible ASCII other than tab.
HeaderPairs model_response_headers(const Headers& fields);

struct AiRequestSettings {
  const HttpClient* client = nullptr;  // local_ai_client() when null
  // The ports a request may use, asked once per start.
  std::function<std::vector<uint16_t>()> allowed_ports;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::steady_clock::duration read_wait = kAiReadWait;
};

struct AiHead {
  uint64_t id = 0;
  int status = 0;
  HeaderPairs headers;

  // {"id":…,"status":…,"headers":[[name,value],…]}
  nlohmann::ordered_json to_json() const;
};

class AiRequestTable {
 public:
  explicit AiRequestTable(AiRequestSettings settings);
  // Aborts every open request.
  ~AiRequestTable();
  AiRequestTable(const AiRequestTable&) = delete;
  AiRequestTable& operator=(const AiRequestTable&) = delete;

  // Sends the request and waits for the response head: the head of the new
  // open request, or the sentence the page is refused with.
  std::variant<AiHead, std::string> start(const Request& request);
  // The next part of the answer of request `id`, as raw bytes (see AiReader),
  // handed to `done` once it is there, with what the request's next read
  // waits for (AiAnswer::turn; null when nothing waits): the caller keeps it
  // as long as it keeps the bytes. Reads of one request take turns, and a
  // read that waits holds no thread. `done` runs on whichever thread
  // settles the read.
  using ReadDone = std::function<void(std::string bytes, std::shared_ptr<void> turn)>;
  void read(uint64_t id, ReadDone done);
  // The same, waiting here for the answer (taken in as it is returned).
  std::string read(uint64_t id);
  // Abandons the request; nothing happens for an id that is not open.
  void cancel(uint64_t id);

  size_t open_requests();

 private:
  // Stops the task that moves one answer into its channel.
  struct Task {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<AiChannel> channel;
    void abort() const;
  };
  struct Entry {
    std::shared_ptr<AiReader> reader;
    Task task;
    std::chrono::steady_clock::time_point touched;
  };
  // The open requests, shared with the reads under way: a read that ends its
  // request forgets it, even one that ends as the table goes away. Stopping
  // a task may answer a read at once, which forgets its entry: tasks are
  // stopped only with the lock let go.
  struct Open {
    std::mutex mutex;
    std::map<uint64_t, Entry> entries;
    size_t starting = 0;  // starts waiting for their head

    void forget(uint64_t id);
  };

  // Takes out the entries idle for too long (lock held); the caller stops
  // their tasks once it has let go of the lock.
  std::vector<Entry> take_expired(std::chrono::steady_clock::time_point now);
  void release_slot();

  AiRequestSettings settings_;
  std::shared_ptr<WorkQueue> transfers_;
  std::shared_ptr<Open> open_ = std::make_shared<Open>();
  std::atomic<uint64_t> next_id_{1};
};

// The application's table: the ports of the stored settings, the local AI
// client, the real clock.
AiRequestTable& ai_request_table();

}  // namespace vr

#pragma once
// How one model answer's body travels from the task that reads it from the
// model server to the page's reads: a bounded queue of messages. The task
// waits while the queue is full, so a page that reads slowly slows the model
// server down instead of filling memory.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vr {

struct AiMessage {
  enum class Kind { Data, End, Error };
  Kind kind = Kind::Data;
  std::string bytes;  // the chunk, or the error sentence

  static AiMessage data(std::string bytes) { return {Kind::Data, std::move(bytes)}; }
  static AiMessage end() { return {Kind::End, {}}; }
  static AiMessage error(std::string text) { return {Kind::Error, std::move(text)}; }
};

class AiChannel {
 public:
  explicit AiChannel(size_t capacity);
  AiChannel(const AiChannel&) = delete;
  AiChannel& operator=(const AiChannel&) = delete;

  // Queues a message, waiting while the queue is full. False, queueing
  // nothing, once the sending side is closed or the reading side is gone.
  bool send(AiMessage message);
  // No more messages; what is queued stays readable.
  void close_sending();
  // Nobody reads any more: a waiting or later send fails.
  void close_reading();

  enum class Got { Message, Empty, Closed };
  // The next message, waiting until `deadline`: Empty when it passed first,
  // Closed when the sending side is closed and nothing is left.
  Got receive(AiMessage& out, std::chrono::steady_clock::time_point deadline);
  // The next message only if one is waiting.
  Got try_receive(AiMessage& out);

 private:
  Got take(AiMessage& out);  // with the lock held

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<AiMessage> queue_;
  bool sending_closed_ = false;
  bool reading_closed_ = false;
};

// The reading end of one request's answer: the channel, a slot for an End
// or Error that a read took early, and a lock that lets one read run at a
// time. Dropping the last reference closes the channel's reading side.
class AiReader {
 public:
  // A read joins waiting chunks while its answer is shorter than this.
  static constexpr size_t kBatch = 1024 * 1024;

  explicit AiReader(std::shared_ptr<AiChannel> channel) : channel_(std::move(channel)) {}
  ~AiReader() { channel_->close_reading(); }
  AiReader(const AiReader&) = delete;
  AiReader& operator=(const AiReader&) = delete;

  struct Answer {
    std::string bytes;    // the read's answer: the kind byte, then data or text
    bool closes = false;  // the request is finished (End, Error, channel closed)
  };
  // Waits for the next message (after any read of this request that runs
  // already) for at most `wait`, and answers it as the page sees it:
  // "\0" when nothing came, "\0" + data, "\1" at the end, "\2" + text.
  Answer read(std::chrono::steady_clock::duration wait);

 private:
  std::shared_ptr<AiChannel> channel_;
  std::mutex reading_;
  std::optional<AiMessage> held_;  // guarded by reading_
};

}  // namespace vr

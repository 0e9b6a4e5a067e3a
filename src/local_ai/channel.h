#pragma once
// How one model answer's body travels from the task that reads it from the
// model server to the page's reads: a bounded queue. The task waits while 64
// messages (chunks, the end or an error) are queued, so a page that reads
// slowly slows the model server down instead of filling memory.
//
// A read answers every chunk that is waiting, joined, up to 1 MiB (passing
// it by at most one chunk). The chunks are joined as they arrive: a chunk
// joins the last one queued while that holds less than 1 MiB, already behind
// the kind byte of the answer, so a read hands its answer over without
// copying it and the sender's copy is the only one.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vr {

struct AiMessage {
  enum class Kind { Data, End, Error };
  Kind kind = Kind::Data;
  std::string bytes;  // the chunk, or the error sentence

  static AiMessage data(std::string_view bytes) { return {Kind::Data, std::string(bytes)}; }
  static AiMessage end() { return {Kind::End, {}}; }
  static AiMessage error(std::string text) { return {Kind::Error, std::move(text)}; }
};

// What a read answers, as the page gets it: the kind byte, then data or text.
//   "\0"          nothing arrived in time; the request stays open
//   "\0" + data   the next part of the body
//   "\1"          the body is complete
//   "\2" + text   the request failed
struct AiAnswer {
  std::string bytes;
  bool closes = false;  // the request is finished
  // With an answer that carries data: the next read of the request takes its
  // turn only once this is let go of. Whoever keeps the bytes for the page
  // keeps it as long as they are kept, so one request's reads never hold
  // more than one answer's data at a time, however many of them there are.
  std::shared_ptr<void> turn;
};

class AiChannel {
 public:
  static constexpr size_t kBatch = 1024 * 1024;

  explicit AiChannel(size_t capacity, size_t batch = kBatch);
  AiChannel(const AiChannel&) = delete;
  AiChannel& operator=(const AiChannel&) = delete;

  // Queues a message, waiting while the queue is full. False, queueing
  // nothing, once the sending side is closed or the reading side is gone.
  bool send(const AiMessage& message) { return send(message.kind, message.bytes); }
  bool send(AiMessage::Kind kind, std::string_view bytes);
  // No more messages; what is queued stays readable, then reads as the end.
  void close_sending();
  // Nobody reads any more: a waiting or later send fails.
  void close_reading();

  // The next answer when there is one without waiting: a message is queued,
  // or the sending side has closed (the end).
  std::optional<AiAnswer> try_read();
  // `ready` is called, outside the channel's lock and on the sender's
  // thread, whenever a message is queued into an empty queue and when the
  // sending side closes. Replaces the earlier one.
  void on_ready(std::function<void()> ready);

 private:
  // Queued: chunks joined into one answer ("\0" and their bytes), an end or
  // an error, with how many messages it stands for.
  struct Queued {
    AiMessage::Kind kind;
    std::string bytes;
    size_t messages = 1;
  };

  const size_t capacity_;
  const size_t batch_;
  std::mutex mutex_;
  std::condition_variable changed_;  // room for a sender
  std::deque<Queued> queue_;
  size_t messages_ = 0;  // messages sent and not read yet
  bool sending_closed_ = false;
  bool reading_closed_ = false;
  std::function<void()> ready_;
};

// The reading end of one request's answer, shared by the request's entry
// and the reads in progress. Reads take turns in the order they came, a turn
// coming once the answer before it that carried data has been let go of
// (AiAnswer::turn); a read that waits for its turn or for a message holds no
// thread. Dropping the reader closes the channel's reading side.
class AiReader {
 public:
  using Done = std::function<void(AiAnswer)>;

  explicit AiReader(std::shared_ptr<AiChannel> channel);
  ~AiReader();
  AiReader(const AiReader&) = delete;
  AiReader& operator=(const AiReader&) = delete;

  // Once every earlier read has answered and the data of the last of them
  // has been let go of, answers through `done` with the next message: at
  // once when one is waiting, else when one arrives, or with nothing ("\0")
  // once `wait` has passed. `done` runs on whichever thread settles the read
  // (the caller's, the sender's or the deadlines' thread). The reader must
  // outlive its reads: the caller keeps it.
  void read(std::chrono::steady_clock::duration wait, Done done);
  // The same, waiting here for the answer.
  AiAnswer read(std::chrono::steady_clock::duration wait);

 private:
  struct Turns;
  std::shared_ptr<AiChannel> channel_;
  std::shared_ptr<Turns> turns_;
};

}  // namespace vr

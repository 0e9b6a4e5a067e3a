#include "local_ai/channel.h"

#include <future>
#include <system_error>
#include <utility>

#include "commands/task_pool.h"

namespace vr {
namespace {

// A chunk this large (a fast stream) gets room for a whole batch.
constexpr size_t kLargeChunk = 16 * 1024;

}  // namespace

AiChannel::AiChannel(size_t capacity, size_t batch) : capacity_(capacity), batch_(batch) {}

bool AiChannel::send(AiMessage::Kind kind, std::string_view bytes) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return messages_ < capacity_ || sending_closed_ || reading_closed_; });
  if (sending_closed_ || reading_closed_) return false;
  ++messages_;
  if (kind == AiMessage::Kind::Data && !queue_.empty() && queue_.back().kind == AiMessage::Kind::Data &&
      queue_.back().bytes.size() - 1 < batch_) {
    // Joins the answer still short of a batch; a read waits only on an
    // empty queue, so nobody needs telling.
    queue_.back().bytes.append(bytes);
    ++queue_.back().messages;
    return true;
  }
  const bool was_empty = queue_.empty();
  Queued queued{kind, {}};
  if (kind == AiMessage::Kind::Data) {
    // A large chunk comes from a fast stream whose next chunks will join
    // it: room for a whole batch is made at once rather than grown.
    queued.bytes.reserve(1 + bytes.size() + (bytes.size() >= kLargeChunk ? batch_ : 0));
    queued.bytes.push_back('\0');
  }
  queued.bytes.append(bytes);
  queue_.push_back(std::move(queued));
  if (!was_empty || !ready_) return true;
  std::function<void()> ready = ready_;
  lock.unlock();
  ready();
  return true;
}

void AiChannel::close_sending() {
  std::unique_lock lock(mutex_);
  sending_closed_ = true;
  changed_.notify_all();
  std::function<void()> ready = ready_;
  lock.unlock();
  if (ready) ready();
}

void AiChannel::close_reading() {
  std::deque<Queued> dropped;  // freed outside the lock
  std::lock_guard lock(mutex_);
  reading_closed_ = true;
  dropped.swap(queue_);
  changed_.notify_all();
}

void AiChannel::on_ready(std::function<void()> ready) {
  std::function<void()> dropped;  // let go of outside the lock
  std::lock_guard lock(mutex_);
  dropped = std::exchange(ready_, std::move(ready));
}

std::optional<AiAnswer> AiChannel::try_read() {
  std::unique_lock lock(mutex_);
  if (queue_.empty()) {
    // Ended without its end, as after a cancel.
    if (sending_closed_) return AiAnswer{std::string(1, '\1'), true, nullptr};
    return std::nullopt;
  }
  // The first answer waiting is the whole of what a read takes: chunks
  // joined up to a batch (another one queued behind it only once it had
  // reached the batch), or an end or an error, which a read takes only when
  // nothing is in front of it.
  Queued front = std::move(queue_.front());
  queue_.pop_front();
  const bool was_full = messages_ >= capacity_;
  messages_ -= front.messages;
  lock.unlock();
  if (was_full) changed_.notify_all();
  switch (front.kind) {
    case AiMessage::Kind::Data:
      return AiAnswer{std::move(front.bytes), false, nullptr};
    case AiMessage::Kind::End:
      return AiAnswer{std::string(1, '\1'), true, nullptr};
    case AiMessage::Kind::Error:
      return AiAnswer{'\2' + front.bytes, true, nullptr};
  }
  return AiAnswer{std::string(1, '\1'), true, nullptr};
}

// The reads of one request, first come first served. The first read has the
// turn: it is answered at once when the channel has something, or waits for
// the channel to tell it (ready) or for its deadline (expire), whichever
// comes first; then the next read gets the turn, once the data of the one
// before has been let go of (let_go).
struct AiReader::Turns : std::enable_shared_from_this<AiReader::Turns> {
  struct Read {
    std::chrono::steady_clock::duration wait;
    Done done;
  };

  explicit Turns(std::shared_ptr<AiChannel> c) : channel(std::move(c)) {}

  void add(Read read);
  void ready();
  void expire(uint64_t number);
  void let_go();
  void resume();

  // The data of an answer, kept: the next turn waits until it goes.
  struct Held {
    explicit Held(std::weak_ptr<Turns> t) : turns(std::move(t)) {}
    ~Held() {
      if (auto t = turns.lock()) t->let_go();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    std::weak_ptr<Turns> turns;
  };

 private:
  void take_turns(std::unique_lock<std::mutex>& lock);
  void answer_first(std::unique_lock<std::mutex>& lock, AiAnswer answer);

  std::shared_ptr<AiChannel> channel;
  std::mutex mutex;
  std::deque<Read> reads;  // the first has the turn
  bool taking = false;     // a thread hands out turns, or the first read waits
  bool waiting = false;    // the first read waits for a message
  bool held = false;       // the data last answered is still kept
  bool paused = false;     // the first read waits for it to be let go of
  uint64_t turn = 0;       // the number of the wait under way
  Deadlines::Id deadline = 0;
};

void AiReader::Turns::add(Read read) {
  auto keep = shared_from_this();  // an answer may let go of the reader
  std::unique_lock lock(mutex);
  reads.push_back(std::move(read));
  if (taking) return;  // its turn comes
  taking = true;
  take_turns(lock);
}

// Answers the first read and lets go of the lock meanwhile: the answer may
// take other locks (the request table's) and runs no code of ours under this
// one.
void AiReader::Turns::answer_first(std::unique_lock<std::mutex>& lock, AiAnswer answer) {
  Done done = std::move(reads.front().done);
  reads.pop_front();
  if (answer.bytes.size() > 1 && answer.bytes[0] == '\0') {
    held = true;
    answer.turn = std::make_shared<Held>(weak_from_this());
  }
  lock.unlock();
  done(std::move(answer));
  done = nullptr;
  lock.lock();
}

void AiReader::Turns::take_turns(std::unique_lock<std::mutex>& lock) {
  while (!reads.empty()) {
    if (held) {
      paused = true;
      return;
    }
    std::optional<AiAnswer> answer = channel->try_read();
    if (!answer) {
      waiting = true;
      const uint64_t number = ++turn;
      try {
        std::weak_ptr<Turns> self = weak_from_this();
        deadline = shared_deadlines().schedule(std::chrono::steady_clock::now() + reads.front().wait, [self, number] {
          if (auto turns = self.lock()) turns->expire(number);
        });
        return;
      } catch (const std::system_error&) {
        // No thread to wait with: the read answers that nothing came.
        waiting = false;
        answer = AiAnswer{std::string(1, '\0'), false, nullptr};
      }
    }
    answer_first(lock, std::move(*answer));
  }
  taking = false;
}

void AiReader::Turns::ready() {
  std::unique_lock lock(mutex);
  if (!waiting) return;
  std::optional<AiAnswer> answer = channel->try_read();
  if (!answer) return;
  waiting = false;
  shared_deadlines().cancel(deadline);
  answer_first(lock, std::move(*answer));
  take_turns(lock);
}

void AiReader::Turns::expire(uint64_t number) {
  std::unique_lock lock(mutex);
  if (!waiting || number != turn) return;  // answered meanwhile
  waiting = false;
  answer_first(lock, AiAnswer{std::string(1, '\0'), false, nullptr});
  take_turns(lock);
}

void AiReader::Turns::let_go() {
  std::unique_lock lock(mutex);
  held = false;
  if (!paused) return;  // the thread handing out turns goes on by itself
  paused = false;
  lock.unlock();
  // The data is often let go of where answering the next read in place
  // would run inside its keeper's own work (the main loop, in the middle of
  // handing an answer over): the turns go on on the deadlines' thread.
  try {
    shared_deadlines().schedule(std::chrono::steady_clock::now(), [self = weak_from_this()] {
      if (auto turns = self.lock()) turns->resume();
    });
  } catch (...) {
    resume();  // no thread to go on with: here, rather than never
  }
}

void AiReader::Turns::resume() {
  std::unique_lock lock(mutex);
  take_turns(lock);
}

AiReader::AiReader(std::shared_ptr<AiChannel> channel)
    : channel_(std::move(channel)), turns_(std::make_shared<Turns>(channel_)) {
  channel_->on_ready([turns = std::weak_ptr<Turns>(turns_)] {
    if (auto t = turns.lock()) t->ready();
  });
}

AiReader::~AiReader() {
  channel_->on_ready(nullptr);
  channel_->close_reading();
}

void AiReader::read(std::chrono::steady_clock::duration wait, Done done) {
  turns_->add(Turns::Read{wait, std::move(done)});
}

AiAnswer AiReader::read(std::chrono::steady_clock::duration wait) {
  auto answered = std::make_shared<std::promise<AiAnswer>>();
  auto answer = answered->get_future();
  read(wait, [answered](AiAnswer a) { answered->set_value(std::move(a)); });
  return answer.get();
}

}  // namespace vr

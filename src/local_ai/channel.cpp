#include "local_ai/channel.h"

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
    // empty queue, so nobody needs waking.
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
  // Woken after the unlock, a waiting read finds the lock free.
  lock.unlock();
  if (was_empty) changed_.notify_all();
  return true;
}

void AiChannel::close_sending() {
  std::lock_guard lock(mutex_);
  sending_closed_ = true;
  changed_.notify_all();
}

void AiChannel::close_reading() {
  std::deque<Queued> dropped;  // freed outside the lock
  std::lock_guard lock(mutex_);
  reading_closed_ = true;
  dropped.swap(queue_);
  changed_.notify_all();
}

AiAnswer AiChannel::read(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return !queue_.empty() || sending_closed_; });
  if (queue_.empty()) {
    if (sending_closed_) return {std::string(1, '\1'), true};  // ended without its end, as after a cancel
    return {std::string(1, '\0'), false};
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
      return {std::move(front.bytes), false};
    case AiMessage::Kind::End:
      return {std::string(1, '\1'), true};
    case AiMessage::Kind::Error:
      return {'\2' + front.bytes, true};
  }
  return {std::string(1, '\1'), true};
}

AiAnswer AiReader::read(std::chrono::steady_clock::duration wait) {
  std::lock_guard lock(reading_);
  return channel_->read(std::chrono::steady_clock::now() + wait);
}

}  // namespace vr

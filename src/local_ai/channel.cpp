#include "local_ai/channel.h"

#include <vector>

namespace vr {

AiChannel::AiChannel(size_t capacity, size_t batch) : capacity_(capacity), batch_(batch) {}

bool AiChannel::send(AiMessage::Kind kind, std::string_view bytes) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.size() < capacity_ || sending_closed_ || reading_closed_; });
  if (sending_closed_ || reading_closed_) return false;
  const bool was_empty = queue_.empty();
  queue_.push_back(AiMessage{kind, std::string(bytes)});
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
  std::deque<AiMessage> dropped;  // freed outside the lock
  std::lock_guard lock(mutex_);
  reading_closed_ = true;
  dropped.swap(queue_);
  changed_.notify_all();
}

AiAnswer AiChannel::read(std::chrono::steady_clock::time_point deadline) {
  std::vector<AiMessage> taken;
  size_t total = 0;
  {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return !queue_.empty() || sending_closed_; });
    if (queue_.empty()) {
      if (sending_closed_) return {std::string(1, '\1'), true};  // ended without its end, as after a cancel
      return {std::string(1, '\0'), false};
    }
    AiMessage& front = queue_.front();
    if (front.kind != AiMessage::Kind::Data) {
      AiAnswer answer{front.kind == AiMessage::Kind::End ? std::string(1, '\1') : '\2' + front.bytes, true};
      queue_.pop_front();
      changed_.notify_all();
      return answer;
    }
    // The first chunk, then what waits behind it while the answer is shorter
    // than a batch; an end or an error stays for the next read.
    const bool was_full = queue_.size() >= capacity_;
    do {
      total += queue_.front().bytes.size();
      taken.push_back(std::move(queue_.front()));
      queue_.pop_front();
    } while (total < batch_ && !queue_.empty() && queue_.front().kind == AiMessage::Kind::Data);
    lock.unlock();
    if (was_full) changed_.notify_all();
  }

  // Joined outside the lock, so the sender goes on meanwhile.
  std::string answer;
  answer.reserve(1 + total);
  answer.push_back('\0');
  for (const AiMessage& chunk : taken) answer += chunk.bytes;
  return {std::move(answer), false};
}

AiAnswer AiReader::read(std::chrono::steady_clock::duration wait) {
  std::lock_guard lock(reading_);
  return channel_->read(std::chrono::steady_clock::now() + wait);
}

}  // namespace vr

#include "local_ai/channel.h"

namespace vr {

AiChannel::AiChannel(size_t capacity) : capacity_(capacity) {}

bool AiChannel::send(AiMessage message) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.size() < capacity_ || sending_closed_ || reading_closed_; });
  if (sending_closed_ || reading_closed_) return false;
  queue_.push_back(std::move(message));
  changed_.notify_all();
  return true;
}

void AiChannel::close_sending() {
  std::lock_guard lock(mutex_);
  sending_closed_ = true;
  changed_.notify_all();
}

void AiChannel::close_reading() {
  std::lock_guard lock(mutex_);
  reading_closed_ = true;
  queue_.clear();
  changed_.notify_all();
}

AiChannel::Got AiChannel::take(AiMessage& out) {
  if (queue_.empty()) return sending_closed_ ? Got::Closed : Got::Empty;
  const bool was_full = queue_.size() >= capacity_;
  out = std::move(queue_.front());
  queue_.pop_front();
  if (was_full) changed_.notify_all();
  return Got::Message;
}

AiChannel::Got AiChannel::receive(AiMessage& out, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return !queue_.empty() || sending_closed_; });
  return take(out);
}

AiChannel::Got AiChannel::try_receive(AiMessage& out) {
  std::lock_guard lock(mutex_);
  return take(out);
}

AiReader::Answer AiReader::read(std::chrono::steady_clock::duration wait) {
  std::lock_guard lock(reading_);
  AiMessage message;
  if (held_) {
    message = std::move(*held_);
    held_.reset();
  } else {
    switch (channel_->receive(message, std::chrono::steady_clock::now() + wait)) {
      case AiChannel::Got::Empty:
        return {std::string(1, '\0'), false};
      case AiChannel::Got::Closed:
        return {std::string(1, '\1'), true};
      case AiChannel::Got::Message:
        break;
    }
  }

  switch (message.kind) {
    case AiMessage::Kind::End:
      return {std::string(1, '\1'), true};
    case AiMessage::Kind::Error:
      return {'\2' + message.bytes, true};
    case AiMessage::Kind::Data:
      break;
  }
  std::string answer;
  answer.reserve(1 + message.bytes.size());
  answer.push_back('\0');
  answer += message.bytes;
  // Join what is waiting already; the length is tested before each message,
  // so the answer passes the batch by at most one chunk.
  while (answer.size() - 1 < kBatch) {
    AiMessage next;
    if (channel_->try_receive(next) != AiChannel::Got::Message) break;
    if (next.kind != AiMessage::Kind::Data) {
      held_ = std::move(next);
      break;
    }
    answer += next.bytes;
  }
  return {std::move(answer), false};
}

}  // namespace vr

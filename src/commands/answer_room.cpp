/*
 * Shares a budget of bytes among calls, starting them strictly in the order they entered. A call
 * reserves the most it may need before it starts, and holds that through a Place. When the true
 * size is known, Place::keep swaps the reservation for a mark of that size, and the bytes return
 * when the mark's last copy goes. Whatever frees bytes or shortens the queue ends in hand_out,
 * which starts the calls that now fit. One mutex guards the count and the queue, and callbacks run
 * with it released.
 */
#include "commands/answer_room.h"

#include <algorithm>
#include <utility>

namespace vr {

// An answer's mark: its bytes go back to the room with the mark's last copy.
struct AnswerRoom::Kept {
  // The mark owns a reference to the room, so the room outlives every mark and the destructor can
  // still reach it.
  Kept(std::shared_ptr<AnswerRoom> room, size_t bytes) : room(std::move(room)), bytes(bytes) {}
  ~Kept() { room->give_back(bytes); }
  // A copy of the object itself would give the same bytes back twice; sharing goes through the
  // shared_ptr instead.
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  std::shared_ptr<AnswerRoom> room;
  size_t bytes;
};

// The room must be owned by a shared_ptr, since marks and places are built from
// shared_from_this().
std::shared_ptr<AnswerRoom> AnswerRoom::make(size_t budget) {
  return std::shared_ptr<AnswerRoom>(new AnswerRoom(budget));
}

// Called with the mutex held. An empty room takes a call of any size, since one larger than the
// budget would otherwise wait forever and block those behind it. Testing most against the budget
// first keeps the unsigned subtraction from wrapping. With a budget of 100 and 60 counted, a call
// for 40 fits (60 <= 60) and one for 41 does not (60 <= 59).
bool AnswerRoom::fits(size_t most) const { return counted_ == 0 || (most <= budget_ && counted_ <= budget_ - most); }

// Counts bytes without asking whether they fit, so the count can pass the budget; calls still
// waiting are then held back until enough is returned.
std::shared_ptr<void> AnswerRoom::keep(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    counted_ += bytes;
  }
  return std::make_shared<Kept>(shared_from_this(), bytes);
}

// If there is room, start can run on this thread before the ticket is returned, so it must not
// rely on the caller having stored the ticket. Otherwise it runs later, on whichever thread makes
// the room.
AnswerRoom::Ticket AnswerRoom::enter(size_t most, std::function<void(std::shared_ptr<Place>)> start) {
  std::unique_lock lock(mutex_);
  // The number is taken and the call queued under one lock, so the queue stays sorted by ticket,
  // which the binary search in leave needs.
  const Ticket ticket = next_ticket_++;
  waiting_.push_back(Waiting{ticket, most, std::move(start)});
  hand_out(lock);
  return ticket;
}

// Withdraws a call that is still waiting. If it has already been taken for starting, or has left
// before, nothing happens.
void AnswerRoom::leave(Ticket ticket) {
  // Declared outside the block so that the callback is destroyed after the mutex is released; what
  // it holds may come back into the room as it goes, and the mutex is not recursive.
  std::function<void(std::shared_ptr<Place>)> dropped;
  {
    std::unique_lock lock(mutex_);
    auto found = std::lower_bound(waiting_.begin(), waiting_.end(), ticket,
                                  [](const Waiting& w, Ticket t) { return w.ticket < t; });
    if (found == waiting_.end() || found->ticket != ticket) return;
    dropped = std::move(found->start);
    waiting_.erase(found);
    // The call that left may have been the one holding up the rest. With a budget of 100 and 60
    // counted, a first call for 50 blocks a second for 30; once the first leaves, the second fits
    // (60 <= 70).
    hand_out(lock);
  }
}

void AnswerRoom::give_back(size_t bytes) {
  std::unique_lock lock(mutex_);
  counted_ -= bytes;
  hand_out(lock);
}

// Entered and left with the lock held, but releases it around each callback, so callers must not
// count on the guarded state being unchanged afterwards. Only the front call is tested: a small
// call never overtakes a large one that is waiting.
void AnswerRoom::hand_out(std::unique_lock<std::mutex>& lock) {
  // One thread at a time starts the calls that have room, in their order;
  // room made meanwhile, on any thread, is seen by its next look.
  if (handing_out_) return;
  // Also covers a callback that enters the room or gives bytes back on this same thread: its
  // nested call returns at once and the loop below picks up the change, so starts do not nest.
  handing_out_ = true;
  while (!waiting_.empty() && fits(waiting_.front().most)) {
    // Taken off the queue before the lock is released, so leave can no longer find it and it
    // cannot start twice.
    Waiting call = std::move(waiting_.front());
    waiting_.pop_front();
    // Reserved before unlocking, so that whatever looks at the count while the callback runs
    // already sees this call's share.
    counted_ += call.most;
    lock.unlock();
    call.start(std::make_shared<Place>(shared_from_this(), call.most));
    call.start = nullptr;  // what it holds goes outside the lock
    lock.lock();
  }
  handing_out_ = false;
}

// Reservations and marks together. The value may be out of date as soon as the lock is released,
// as with waiting().
size_t AnswerRoom::counted() const {
  std::lock_guard lock(mutex_);
  return counted_;
}

size_t AnswerRoom::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

// Returns the reservation of a call that ended without keeping anything. After keep the flag is
// already false and nothing is returned here.
AnswerRoom::Place::~Place() {
  if (counted_.exchange(false)) room_->give_back(most_);
}

std::shared_ptr<void> AnswerRoom::Place::keep(size_t bytes) {
  // The mark is counted before the reservation is returned, so the bytes are never missing from
  // the count in between. For a reservation of 50 and an answer of 20 in an otherwise empty room,
  // the count goes 50, 70, 20; the other order would pass through 0 and could let in a call of any
  // size.
  std::shared_ptr<void> mark = room_->keep(bytes);
  // The exchange lets just one caller see true, so the reservation goes back once even if keep is
  // called again; a further call adds its own mark and returns nothing.
  if (counted_.exchange(false)) room_->give_back(most_);
  return mark;
}

}  // namespace vr

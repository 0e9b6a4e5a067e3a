#pragma once
// Room for command answers. An answer, once made, is kept until the page's
// side has taken it in (a large one goes over no faster than the page's web
// process reads it), so a page that sends many calls at once could make the
// application keep any number of answers. Here the bytes of the answers kept
// are counted, each until the mark that goes with it is let go of, and a
// call of a command that can make a large answer waits for room before it
// makes its answer: in arrival order, holding no thread and nothing of its
// answer. A waiting call is never refused; it only waits longer, unless it
// leaves the line (its request has ended).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vr {

class AnswerRoom : public std::enable_shared_from_this<AnswerRoom> {
 public:
  // What a call was given room for: the most bytes its answer can take,
  // counted until the answer is made, or until the place is let go of.
  class Place {
   public:
    Place(std::shared_ptr<AnswerRoom> room, size_t most) : room_(std::move(room)), most_(most) {}
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // The answer, of `bytes`, is made: from now on they are counted, until
    // the mark is let go of, instead of the place. Once only; a later
    // answer is counted as one without a place.
    std::shared_ptr<void> keep(size_t bytes);

   private:
    std::shared_ptr<AnswerRoom> room_;
    size_t most_;
    std::atomic<bool> counted_{true};
  };

  // `budget`: the bytes of answers kept and places given beyond which a
  // call waits.
  static std::shared_ptr<AnswerRoom> make(size_t budget);

  // Counts an answer of `bytes` that needed no place, until the mark is let
  // go of (on any thread).
  std::shared_ptr<void> keep(size_t bytes);

  // Runs `start` with a place for an answer of at most `most` bytes once
  // there is room for it and every call that came before has been started
  // or has left: at once, or later on the thread that makes the room (it
  // must not throw). There is room when the answers kept and the places
  // given leave `most` within the budget, or when nothing is kept or given.
  // Returns the call's ticket.
  using Ticket = uint64_t;
  Ticket enter(size_t most, std::function<void(std::shared_ptr<Place>)> start);

  // The call of `ticket` leaves the line unstarted, if it still waits (what
  // `start` holds is let go of here), and the calls behind it that now have
  // room start.
  void leave(Ticket ticket);

  // What is counted now, and the calls waiting.
  size_t counted() const;
  size_t waiting() const;

 private:
  struct Kept;
  struct Waiting {
    Ticket ticket;
    size_t most;
    std::function<void(std::shared_ptr<Place>)> start;
  };
  explicit AnswerRoom(size_t budget) : budget_(budget) {}
  bool fits(size_t most) const;
  // Takes `bytes` off the count and starts the calls that now have room.
  void give_back(size_t bytes);
  // Starts the waiting calls that have room, in their order.
  void hand_out(std::unique_lock<std::mutex>& lock);

  const size_t budget_;
  mutable std::mutex mutex_;
  size_t counted_ = 0;  // answers kept and places given
  std::deque<Waiting> waiting_;  // by ticket
  Ticket next_ticket_ = 0;
  bool handing_out_ = false;  // a thread is starting calls
};

}  // namespace vr

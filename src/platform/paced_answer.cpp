#include "platform/paced_answer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace vr {
namespace {

constexpr guint kUnansweredMs = 2000;
constexpr const char* kPacerKey = "vr-answer-pacer";

// What one web view's answers have sent that its web process has not yet
// confirmed, and the reads waiting for it. Main thread only.
class Pacer {
 public:
  // The web view's pacer, made on first use; it lives while the view and
  // any of its answers do.
  static std::shared_ptr<Pacer> of(WebKitWebView* view) {
    if (auto* held = static_cast<std::shared_ptr<Pacer>*>(g_object_get_data(G_OBJECT(view), kPacerKey))) return *held;
    auto pacer = std::make_shared<Pacer>(view);
    pacer->self_ = pacer;
    g_object_set_data_full(G_OBJECT(view), kPacerKey, new std::shared_ptr<Pacer>(pacer), [](gpointer data) {
      auto* held = static_cast<std::shared_ptr<Pacer>*>(data);
      (*held)->view_gone();
      delete held;
    });
    return pacer;
  }

  explicit Pacer(WebKitWebView* view) : view_(view) {}

  bool may_send() const { return !view_ || questions_.size() < kPacedBurstsInFlight; }

  // Counts bytes handed to WebKit; a whole burst is followed by a question.
  void sent(size_t bytes) {
    unconfirmed_ += bytes;
    if (unconfirmed_ < kPacedAnswerBurst || !view_) return;
    unconfirmed_ = 0;
    ask();
  }

  // Runs `read`, of an answer with `left` bytes still to send, once
  // may_send() holds: the reads waiting go the fewest bytes left first, in
  // the order of waiting among equals, so a small answer never waits behind
  // the bulk of large ones, and an answer begun is finished before the next
  // of its size. A read made while reads run here waits its turn.
  void wait(size_t left, std::function<void()> read) {
    waiting_.emplace(std::make_pair(left, next_read_++), std::move(read));
    resume();
  }

 private:
  struct Question {
    std::shared_ptr<Pacer> pacer;
    uint64_t id;
  };

  // The web process answers after it has handled every step sent before.
  void ask() {
    const uint64_t id = next_question_++;
    webkit_web_view_can_execute_editing_command(
        view_, WEBKIT_EDITING_COMMAND_COPY, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Question> question(static_cast<Question*>(data));
          webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          question->pacer->answered(question->id, true);
        },
        new Question{self_.lock(), id});
    const guint timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kUnansweredMs,
        [](gpointer data) -> gboolean {
          auto* question = static_cast<Question*>(data);
          question->pacer->answered(question->id, false);
          return G_SOURCE_REMOVE;
        },
        new Question{self_.lock(), id}, [](gpointer data) { delete static_cast<Question*>(data); });
    questions_.emplace(id, timer);
  }

  void answered(uint64_t id, bool by_the_web_process) {
    auto found = questions_.find(id);
    if (found == questions_.end()) return;
    if (by_the_web_process) g_source_remove(found->second);
    questions_.erase(found);
    resume();
  }

  void resume() {
    // A read run here may send and ask again, and its answer's next read
    // joins the others.
    if (resuming_) return;
    resuming_ = true;
    const std::shared_ptr<Pacer> self = self_.lock();  // lives through the reads
    while (may_send() && !waiting_.empty()) {
      auto read = std::move(waiting_.extract(waiting_.begin()).mapped());
      read();
    }
    resuming_ = false;
  }

  // The view is finalized: what is left goes out unpaced.
  void view_gone() {
    view_ = nullptr;
    for (const auto& [id, timer] : questions_) g_source_remove(timer);
    questions_.clear();
    resume();
  }

  WebKitWebView* view_;
  std::weak_ptr<Pacer> self_;
  size_t unconfirmed_ = 0;
  uint64_t next_question_ = 0;
  std::map<uint64_t, guint> questions_;  // unanswered questions and their timers
  uint64_t next_read_ = 0;
  // By the bytes their answer has left to send, then by arrival.
  std::map<std::pair<size_t, uint64_t>, std::function<void()>> waiting_;
  bool resuming_ = false;
};

struct Body {
  std::string bytes;
  size_t offset = 0;
  std::shared_ptr<void> mark;    // let go of with the bytes
  std::shared_ptr<Pacer> pacer;  // none: unpaced

  size_t copy_to(void* buffer, size_t count) {
    const size_t n = std::min(count, bytes.size() - offset);
    std::memcpy(buffer, bytes.data() + offset, n);
    offset += n;
    if (offset == bytes.size()) {
      // All read: the bytes go now, whenever WebKit lets go of the stream.
      std::string().swap(bytes);
      offset = 0;
      mark.reset();
    }
    return n;
  }
};

}  // namespace

// A GInputStream over a Body.
struct VrPacedAnswer {
  GInputStream parent_instance;
  Body* body;
};
struct VrPacedAnswerClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(VrPacedAnswer, vr_paced_answer, G_TYPE_INPUT_STREAM)

namespace {

Body& body_of(GInputStream* stream) { return *reinterpret_cast<VrPacedAnswer*>(stream)->body; }

gssize read_now(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
  return static_cast<gssize>(body_of(stream).copy_to(buffer, count));
}

// Completes the read: a step of the body, or the cancellation.
void deliver(GTask* task, void* buffer, gsize count) {
  if (!g_task_return_error_if_cancelled(task)) {
    Body& body = body_of(G_INPUT_STREAM(g_task_get_source_object(task)));
    const size_t n = body.copy_to(buffer, count);
    if (body.pacer) body.pacer->sent(n);
    g_task_return_int(task, static_cast<gssize>(n));
  }
  g_object_unref(task);
}

void read_paced(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_task_set_priority(task, priority);
  Body& body = body_of(stream);
  const size_t left = body.bytes.size() - body.offset;
  // The end of an answer, and a cancelled read, send nothing.
  if (!body.pacer || left == 0 || g_cancellable_is_cancelled(cancellable)) {
    deliver(task, buffer, count);
    return;
  }
  body.pacer->wait(left, [task, buffer, count] { deliver(task, buffer, count); });
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

}  // namespace

static void vr_paced_answer_init(VrPacedAnswer* self) { self->body = new Body; }

static void vr_paced_answer_finalize(GObject* object) {
  delete reinterpret_cast<VrPacedAnswer*>(object)->body;
  G_OBJECT_CLASS(vr_paced_answer_parent_class)->finalize(object);
}

static void vr_paced_answer_class_init(VrPacedAnswerClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = vr_paced_answer_finalize;
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
  stream->read_fn = read_now;
  stream->read_async = read_paced;
  stream->read_finish = read_finish;
}

GInputStream* paced_answer_stream(std::string body, std::shared_ptr<void> body_mark, WebKitWebView* view) {
  auto* stream = static_cast<VrPacedAnswer*>(g_object_new(vr_paced_answer_get_type(), nullptr));
  if (view) stream->body->pacer = Pacer::of(view);
  stream->body->bytes = std::move(body);
  stream->body->mark = std::move(body_mark);
  return G_INPUT_STREAM(stream);
}

}  // namespace vr

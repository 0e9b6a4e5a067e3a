/*
 * Gathers a request body from a GInputStream into one string through a chain of asynchronous
 * reads. Each BodyReader lives on the heap: next() asks for a piece, on_read() appends it and
 * either asks again or calls finish(), which deletes the reader. One read is outstanding at a
 * time, so the pieces stay in order. The deferred variant parks the same arguments in a shared
 * LaterRead until its starter runs.
 */
#include "platform/scheme_body.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>

namespace vr {
namespace {

constexpr size_t kStep = 64 * 1024;

struct BodyReader {
  GInputStream* stream;
  size_t max_bytes;
  std::function<void(SchemeBody)> done;
  std::string bytes;

  void next();
  // Each reader ends here once. The callback is moved out first because `delete this` destroys the
  // member, and it runs last, when stream and reader are done with.
  void finish(SchemeBody::Status status) {
    SchemeBody body;
    body.status = status;
    if (status == SchemeBody::Status::Complete) {
      body.bytes = std::move(bytes);
    } else {
      std::string().swap(bytes);  // a refused body is not kept
    }
    g_object_unref(stream);
    auto callback = std::move(done);
    delete this;
    callback(std::move(body));
  }
  static void on_read(GObject* source, GAsyncResult* result, gpointer data);
};

// With max_bytes 100000 the first read asks for 65536 bytes and the second for at most 34465; if
// both come full, the total is 100001 and on_read() answers TooLarge.
void BodyReader::next() {
  // Never more than one byte beyond the limit: enough to know it was passed.
  const size_t want = std::min(kStep, max_bytes - bytes.size() + 1);
  g_input_stream_read_bytes_async(stream, want, G_PRIORITY_DEFAULT, nullptr, &BodyReader::on_read, this);
}

void BodyReader::on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<BodyReader*>(data);
  GError* error = nullptr;
  GBytes* piece = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (!piece) {
    g_clear_error(&error);
    self->finish(SchemeBody::Status::Failed);
    return;
  }
  gsize size = 0;
  const auto* data_bytes = static_cast<const char*>(g_bytes_get_data(piece, &size));
  if (size == 0) {
    g_bytes_unref(piece);
    self->finish(SchemeBody::Status::Complete);
    return;
  }
  self->bytes.append(data_bytes, size);
  g_bytes_unref(piece);
  if (self->bytes.size() > self->max_bytes) {
    self->finish(SchemeBody::Status::TooLarge);
    return;
  }
  self->next();
}

// A read waiting for its start. The stream is released on the main
// thread, where the read would have used it.
struct LaterRead {
  MainThread& main;
  GInputStream* stream;
  size_t max_bytes;
  std::function<void(SchemeBody)> done;
  std::atomic<bool> started{false};

  ~LaterRead() {
    if (!stream) return;
    GInputStream* unread = stream;
    main.post([unread] { g_object_unref(unread); });
  }
};

}  // namespace

std::function<void()> read_scheme_body_later(MainThread& main, GInputStream* stream, size_t max_bytes,
                                             std::function<void(SchemeBody)> done) {
  auto later = std::make_shared<LaterRead>(main, stream, max_bytes, std::move(done));
  return [later] {
    // Copies of the starter share this flag, so only the first call posts the read.
    if (later->started.exchange(true)) return;
    later->main.post([later] {
      // Emptying the member passes the reference on, so ~LaterRead does not release it again.
      GInputStream* stream = std::exchange(later->stream, nullptr);
      read_scheme_body(stream, later->max_bytes, std::move(later->done));
    });
  };
}

void read_scheme_body(GInputStream* stream, size_t max_bytes, std::function<void(SchemeBody)> done) {
  if (!stream) {
    done(SchemeBody{});
    return;
  }
  auto* reader = new BodyReader{stream, max_bytes, std::move(done), {}};
  reader->next();
}

}  // namespace vr

// Reading a request body for its handler, against a stream that counts what
// it hands out: never more than one byte beyond the limit, nothing kept of a
// body that is too large, and the stream released on every path.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "commands/channel.h"
#include "platform/gtk_framework.h"
#include "platform/scheme_body.h"

namespace {

// What the test sees of a stream, also after it is gone.
struct Seen {
  size_t handed_out = 0;
  bool finalized = false;
};

// A stream of `length` bytes 'x' (or failing on its first read) that counts
// the bytes it hands out.
struct CountingStream {
  GInputStream parent;
  size_t length;
  bool fail;
  Seen* seen;
};
struct CountingStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(CountingStream, counting_stream, G_TYPE_INPUT_STREAM)

gssize counting_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<CountingStream*>(stream);
  if (self->fail) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "the page went away");
    return -1;
  }
  gsize n = std::min<gsize>(count, self->length - self->seen->handed_out);
  memset(buffer, 'x', n);
  self->seen->handed_out += n;
  return static_cast<gssize>(n);
}

void counting_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<CountingStream*>(object);
  self->seen->finalized = true;
  G_OBJECT_CLASS(counting_stream_parent_class)->finalize(object);
}

void counting_stream_class_init(CountingStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = counting_stream_read;
  G_OBJECT_CLASS(klass)->finalize = counting_stream_finalize;
}

void counting_stream_init(CountingStream* self) {
  self->length = 0;
  self->fail = false;
  self->seen = nullptr;
}

TEST(SchemeBody, AtMostOneByteBeyondTheLimitIsReadAndNothingOfARefusedBodyIsKept) {
  using S = vr::SchemeBody::Status;
  constexpr size_t kBig = 64u * 1024 * 1024;
  struct Case {
    size_t length;
    size_t limit;
    bool fail;
    S status;
    size_t kept;
  } cases[] = {
      {10, 100, false, S::Complete, 10},
      {0, 100, false, S::Complete, 0},
      {100, 100, false, S::Complete, 100},
      {101, 100, false, S::TooLarge, 0},
      {kBig, 1000, false, S::TooLarge, 0},
      {0, 0, false, S::Complete, 0},
      {1, 0, false, S::TooLarge, 0},
      {200'000, 200'000, false, S::Complete, 200'000},  // several steps
      {kBig, vr::kMaxRawCallBody, false, S::TooLarge, 0},
      {kBig, 0, true, S::Failed, 0},
  };
  for (const Case& c : cases) {
    auto* stream = static_cast<CountingStream*>(g_object_new(counting_stream_get_type(), nullptr));
    stream->length = c.length;
    stream->fail = c.fail;
    Seen seen;
    stream->seen = &seen;
    std::optional<vr::SchemeBody> got;
    vr::read_scheme_body(G_INPUT_STREAM(stream), c.limit, [&](vr::SchemeBody body) { got = std::move(body); });
    for (int i = 0; !got && i < 100000; ++i) g_main_context_iteration(nullptr, TRUE);
    ASSERT_TRUE(got) << c.length << " / " << c.limit;
    // The read's own clean-up: the stream's last reference may be dropped by
    // a worker thread of the asynchronous read after the answer came, later
    // still on a loaded machine.
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!seen.finalized && g_get_monotonic_time() < deadline)
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
    EXPECT_EQ(got->status, c.status) << c.length << " / " << c.limit;
    EXPECT_EQ(got->bytes, std::string(c.kept, 'x')) << c.length << " / " << c.limit;
    // The stream was ours to release, and it is released; it was read no
    // further than one byte beyond the limit.
    EXPECT_TRUE(seen.finalized) << c.length << " / " << c.limit;
    EXPECT_LE(seen.handed_out, c.limit + 1) << c.length << " / " << c.limit;
  }
}

CountingStream* counting_stream(size_t length, Seen& seen) {
  auto* stream = static_cast<CountingStream*>(g_object_new(counting_stream_get_type(), nullptr));
  stream->length = length;
  stream->seen = &seen;
  return stream;
}

// Iterates the main context until `done` holds (bounded, so a fault fails
// instead of hanging).
template <typename Done>
bool iterate_until(Done done) {
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
  return done();
}

// A read that waits for its start reads nothing until then; started from
// another thread it reads on the main loop; never started, its stream is
// released and its callback dropped uncalled.
TEST(SchemeBody, AReadLeftForLaterWaitsForItsStart) {
  vr::MainQueue main;
  Seen seen;
  std::optional<vr::SchemeBody> got;
  auto start = vr::read_scheme_body_later(main, G_INPUT_STREAM(counting_stream(200'000, seen)), 300'000,
                                          [&](vr::SchemeBody body) { got = std::move(body); });
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(seen.handed_out, 0u);
  EXPECT_FALSE(got);
  std::thread([start] { start(); }).join();
  start();  // a second start changes nothing
  ASSERT_TRUE(iterate_until([&] { return got.has_value() && seen.finalized; }));
  EXPECT_EQ(got->status, vr::SchemeBody::Status::Complete);
  EXPECT_EQ(got->bytes, std::string(200'000, 'x'));

  Seen unread;
  bool called = false;
  auto never = vr::read_scheme_body_later(main, G_INPUT_STREAM(counting_stream(10, unread)), 100,
                                          [&](vr::SchemeBody) { called = true; });
  std::thread([never = std::move(never)]() mutable { never = nullptr; }).join();
  ASSERT_TRUE(iterate_until([&] { return unread.finalized; }));
  EXPECT_EQ(unread.handed_out, 0u);
  EXPECT_FALSE(called);
}

}  // namespace

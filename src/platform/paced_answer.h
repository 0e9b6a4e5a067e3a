#pragma once
// The body of a custom-scheme answer as the stream WebKit reads it, handed
// over no faster than the page's web process takes it in.
//
// Engine workaround (WebKitGTK 2.50): WebKit reads a custom-scheme answer in
// steps of 8 KiB on the main loop and sends each step to the web process at
// once, however far behind that process is. The web process handles its
// messages in order, so whatever the page does next (a fetch it starts, the
// answer of a call it made) waits until every step sent before has been
// taken in: a settings_get sent as an 8 MiB answer began came back only
// after the whole of it, 0.6-0.8 s later on this machine, 2.5-3 s behind a
// 49 MB one; a settings_get sent while 300 polls of 120 KB were answered
// waited 325-512 ms. Here a web view's answers go out together in bursts of
// 128 KiB, however small each answer is: after each burst the web view is
// asked a question that its web process answers in turn with those steps
// (whether "Copy" can run: it changes nothing), and no more than two bursts
// of one web view's answers are out unanswered, so a call of the page waits
// behind at most that much. The reads that wait go the fewest bytes left
// first, so a small answer goes ahead of the bulk of large ones. It can go
// once WebKit holds an answer's steps back to what the web process has taken
// in (bench/long_log.cpp measures the waits).
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vr {

// A burst: the bytes of a web view's answers after which its web process
// is asked whether it has taken them in.
inline constexpr size_t kPacedAnswerBurst = 128 * 1024;
// Bursts of one web view's answers out at once, not yet taken in.
inline constexpr size_t kPacedBurstsInFlight = 2;

// A stream of `body` (the caller releases it) for an answer to a request of
// `view` (nullptr when none is known: the body then goes out unpaced). A
// question the web process leaves unanswered for 2 seconds counts as
// answered, so a lost answer slows the hand-over and never stops it.
// `body_mark` is let go of with the body: once all of it has been read, or
// when the stream goes.
GInputStream* paced_answer_stream(std::string body, std::shared_ptr<void> body_mark, WebKitWebView* view);

}  // namespace vr

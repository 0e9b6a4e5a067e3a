#pragma once
// The offline server: saved copies served over HTTP/1.x on 127.0.0.1 under
// the addresses they have on the decks host ("/@handle/slug/"), with a page
// script that tells the deck it runs offline, and fixed answers to the
// deck's own API calls. Started the first time a copy is presented and kept
// until the process ends.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/platform.h"
#include "offline/copy_file.h"

namespace vr {

inline constexpr uint16_t OFFLINE_SERVER_PORT = 47820;
inline constexpr unsigned OFFLINE_SERVER_THREADS = 4;
// A connection is closed when it has waited this long for a whole request,
// counted from its start or from the end of its last reply.
inline constexpr std::chrono::seconds OFFLINE_IDLE_LIMIT{15};

// What a request brings that the answer depends on.
struct OfflineRequest {
  std::string_view method;
  std::string_view target;            // as sent, never percent-decoded
  std::optional<std::string_view> host;  // the first "Host" header
};

struct OfflineReply {
  // One of the server's fixed replies (their bodies never change), else -1.
  int fixed = -1;
  int status = 200;
  // Sent first when present; "Cache-Control: no-cache" and
  // "X-Content-Type-Options: nosniff" follow on every reply.
  std::optional<std::string> content_type;
  // The body of any other reply: a small file (or a small copy's
  // "index.html" with its page script) in memory, a file sent from its
  // descriptor, or a large "index.html" made as it is sent.
  std::variant<std::monostate, ReplyBytes, CopyFile, PageStream> body;
};

// The one reply to a request to the server listening on `port`.
OfflineReply offline_reply(const OfflineRequest& request, uint16_t port);

// <script>window.__VESSA_RERA__={"api":"/__offline/api","badge":false,
// "room":<id>};window.__VESSA_RERA_OFFLINE__=true</script>, every "<" of the
// JSON written as \u003c.
std::string offline_page_script(std::string_view id);
// A copy's "index.html" (read as UTF-8, ill-formed bytes as U+FFFD) with the
// page script before its first "<script" (any letter case), else before its
// first "</head>", else at its start.
std::string with_page_script(std::string_view html, std::string_view id);

// The body of offline_present, also used by the tray: starts the server
// once, trusts its port, opens the copy in the deck window. `ok` with the
// address, or the rejection text. It looks the copy up in the index as it
// stands, without waiting for a scan (the command waits first; the tray
// offers only copies of the last complete index).
struct OfflinePresented {
  bool ok = false;
  std::string text;
};
OfflinePresented open_offline_rera(App& app, std::string_view id, std::string_view view);

// The server's port once it runs.
std::optional<uint16_t> offline_server_port();

// For tests, which present copies in many cases of one process: stops the
// server, closes its connections and forgets its port, so that the next
// present starts it again as in a fresh process.
void stop_offline_server_for_tests();

// For tests: the idle limit of servers started from now on (zero: the
// usual OFFLINE_IDLE_LIMIT).
void set_offline_idle_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace vr

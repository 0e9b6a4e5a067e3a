#include "offline/server.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#include "app/windows/rera_url.h"
#include "app/windows/window_services.h"
#include "offline/downloads.h"
#include "offline/index.h"
#include "offline/store.h"
#include "util/file.h"
#include "util/log.h"
#include "util/process_value.h"
#include "util/url.h"
#include "util/url_encoding.h"

namespace vr {
namespace {

constexpr std::string_view kApiPrefix = "/__offline/api/";
constexpr const char* kJson = "application/json";

// The replies whose every byte is known beforehand.
struct FixedReply {
  int status;
  const char* content_type;  // or none
  std::string_view body;
};
enum Fixed {
  WrongHost,
  Presenter,
  ApiOffline,
  ApiPost,
  NotAllowed,
  NotFound,
  NotSaved,
  BadPath,
  Missing,
  Unavailable,
  kFixedCount
};
// Unavailable: a listed file that is there but could not be opened or read
// (the process out of descriptors, say), never answered as missing; its
// status's reason as plain text, as the library's own error answers.
constexpr FixedReply kFixedReplies[kFixedCount] = {
    {421, kJson, R"({"error":"wrong host"})"},
    {200, kJson, R"({"required":false,"ok":true})"},
    {503, kJson, R"({"error":"offline"})"},
    {204, nullptr, ""},
    {405, nullptr, ""},
    {404, kJson, R"({"error":"not found"})"},
    {404, kJson, R"({"error":"not saved"})"},
    {400, kJson, R"({"error":"bad path"})"},
    {404, nullptr, "missing"},
    {503, nullptr, "Service Unavailable"},
};

OfflineReply fixed_reply(Fixed which) {
  const FixedReply& r = kFixedReplies[which];
  return OfflineReply{which, r.status, r.content_type ? std::optional<std::string>(r.content_type) : std::nullopt, {}};
}

bool same_method(std::string_view method, std::string_view name) {
  return url_internal::equals_ignoring_case(method, name);
}

// A value a header may carry: tab, and bytes 0x20 and up but DEL.
// `text` is `port` in decimal, as the server writes it: no sign, no leading
// zero.
bool is_port_text(std::string_view text, uint16_t port) {
  char digits[8];
  const int length = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(port));
  return text == std::string_view(digits, static_cast<size_t>(length));
}

bool is_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

OfflineReply api_reply(std::string_view method, std::string_view rest) {
  if (same_method(method, "POST")) return fixed_reply(ApiPost);
  // "decks/<anything>/presenter", exactly three parts.
  const size_t first = rest.find('/');
  const size_t second = first == std::string_view::npos ? first : rest.find('/', first + 1);
  if (first != std::string_view::npos && second != std::string_view::npos &&
      rest.find('/', second + 1) == std::string_view::npos && rest.substr(0, first) == "decks" &&
      rest.substr(second + 1) == "presenter")
    return fixed_reply(Presenter);
  return fixed_reply(ApiOffline);
}

// Where the page script goes: the first "<script", else the first "</head>"
// (letters compared without case), else the start.
size_t script_insertion_point(std::string_view text) {
  auto find = [&](std::string_view needle) -> size_t {
    if (text.size() < needle.size()) return std::string_view::npos;
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
      size_t j = 0;
      while (j < needle.size() && url_internal::to_lower(text[i + j]) == needle[j]) ++j;
      if (j == needle.size()) return i;
    }
    return std::string_view::npos;
  };
  size_t at = find("<script");
  if (at == std::string_view::npos) at = find("</head>");
  return at == std::string_view::npos ? 0 : at;
}

// The body of a file's reply (`page_of`: the deck id when the file is a
// copy's "index.html", which gets the page script). A small file is read
// into memory while the budget of replies under way has room: sent with its
// head in one go, it costs less than sent from the file. Any other is sent
// from the file. False when the file cannot be read.
bool set_file_body(OfflineReply& reply, CopyFile file, const std::string* page_of) {
  if (file.size <= kSmallReplyBytes) {
    // Repairing a page's text may make each of its bytes three.
    const size_t most = page_of ? 3 * static_cast<size_t>(file.size) + offline_page_script(*page_of).size()
                                : static_cast<size_t>(file.size);
    if (auto held = ReplyBytes::reserve(most)) {
      auto bytes = read_copy_file(file);
      if (!bytes) return false;
      held->bytes = page_of ? with_page_script(*bytes, *page_of) : std::move(*bytes);
      held->fit();
      reply.body.emplace<ReplyBytes>(std::move(*held));
      return true;
    }
  }
  if (!page_of) {
    reply.body.emplace<CopyFile>(std::move(file));
    return true;
  }
  auto page = PageStream::open(std::move(file), offline_page_script(*page_of));
  if (!page) return false;
  reply.body.emplace<PageStream>(std::move(*page));
  return true;
}

// --- the server -------------------------------------------------------------

// What the workers share.
struct Workers {
  uint16_t port;
};

using Clock = std::chrono::steady_clock;

// One connection the workers hold, from the library's notice of its start to
// the notice of its end (which comes before its socket is closed).
struct Held {
  int fd = -1;
  // Written by the connection's worker: whether a whole request is being
  // answered, when the connection began to wait for one (its start, or the
  // end of its last reply), whether a reply has ended on it, and when the
  // head of the request under way came in (zero when none is).
  std::atomic<bool> answering{false};
  std::atomic<Clock::rep> waiting_since{0};
  std::atomic<bool> answered{false};
  std::atomic<Clock::rep> asked_since{0};
  // Under the server's lock.
  bool closing = false;  // shut down here; its worker closes it
  // The acceptor's looks at its replies' progress: the bytes its client had
  // taken at the last look, when that was, and when the count last moved
  // (or was first seen).
  bool looked = false;
  uint64_t taken = 0;
  Clock::time_point looked_at{};
  Clock::time_point progress_at{};
  Held* prev = nullptr;
  Held* next = nullptr;
};

// A running server: started once and kept for the life of the process
// (only tests stop it).
struct Running {
  Workers workers;
  int listening = -1;
  int wake = -1;  // an eventfd: a connection ended, or the server stops
  MHD_Daemon* daemon = nullptr;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  // At most this many connections are held, those being closed included; a
  // new one beyond it takes the place of one that may go (make_room).
  size_t cap = 0;
  // How long a connection may wait for a whole request.
  Clock::duration idle_limit{};
  // Handed to the workers and not yet ended.
  std::atomic<size_t> open{0};
  // At the cap, with a new connection to take and none that may go to make
  // room for it: the next request to end wakes the acceptor.
  std::atomic<bool> wants_idle{false};
  std::mutex lock;
  Held* held = nullptr;  // every connection the workers hold
  size_t closing = 0;    // of them, shut down here
};

struct ServerState {
  std::optional<uint16_t> port;
  std::unique_ptr<Running> running;
};

Guarded<ServerState>& offline_server_state() {
  static auto* state = new Guarded<ServerState>;  // the server outlives static destruction
  return *state;
}

constexpr size_t kMaxConnections = 512;
std::atomic<Clock::rep> idle_limit_for_tests{0};

// At the cap, a reply under way whose client has taken none of it for this
// long gives its place up to a new connection (the library's own limit for
// a reply that makes no progress is the idle limit). Clients that take
// every place at once keep a newcomer behind them waiting about this long.
constexpr Clock::duration kStallGrace = std::chrono::milliseconds(500);
// How often the bytes a client has taken are looked at while new
// connections wait at the cap.
constexpr Clock::duration kProgressLook = std::chrono::milliseconds(50);
// A new connection is given this long to send its request, and a request
// whose head has come in this long to begin to be answered, before either
// may be closed to make room: the worker may have read it from the socket
// and be about to answer it.
constexpr Clock::duration kJustAsked = std::chrono::milliseconds(100);

// The server's descriptors besides those of its connections: the listening
// socket, the acceptor's eventfd, each worker's polling and wake-up
// descriptors, and what a worker opens at once on its way to a file (the
// store's folder, a folder below it, the file).
constexpr size_t kServerOwnFiles = 32;

// The connection cap. The server keeps to half the open files the process
// may have, so that a flood of connections leaves the rest of the
// application its files: its own descriptors and, for each connection, its
// socket and the file its reply is sent from. At least 8 and at most
// kMaxConnections.
size_t connection_cap() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  const size_t half = static_cast<size_t>(std::min<rlim_t>(files.rlim_cur / 2, SIZE_MAX));
  return std::clamp<size_t>(half > kServerOwnFiles ? (half - kServerOwnFiles) / 2 : 0, 8, kMaxConnections);
}

Held* held_of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Held*>(info->socket_context) : nullptr;
}

void wake_acceptor(const Running& server) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(server.wake, &one, sizeof one);
}

// The library's notices of a connection's start and end.
void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                   enum MHD_ConnectionNotificationCode code) {
  auto* server = static_cast<Running*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info) return;
    auto* held = new Held;
    held->fd = info->connect_fd;
    held->waiting_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    std::lock_guard lock(server->lock);
    held->next = server->held;
    if (held->next) held->next->prev = held;
    server->held = held;
    *socket_context = held;
    return;
  }
  if (auto* held = static_cast<Held*>(*socket_context)) {
    std::lock_guard lock(server->lock);
    if (held->prev)
      held->prev->next = held->next;
    else
      server->held = held->next;
    if (held->next) held->next->prev = held->prev;
    if (held->closing) --server->closing;
    delete held;
    *socket_context = nullptr;
  }
  server->open.fetch_sub(1, std::memory_order_relaxed);
  wake_acceptor(*server);
}

// A request has been answered (or given up): its connection waits for the
// next one from now.
void on_request_ended(void* cls, MHD_Connection* connection, void**, enum MHD_RequestTerminationCode) {
  if (Held* held = held_of(connection)) {
    held->waiting_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    held->answered.store(true, std::memory_order_relaxed);
    held->asked_since.store(0, std::memory_order_relaxed);
    held->answering.store(false);
  }
  // (Both this and the acceptor write their flag before they read the
  // other's, in one order for all threads: one of them sees the other's.)
  auto* server = static_cast<Running*>(cls);
  if (server->wants_idle.load() && server->wants_idle.exchange(false)) wake_acceptor(*server);
}

void free_bytes(void* bytes) { delete static_cast<ReplyBytes*>(bytes); }

// A page made as it is sent gives the library a block at a time.
constexpr size_t kPageBlock = 16384;

ssize_t read_page(void* page, uint64_t pos, char* out, size_t max) {
  const ssize_t n = static_cast<PageStream*>(page)->read(pos, out, max);
  if (n < 0) return MHD_CONTENT_READER_END_WITH_ERROR;
  return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : n;
}

void free_page(void* page) { delete static_cast<PageStream*>(page); }

// A fixed reply's body is kept for good; any other's is handed over to the
// response, which frees it (a file's descriptor is closed by the library).
MHD_Response* make_response(OfflineReply& reply) {
  MHD_Response* response = nullptr;
  if (reply.fixed >= 0) {
    const std::string_view body = kFixedReplies[reply.fixed].body;
    response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_PERSISTENT);
  } else if (auto* bytes = std::get_if<ReplyBytes>(&reply.body)) {
    auto* held = new ReplyBytes(std::move(*bytes));
    response = MHD_create_response_from_buffer_with_free_callback_cls(held->bytes.size(), held->bytes.data(),
                                                                      &free_bytes, held);
    if (!response) delete held;
  } else if (auto* file = std::get_if<CopyFile>(&reply.body)) {
    response = MHD_create_response_from_fd64(file->size, file->fd.get());
    if (response) file->fd.release();
  } else if (auto* page = std::get_if<PageStream>(&reply.body)) {
    auto* made = new PageStream(std::move(*page));
    response = MHD_create_response_from_callback(made->length(), kPageBlock, &read_page, made, &free_page);
    if (!response) delete made;
  }
  if (!response) return nullptr;
  if (reply.content_type) MHD_add_response_header(response, "Content-Type", reply.content_type->c_str());
  MHD_add_response_header(response, "Cache-Control", "no-cache");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  return response;
}

// Each worker keeps its own copy of the fixed replies (a response shared
// between threads is counted under a lock), given up when the worker ends
// (a connection still sending one holds a count of its own).
struct FixedResponses {
  std::array<MHD_Response*, kFixedCount> kept{};
  ~FixedResponses() {
    for (MHD_Response* response : kept)
      if (response) MHD_destroy_response(response);
  }
};

// The library's own MHD_queue_response, which the definition at the end of
// this file stands in front of.
using QueueResponse = MHD_Result (*)(MHD_Connection*, unsigned int, MHD_Response*);
QueueResponse library_queue_response() {
  static const auto queue = reinterpret_cast<QueueResponse>(::dlsym(RTLD_NEXT, "MHD_queue_response"));
  return queue;
}

// The running server, for telling its connections from others.
std::atomic<Running*> serving{nullptr};

// Whether a connection is one the running server holds.
bool is_offline_connection(MHD_Connection* connection) {
  Running* const server = serving.load();
  if (!server) return false;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (!info || !info->socket_context) return false;
  std::lock_guard lock(server->lock);
  for (const Held* held = server->held; held; held = held->next)
    if (held == info->socket_context) return true;
  return false;
}

MHD_Result reply_to(MHD_Connection* connection, const char* url, const char* method, const Workers& workers) {
  const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "host");
  OfflineReply reply = offline_reply(
      OfflineRequest{method, url, host ? std::optional<std::string_view>(host) : std::nullopt}, workers.port);
  if (reply.fixed >= 0) {
    thread_local FixedResponses fixed;
    MHD_Response*& kept = fixed.kept[static_cast<size_t>(reply.fixed)];
    if (!kept) kept = make_response(reply);
    if (kept) return library_queue_response()(connection, static_cast<unsigned>(reply.status), kept);
  }
  MHD_Response* response = make_response(reply);
  if (!response) return MHD_NO;
  const MHD_Result queued = library_queue_response()(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result answer_request(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                          const char*, size_t* upload_size, void** request_state) {
  // First call: the head has arrived. Then any body is read and dropped;
  // the last call answers.
  static char seen;
  if (!*request_state) {
    *request_state = &seen;
    if (Held* held = held_of(connection)) held->asked_since.store(Clock::now().time_since_epoch().count());
    return MHD_YES;
  }
  if (*upload_size) {
    *upload_size = 0;
    return MHD_YES;
  }
  // The whole request is in: its connection no longer waits.
  if (Held* held = held_of(connection)) held->answering.store(true, std::memory_order_relaxed);
  return reply_to(connection, url, method, *static_cast<const Workers*>(cls));
}

// The request target exactly as sent: the server's own URL decoding is
// switched off.
size_t keep_escapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

// A listening TCP socket on 127.0.0.1, or the error.
std::variant<int, std::error_code> listen_on_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::error_code(errno, std::system_category());
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1024) != 0) {
    const std::error_code error(errno, std::system_category());
    ::close(fd);
    return error;
  }
  return fd;
}

uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// Shuts a held connection down; its worker then sees the end and closes it.
// A reply given up (`abort`) is reset, so that the kernel drops at once what
// it still held of it for a client that takes nothing. Called under the
// server's lock, which the worker's end notice takes before the socket is
// closed, so the number still names this socket.
void close_held(Running& server, Held* held, bool abort = false) {
  held->closing = true;
  ++server.closing;
  if (abort) {
    const linger reset{1, 0};
    ::setsockopt(held->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::shutdown(held->fd, SHUT_RDWR);
}

struct Reaped {
  Clock::duration next;  // until the next connection would wait too long
  size_t closing;        // shut down here, not yet closed
};

// Shuts down every connection that has waited longer than the idle limit
// for a whole request. Called under the server's lock.
Reaped reap(Running& server) {
  const Clock::time_point now = Clock::now();
  Reaped reaped{server.idle_limit, 0};
  for (Held* held = server.held; held; held = held->next) {
    if (held->closing || held->answering.load()) continue;
    const Clock::rep since = held->waiting_since.load(std::memory_order_relaxed);
    const Clock::duration waited = now - Clock::time_point(Clock::duration(since));
    if (waited >= server.idle_limit) {
      close_held(server, held);
      continue;
    }
    reaped.next = std::min(reaped.next, server.idle_limit - waited);
  }
  reaped.closing = server.closing;
  return reaped;
}

// Whether bytes the client sent wait in the socket, not yet read.
bool has_unread_bytes(int fd) {
  int count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}

// The bytes the client has taken (acknowledged) on the connection so far,
// or nullopt where the kernel does not tell.
std::optional<uint64_t> bytes_taken(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return std::nullopt;
  return info.tcpi_bytes_acked;
}

// How long the reply under way on `held` has gone without progress, as far
// as the looks at it tell: a first look, a count of bytes taken that moved
// since the last look, or a count the kernel does not tell all count as
// progress at that look. Called under the server's lock.
Clock::duration without_progress(Held& held, Clock::time_point now) {
  if (held.looked && now - held.looked_at < kProgressLook) return now - held.progress_at;
  const std::optional<uint64_t> taken = bytes_taken(held.fd);
  if (!held.looked || !taken || *taken != held.taken) held.progress_at = now;
  held.taken = taken.value_or(0);
  held.looked = true;
  held.looked_at = now;
  return now - held.progress_at;
}

// Makes room for a new connection at the cap by closing one, if one may go:
// first a reply under way that has made no progress for the grace (the one
// longest without it; one whose client has sent nothing more before one
// whose next request waits unread behind it, which would be read only once
// the reply is taken); else the connection that has waited longest for a
// request. A connection whose request waits to be read, or has just been
// read (or, new, has had no time to send one), is never closed here, nor
// is a reply that makes progress. Whether one was closed. Called under the
// server's lock.
bool make_room(Running& server) {
  const Clock::time_point now = Clock::now();
  Held* stalled = nullptr;
  Clock::duration stalled_for{};
  bool stalled_unread = false;
  static thread_local std::vector<Held*> waiting;  // the acceptor's own
  waiting.clear();
  for (Held* held = server.held; held; held = held->next) {
    if (held->closing) continue;
    if (!held->answering.load()) {
      const Clock::rep asked = held->asked_since.load();
      const Clock::rep fresh_since =
          asked ? asked : held->answered.load() ? 0 : held->waiting_since.load(std::memory_order_relaxed);
      if (!fresh_since || now - Clock::time_point(Clock::duration(fresh_since)) >= kJustAsked)
        waiting.push_back(held);
      continue;
    }
    const Clock::duration idle = without_progress(*held, now);
    if (idle < kStallGrace) continue;
    const bool unread = has_unread_bytes(held->fd);
    if (!stalled || (stalled_unread && !unread) || (stalled_unread == unread && idle > stalled_for)) {
      stalled = held;
      stalled_for = idle;
      stalled_unread = unread;
    }
  }
  if (stalled) {
    close_held(server, stalled, true);
    return true;
  }
  std::sort(waiting.begin(), waiting.end(), [](const Held* a, const Held* b) {
    return a->waiting_since.load(std::memory_order_relaxed) < b->waiting_since.load(std::memory_order_relaxed);
  });
  for (Held* held : waiting) {
    if (has_unread_bytes(held->fd)) continue;
    close_held(server, held);
    return true;
  }
  return false;
}

// Takes the connections of the listening socket and hands each to the
// workers, which share them out by the socket's number: a burst of new
// connections is spread over all four rather than taken by the first to
// wake. It also closes connections that wait too long for a request, and
// keeps every connection the workers hold, those being closed included,
// under the cap: a new connection beyond it takes the place of one that
// may go (make_room), and is taken once that one is closed; while none may,
// new ones wait in the listening queue until a request ends or a reply
// has made no progress for the grace. The workers are never handed as many
// as the library's own connection limit: a worker given a connection past
// it waits on a lock forever, holding every socket it has, and once all
// four are stuck every new connection is refused. Running out of open files
// closes one that may go in the same way and tries again once it is closed.
// The loop ends only when the server stops.
void accept_connections(Running* server) {
  const int listening = server->listening;
  MHD_Daemon* const daemon = server->daemon;
  bool out_of_files = false;
  for (;;) {
    const size_t open = server->open.load(std::memory_order_relaxed);
    Reaped reaped;
    {
      std::lock_guard lock(server->lock);
      reaped = reap(*server);
    }
    // At the cap, a new connection waits until closing one makes room (a
    // few are closed at once); while none may go, until a request ends or
    // a short while has passed, in which a reply may have stalled.
    const bool room = open < server->cap;
    const bool wants_idle = server->wants_idle;
    const bool take = !out_of_files && (room || (reaped.closing < OFFLINE_SERVER_THREADS && !wants_idle));
    pollfd waits[2] = {{server->wake, POLLIN, 0}, {listening, POLLIN, 0}};
    auto timeout = std::chrono::ceil<std::chrono::milliseconds>(reaped.next);
    if (out_of_files || wants_idle) timeout = std::min(timeout, std::chrono::milliseconds(50));
    const int ready = ::poll(waits, take ? 2 : 1, static_cast<int>(timeout.count()));
    if (server->stopping) return;
    server->wants_idle = false;
    if (ready <= 0) {
      out_of_files = false;
      continue;
    }
    if (waits[0].revents) {
      uint64_t count;
      [[maybe_unused]] const ssize_t drained = ::read(server->wake, &count, sizeof count);
      out_of_files = false;
    }
    if (!take || !(waits[1].revents & POLLIN)) continue;
    if (!room) {
      // Room for the new connection; the end of the socket closed wakes
      // this loop. The flag is up before the connections are looked at, so
      // that a request ending meanwhile either is seen here or wakes the
      // loop.
      std::lock_guard lock(server->lock);
      server->wants_idle = true;
      if (make_room(*server)) server->wants_idle = false;
      continue;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        out_of_files = true;
        std::lock_guard lock(server->lock);
        make_room(*server);
      } else if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      continue;
    }
    // The workers own the socket from here, and close it on a failure.
    if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&peer), length) == MHD_YES)
      server->open.fetch_add(1, std::memory_order_relaxed);
  }
}

// Binds, starts the workers, trusts the port and says where it listens.
// Called with the server state's lock held. The server, or the rejection.
std::variant<std::unique_ptr<Running>, std::string> start_server() {
  auto listening = listen_on_loopback(OFFLINE_SERVER_PORT);
  if (std::holds_alternative<std::error_code>(listening)) listening = listen_on_loopback(0);
  if (auto* error = std::get_if<std::error_code>(&listening))
    return "Couldn't start the offline server: " + os_error_text(error->value());
  const int fd = std::get<int>(listening);
  const uint16_t port = bound_port(fd);
  if (port == 0) {
    ::close(fd);
    return std::string("The offline server has no port.");
  }
  auto server = std::make_unique<Running>();
  server->workers.port = port;
  server->listening = fd;
  server->cap = connection_cap();
  const Clock::rep injected = idle_limit_for_tests.load();
  server->idle_limit = injected ? Clock::duration(injected) : Clock::duration(OFFLINE_IDLE_LIMIT);
  server->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server->wake < 0) {
    const int error = errno;
    ::close(fd);
    return "Couldn't start the offline server: " + os_error_text(error);
  }
  // The library shares its connection limit out among the workers; it is set
  // so that none reaches its share even when every connection the acceptor
  // may hand over (at most the cap, counting those being closed) is its
  // own. The library's time-out closes a connection whose reply has made
  // no progress for the idle limit.
  const auto idle_seconds = std::chrono::ceil<std::chrono::seconds>(server->idle_limit).count();
  server->daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_NO_LISTEN_SOCKET |
          MHD_USE_SUPPRESS_DATE_NO_CLOCK | MHD_USE_TURBO,
      0, nullptr, nullptr, &answer_request, &server->workers, MHD_OPTION_THREAD_POOL_SIZE, OFFLINE_SERVER_THREADS,
      MHD_OPTION_UNESCAPE_CALLBACK, &keep_escapes, nullptr, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(OFFLINE_SERVER_THREADS * (server->cap + 64)), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(std::max<decltype(idle_seconds)>(idle_seconds, 1)), MHD_OPTION_NOTIFY_CONNECTION,
      &on_connection, server.get(), MHD_OPTION_NOTIFY_COMPLETED, &on_request_ended, server.get(), MHD_OPTION_END);
  if (!server->daemon) {
    ::close(server->wake);
    ::close(fd);
    return std::string("Couldn't start the offline server: its worker threads did not start");
  }
  serving = server.get();
  server->acceptor = std::thread(accept_connections, server.get());
  trust_loopback_port(port);
  log_out("[deck] offline decks at http://127.0.0.1:" + std::to_string(port) + "/");
  return server;
}

}  // namespace

OfflineReply offline_reply(const OfflineRequest& request, uint16_t port) {
  // 1. Only requests that name this server.
  constexpr std::string_view kHost = "127.0.0.1:";
  if (!request.host || !request.host->starts_with(kHost) || !is_port_text(request.host->substr(kHost.size()), port))
    return fixed_reply(WrongHost);
  // 2. The path: the target up to its query or fragment.
  const std::string_view path = request.target.substr(0, request.target.find_first_of("?#"));
  // 3. The deck's own API.
  if (path.starts_with(kApiPrefix)) return api_reply(request.method, path.substr(kApiPrefix.size()));
  // 4. Reading only; HEAD as GET.
  if (!same_method(request.method, "GET") && !same_method(request.method, "HEAD"))
    return fixed_reply(NotAllowed);
  // 5., 6. "/@handle/slug/rest", the handle and slug as they stand.
  if (!path.starts_with("/@")) return fixed_reply(NotFound);
  const std::string_view after = path.substr(2);
  const size_t handle_end = after.find('/');
  if (handle_end == std::string_view::npos) return fixed_reply(NotFound);
  const std::string_view handle = after.substr(0, handle_end);
  const std::string_view tail = after.substr(handle_end + 1);
  const size_t slug_end = tail.find('/');
  const std::string_view slug = tail.substr(0, slug_end);
  const std::string_view raw_rest = slug_end == std::string_view::npos ? std::string_view() : tail.substr(slug_end + 1);
  // 7. The rest, decoded.
  std::string rest = raw_rest.find('%') == std::string_view::npos ? std::string(raw_rest) : percent_decode(raw_rest);
  if (!url_internal::is_valid_utf8(rest)) return fixed_reply(BadPath);
  // 8. The copy.
  auto copy = find_saved_copy(handle, slug);
  if (!copy) return fixed_reply(NotSaved);
  // 9. The file; an address without a short extension is one of the deck's
  // own routes and gets its index.html.
  std::string wanted = rest.empty() ? std::string("index.html") : std::move(rest);
  const FileEntries& files = copy->meta.files;
  const FileEntry* entry = nullptr;
  if (auto found = files.find(wanted); found != files.end()) {
    entry = &found->second;
  } else {
    const std::string_view last = std::string_view(wanted).substr(wanted.rfind('/') + 1);
    const size_t dot = last.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : last.substr(dot + 1);
    if (!extension.empty() && extension.size() <= 5 && extension != "html") return fixed_reply(NotFound);
    entry = find_index_html(files);
    if (!entry) return fixed_reply(NotFound);
    wanted = "index.html";
  }
  // 10., 11. The file, from the copy's files folder.
  auto safe = split_safe_path(wanted);
  if (!safe) return fixed_reply(BadPath);
  auto opened = open_copy_file(copy->store_root, copy->files_below, *safe);
  if (auto* failure = std::get_if<CopyFileFailure>(&opened))
    return fixed_reply(*failure == CopyFileFailure::Missing ? Missing : Unavailable);
  // 12.
  OfflineReply reply{-1, 200, std::nullopt, {}};
  if (is_header_value(entry->type)) reply.content_type = entry->type;
  const std::string* page_of = wanted == "index.html" ? &copy->meta.id : nullptr;
  if (!set_file_body(reply, std::move(std::get<CopyFile>(opened)), page_of)) return fixed_reply(Unavailable);
  return reply;
}

std::string offline_page_script(std::string_view id) {
  nlohmann::ordered_json page = nlohmann::ordered_json::object();
  page["api"] = "/__offline/api";
  page["badge"] = false;
  page["room"] = std::string(id);
  std::string json = page.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string escaped;
  escaped.reserve(json.size());
  for (char c : json) {
    if (c == '<')
      escaped += "\\u003c";
    else
      escaped += c;
  }
  return "<script>window.__VESSA_RERA__=" + escaped + ";window.__VESSA_RERA_OFFLINE__=true</script>";
}

std::string with_page_script(std::string_view html, std::string_view id) {
  std::string text = url_internal::is_valid_utf8(html) ? std::string(html) : url_internal::utf8_lossy(html);
  text.insert(script_insertion_point(text), offline_page_script(id));
  return text;
}

OfflinePresented open_offline_rera(App& app, std::string_view id, std::string_view view) {
  // 1. The copy, in the index as it stands.
  std::shared_ptr<const SavedCopy> copy;
  for (auto& saved : offline_index_snapshot()) {
    if (saved->meta.id == id) {
      copy = std::move(saved);
      break;
    }
  }
  if (!copy) return {false, "That deck isn't saved on this computer."};

  // 2.-4. The server, started once.
  auto port = offline_server_state().with([](ServerState& state) -> std::variant<uint16_t, std::string> {
    if (state.port) return *state.port;
    auto started = start_server();
    if (auto* failure = std::get_if<std::string>(&started)) return std::move(*failure);
    state.running = std::move(std::get<std::unique_ptr<Running>>(started));
    state.port = state.running->workers.port;
    return *state.port;
  });
  if (auto* failure = std::get_if<std::string>(&port)) return {false, *failure};

  std::string address = "http://127.0.0.1:" + std::to_string(std::get<uint16_t>(port)) + "/@" + copy->meta.handle +
                        "/" + copy->meta.slug + "/";
  if (view == "presenter") address += "presenter";
  // 5.
  auto url = Url::parse(address);
  if (!url) return {false, "invalid address: " + address};
  open_in_rera_window(app, *url);
  return {true, address};
}

std::optional<uint16_t> offline_server_port() {
  return offline_server_state().with([](const ServerState& state) { return state.port; });
}

void stop_offline_server_for_tests() {
  std::unique_ptr<Running> server = offline_server_state().with([](ServerState& state) {
    state.port.reset();
    return std::move(state.running);
  });
  if (!server) return;
  server->stopping = true;
  wake_acceptor(*server);
  server->acceptor.join();
  MHD_stop_daemon(server->daemon);
  serving = nullptr;
  ::close(server->listening);
  ::close(server->wake);
  untrust_loopback_port(server->workers.port);
}

void set_offline_idle_limit_for_tests(std::chrono::milliseconds limit) {
  idle_limit_for_tests = std::chrono::duration_cast<Clock::duration>(limit).count();
}

}  // namespace vr

// The library answers some malformed requests itself (400, 413, 414, 431,
// 505), with an HTML body and without the headers every reply of this server
// carries, and offers no way to change those answers. It queues them through
// its exported MHD_queue_response, called through the dynamic linker, so this
// definition is what it reaches; the server queues its own replies with the
// library's definition directly. For a connection of the offline server the
// answer is written here, the status's reason as plain text with the usual
// headers, and the library, told that nothing was queued, closes the
// connection as it would after its own answer. (Queued instead, an answer to
// a request with a malformed Content-Length would have its head sent twice
// by the library.) Anything else goes on to the library unchanged.
extern "C" MHD_Result MHD_queue_response(MHD_Connection* connection, unsigned int status_code,
                                         MHD_Response* response) {
  if (!vr::is_offline_connection(connection)) return vr::library_queue_response()(connection, status_code, response);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return MHD_NO;
  const std::string reason = MHD_get_reason_phrase_for(status_code);
  const std::string answer = "HTTP/1.1 " + std::to_string(status_code) + " " + reason +
                             "\r\nConnection: close\r\nCache-Control: no-cache\r\nX-Content-Type-Options: "
                             "nosniff\r\nContent-Length: " +
                             std::to_string(reason.size()) + "\r\n\r\n" + reason;
  // Sent as far as the socket takes it now: a worker never waits on a
  // client that does not read.
  for (size_t sent = 0; sent < answer.size();) {
    const ssize_t n = ::send(info->connect_fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return MHD_NO;
}

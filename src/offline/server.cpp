#include "offline/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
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
enum Fixed { WrongHost, Presenter, ApiOffline, ApiPost, NotAllowed, NotFound, NotSaved, BadPath, Missing, kFixedCount };
constexpr FixedReply kFixedReplies[kFixedCount] = {
    {421, kJson, R"({"error":"wrong host"})"},  {200, kJson, R"({"required":false,"ok":true})"},
    {503, kJson, R"({"error":"offline"})"},     {204, nullptr, ""},
    {405, nullptr, ""},                         {404, kJson, R"({"error":"not found"})"},
    {404, kJson, R"({"error":"not saved"})"},   {400, kJson, R"({"error":"bad path"})"},
    {404, nullptr, "missing"},
};

OfflineReply fixed_reply(Fixed which) {
  const FixedReply& r = kFixedReplies[which];
  return OfflineReply{which, r.status, r.content_type ? std::optional<std::string>(r.content_type) : std::nullopt, {}};
}

FileBytes bytes_of(std::string_view text) {
  FileBytes out{std::unique_ptr<char[]>(new char[text.size()]), text.size()};
  std::memcpy(out.data.get(), text.data(), text.size());
  return out;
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

// --- the server -------------------------------------------------------------

// What the workers share.
struct Workers {
  uint16_t port;
};

// A running server: started once and kept for the life of the process
// (only tests stop it).
struct Running {
  Workers workers;
  int listening = -1;
  MHD_Daemon* daemon = nullptr;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
};

struct ServerState {
  std::optional<uint16_t> port;
  std::unique_ptr<Running> running;
};

Guarded<ServerState>& offline_server_state() {
  static auto* state = new Guarded<ServerState>;  // the server outlives static destruction
  return *state;
}

void free_body(void* body) { delete[] static_cast<char*>(body); }

// A fixed reply's body is kept for good; any other's is handed over to the
// response, which frees it.
MHD_Response* make_response(OfflineReply& reply) {
  MHD_Response* response = nullptr;
  if (reply.fixed >= 0) {
    const std::string_view body = kFixedReplies[reply.fixed].body;
    response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_PERSISTENT);
  } else {
    response = MHD_create_response_from_buffer_with_free_callback_cls(reply.body.size, reply.body.data.get(),
                                                                      &free_body, reply.body.data.get());
    if (response) reply.body.data.release();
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

MHD_Result reply_to(MHD_Connection* connection, const char* url, const char* method, const Workers& workers) {
  const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "host");
  OfflineReply reply = offline_reply(
      OfflineRequest{method, url, host ? std::optional<std::string_view>(host) : std::nullopt}, workers.port);
  if (reply.fixed >= 0) {
    thread_local FixedResponses fixed;
    MHD_Response*& kept = fixed.kept[static_cast<size_t>(reply.fixed)];
    if (!kept) kept = make_response(reply);
    if (kept) return MHD_queue_response(connection, static_cast<unsigned>(reply.status), kept);
  }
  MHD_Response* response = make_response(reply);
  if (!response) return MHD_NO;
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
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
    return MHD_YES;
  }
  if (*upload_size) {
    *upload_size = 0;
    return MHD_YES;
  }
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

// Takes the connections of the listening socket and hands each to the
// workers, which share them out by the socket's number: a burst of new
// connections is spread over all four rather than taken by the first to
// wake. Passing failures (a connection reset before it was taken, too many
// open files) are waited out; the loop ends only when the server stops.
void accept_connections(Running* server) {
  const int listening = server->listening;
  MHD_Daemon* const daemon = server->daemon;
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (server->stopping) return;
      if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // The workers own the socket from here, and close it on a failure.
    MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&peer), length);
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
  server->daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_NO_LISTEN_SOCKET |
          MHD_USE_SUPPRESS_DATE_NO_CLOCK | MHD_USE_TURBO,
      0, nullptr, nullptr, &answer_request, &server->workers, MHD_OPTION_THREAD_POOL_SIZE, OFFLINE_SERVER_THREADS,
      MHD_OPTION_UNESCAPE_CALLBACK, &keep_escapes, nullptr, MHD_OPTION_END);
  if (!server->daemon) {
    ::close(fd);
    return std::string("Couldn't start the offline server: its worker threads did not start");
  }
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
  std::string file_path;
  file_path.reserve(copy->files_dir.size() + 1 + safe->size());
  file_path.append(copy->files_dir).append("/").append(*safe);
  // Read whole: sent with its head in one go, a small file costs less this
  // way than sent from the file.
  auto read = read_regular_file_bytes(file_path, MAX_OFFLINE_FILE_BYTES);
  auto* bytes = std::get_if<FileBytes>(&read);
  if (!bytes) return fixed_reply(Missing);
  // 12.
  OfflineReply reply{-1, 200, std::nullopt, {}};
  if (is_header_value(entry->type)) reply.content_type = entry->type;
  reply.body = wanted == "index.html" ? bytes_of(with_page_script(bytes->view(), copy->meta.id)) : std::move(*bytes);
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
  // 1. The copy, once the start-up scan is in.
  wait_for_offline_scan();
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
  // Wakes the acceptor, whose next accept fails for good.
  server->stopping = true;
  ::shutdown(server->listening, SHUT_RDWR);
  server->acceptor.join();
  MHD_stop_daemon(server->daemon);
  ::close(server->listening);
  untrust_loopback_port(server->workers.port);
}

}  // namespace vr

/*
 * Carries out blocking HTTP requests through libcurl. HttpClient::send sets up one easy handle per
 * call, and libcurl calls back into a Transfer on that call's stack, which gathers the headers and
 * either collects the body or passes it to the sink piece by piece. With a sink, on_head is called
 * at most once, and before the first piece. A client's requests share connections, DNS answers and
 * TLS sessions. A stop, a refusing sink or a stall ends the transfer from inside a callback, and
 * the flags left in Transfer then choose the HttpError.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "app/state.h"
#include "config/build_settings.h"
#include "util/ascii.h"
#include "util/log.h"

namespace vr {

// libcurl asks for the locks of a share through callbacks. There is one mutex per kind of data, so
// work on DNS answers doesn't wait for work on TLS sessions. libcurl keeps this object's address
// as user data: it must stay in place, which is why the client holds it by pointer.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    // Without a share the client still works: send() tests for null, and its handles then share
    // nothing.
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Shared*>(self)->locks[data].unlock(); }
};

namespace {

bool global_init() {
  // Runs once per process, when the first client is made; later calls get the stored result.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// A variable set to an empty string counts as unset, and the next name is tried.
const char* first_set(const std::function<const char*(const char*)>& get, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = get(name);
    if (value && *value) return value;
  }
  return nullptr;
}

// The state of one send(). The callbacks get its address as user data, and sink, on_head and stop
// point at send()'s own arguments, so none of it may be used after send() returns.
struct Transfer {
  HttpResponse response;
  const BodySink* sink = nullptr;
  const std::function<void(const HttpResponse&)>* on_head = nullptr;
  const std::function<bool()>* stop = nullptr;
  bool follows_redirects = false;
  bool head_sent = false;
  bool aborted = false;
  CURL* handle = nullptr;
  // The stall time-out: the time of the last byte received, and whether the
  // wait since then went past the limit.
  std::optional<std::chrono::milliseconds> stall_limit;
  std::chrono::steady_clock::time_point last_byte_at;
  curl_off_t bytes_seen = 0;
  bool stalled = false;

  // send() sets the pointer even when the caller gave no sink, so the function behind it has to be
  // tested as well.
  bool streaming() const { return sink && *sink; }

  // Asks libcurl for the status now, because send() fills it in only after the whole transfer, too
  // late for a caller who needs the head while the body flows.
  void send_head() {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    head_sent = true;
    if (on_head && *on_head) (*on_head)(response);
  }

  // Called once per header line, line end included; the blank line closes a head. Any result other
  // than the full size would make libcurl fail the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      // The end of a head. An interim answer (1xx) or a redirect about to be
      // followed is not the answer the caller waits for.
      if (t->streaming() && !t->head_sent) {
        long status = 0;
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        // With redirects followed, a 100 and then a 302 pass silently and the 200 after them sends
        // the head. With redirects off, the 302 is itself the answer and its head goes out here.
        bool followed = t->follows_redirects && status >= 300 && status < 400;
        if (status >= 200 && !followed) t->send_head();
      }
    } else if (line.substr(0, 5) == "HTTP/") {
      t->response.headers.clear();  // a new answer of a redirect chain
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      // A repeated name gives one entry per line, in order of arrival, with the name in the
      // server's own case.
      t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    if (!t->streaming()) {
      t->response.body.append(data, n);
      return n;
    }
    // on_header holds back the head of a 3xx it expects to be followed. One without a Location
    // isn't, and its body arrives here with the head still unsent.
    if (!t->head_sent) t->send_head();
    // Taking fewer bytes than offered makes libcurl end the transfer with a write error; the flag
    // lets send() tell this from a real failure.
    if (!(*t->sink)(std::string_view(data, n))) {
      t->aborted = true;
      return 0;
    }
    return n;
  }

  // Asked while the transfer runs, at least about once a second.
  static int on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    // Asked before the stall check, so a stop also works for a request without a stall limit.
    if (t->stop && (*t->stop)()) {
      t->aborted = true;
      return 1;
    }
    if (!t->stall_limit) return 0;
    auto now = std::chrono::steady_clock::now();
    // The clock restarts at the call that notices a new count. With a limit of 30 s and the last
    // change noticed at 10 s, calls before 40 s let the transfer go on, and the first one from 40
    // s on ends it.
    if (received != t->bytes_seen) {
      t->bytes_seen = received;
      t->last_byte_at = now;
      return 0;
    }
    if (now - t->last_byte_at < *t->stall_limit) return 0;
    t->stalled = true;
    return 1;
  }
};

// Only the header's side is lowered here: `name` must already be in lower case.
bool names_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return ascii_lower(h.first) == name; });
}

// Codes not listed become Other. send() comes here only after ruling out its own stops and stalls,
// which libcurl reports merely as a failed callback or write.
HttpFailure failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailure::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::Timeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpFailure::TooManyRedirects;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return HttpFailure::Tls;
    default:
      return HttpFailure::Other;
  }
}

}  // namespace

// The scheme's own variable goes before all_proxy, and lower case before upper case. For an https
// URL with only HTTP_PROXY and ALL_PROXY set, the answer is the value of ALL_PROXY.
std::string proxy_for(std::string_view url, const std::function<const char*(const char*)>& getenv_fn) {
  std::string scheme = ascii_lower(url.substr(0, url.find(':')));
  const char* proxy = nullptr;
  if (scheme == "https") proxy = first_set(getenv_fn, {"https_proxy", "HTTPS_PROXY"});
  if (scheme == "http") proxy = first_set(getenv_fn, {"http_proxy", "HTTP_PROXY"});
  if (!proxy) proxy = first_set(getenv_fn, {"all_proxy", "ALL_PROXY"});
  return proxy ? proxy : "";
}

std::string no_proxy_list(const std::function<const char*(const char*)>& getenv_fn) {
  const char* list = first_set(getenv_fn, {"no_proxy", "NO_PROXY"});
  return list ? list : "";
}

std::string user_agent() { return "VessaRera/" + version_string(); }

HttpClient::HttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {
  global_init();
  shared_ = std::make_unique<Shared>();
}

HttpClient::~HttpClient() = default;

std::variant<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request, BodySink sink,
                                                       std::function<void(const HttpResponse&)> on_head) const {
  CURL* h = curl_easy_init();
  if (!h) return HttpError{HttpFailure::Other, "the HTTP client could not start a request"};
  Transfer transfer;
  transfer.handle = h;
  transfer.sink = &sink;
  transfer.on_head = &on_head;
  transfer.follows_redirects = settings_.follow_redirects;

  auto getenv_fn = [](const char* name) { return std::getenv(name); };
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which doesn't go with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (settings_.receive_buffer > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, settings_.receive_buffer);
  // The same list applies to redirects: an https-only request that is led to http fails with
  // CURLE_UNSUPPORTED_PROTOCOL, which gets its own sentence below.
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (shared_->share) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  if (!settings_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  if (settings_.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  // The request's own limit replaces the client's; with neither, the transfer has no overall
  // limit.
  auto total = request.timeout ? request.timeout : settings_.total_timeout;
  if (total) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, settings_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, settings_.max_redirects);
  // An empty proxy switches off libcurl's own reading of the environment.
  std::string proxy = settings_.proxy_from_environment ? proxy_for(request.url, getenv_fn) : "";
  std::string no_proxy = settings_.proxy_from_environment ? no_proxy_list(getenv_fn) : "";
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  // Keeps a proxy's reply to CONNECT away from on_header, which would take its 200 for the head of
  // the real answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!no_proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  // CAINFO takes the place of libcurl's default bundle, so the system's certificate directory is
  // named beside it.
  if (!settings_.extra_ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, settings_.extra_ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
  }

  // HEAD needs NOBODY: with only the method's name changed, libcurl would wait for a body. A GET
  // with a body needs its name set, since the body options below would turn it into a POST.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // The size must be set first: COPYPOSTFIELDS copies that many bytes, and without it would stop
    // at the first zero byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
  }
  // "Name:" keeps a header of the client's own from going out; "Name;"
  // sends the header with an empty value.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  if (request.only_given_headers) {
    // libcurl adds these two by itself, Content-Type when there is a body; each is held back
    // unless the request names it.
    for (const char* own : {"Accept", "Content-Type"})
      if (!names_header(request.headers, ascii_lower(own)))
        headers = curl_slist_append(headers, (std::string(own) + ":").c_str());
  }
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (request.stop) transfer.stop = &request.stop;
  if (request.stall_timeout) {
    // libcurl's own low-speed check averages over a window of seconds, so a
    // stall would be noticed several seconds late: the progress callback
    // watches the time since the last byte itself.
    transfer.stall_limit = *request.stall_timeout;
    transfer.last_byte_at = std::chrono::steady_clock::now();
  }
  if (request.stop || request.stall_timeout) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  }

  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  CURLcode code = curl_easy_perform(h);
  // Status and connect time have to be read before the cleanup frees the handle. The header list
  // is freed only after the transfer, because libcurl uses it without copying.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t connect_time = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);

  if (code != CURLE_OK) {
    const bool connected = connect_time > 0;
    if (transfer.aborted) return HttpError{HttpFailure::Aborted, "the request was stopped", connected};
    if (request.https_only && code == CURLE_UNSUPPORTED_PROTOCOL)
      return HttpError{HttpFailure::Other, "it led to an address that is not https", connected};
    if (transfer.stalled) {
      auto ms = transfer.stall_limit->count();
      // 2000 ms reads "2 s", while 1500 ms stays "1500 ms".
      std::string wait = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
      return HttpError{HttpFailure::Timeout, "nothing arrived for " + wait, connected};
    }
    // The buffer holds the more precise text when libcurl filled it; otherwise the code's general
    // description serves.
    std::string message = *error ? error : curl_easy_strerror(code);
    return HttpError{failure_kind(code), message, connected};
  }
  transfer.response.status = static_cast<int>(status);
  // An answer without a body, such as a 304 to a client that follows redirects, can get here with
  // its head unsent; the streaming caller gets it now.
  if (transfer.streaming() && !transfer.head_sent && on_head) on_head(transfer.response);
  return std::move(transfer.response);
}

// The two clients below are never destroyed: a transfer still under way on a
// worker thread when the process exits goes on using its client (and the
// connections it shares) while the exit runs the destructors of statics.
const HttpClient& api_client() {
  static const HttpClient& client = *new HttpClient([] {
    HttpClientSettings s;
    s.user_agent = user_agent();
    s.connect_timeout = std::chrono::seconds(8);
    s.total_timeout = std::chrono::seconds(30);
    s.follow_redirects = true;
    s.max_redirects = 10;
    s.proxy_from_environment = true;
    s.extra_ca_file = std::string(build_settings().extra_ca_file);
    if (!global_init()) {
      log_err("[deck] could not build the HTTP client (the TLS library did not start); using defaults");
      return HttpClientSettings{};
    }
    return s;
  }());
  return client;
}

const HttpClient& local_ai_client() {
  static const HttpClient& client = *new HttpClient([] {
    HttpClientSettings s;
    s.user_agent = user_agent();
    s.connect_timeout = std::chrono::seconds(5);
    // Without an overall limit a long answer isn't cut off. A redirect comes back as the answer
    // itself, so the request isn't led on to an address that check_model_request never judged.
    s.total_timeout = std::nullopt;
    s.follow_redirects = false;
    s.proxy_from_environment = false;
    s.extra_ca_file = std::string(build_settings().extra_ca_file);
    // A model's answer is handed on piece by piece: larger pieces mean fewer
    // hand-overs for a fast stream; a slow one arrives in small pieces anyway.
    s.receive_buffer = kLocalAiPiece;
    return s;
  }());
  return client;
}

}  // namespace vr

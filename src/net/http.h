#pragma once
// HTTP clients over libcurl. A client is shared by every thread; each request
// uses its own handle, and connections are pooled across requests.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vr {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Replaces the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Asked while the transfer runs (at least about once a second, also while
  // nothing arrives); true stops it with HttpFailure::Aborted.
  std::function<bool()> stop;
  // Only `headers` go out besides Host, User-Agent and Content-Length: the
  // client adds no Accept or Content-Type of its own.
  bool only_given_headers = false;
  // Fails the request (a time-out) once this long passes without a byte of
  // the body received: a slow answer may take as long as it needs, a stalled
  // one ends. Noticed within about a second.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // Only https, for the address and every redirect.
  bool https_only = false;
};

struct HttpResponse {
  int status = 0;
  Headers headers;  // of the last answer, names as sent
  std::string body;
};

enum class HttpFailure { Connect, Timeout, TooManyRedirects, Tls, Aborted, Other };

struct HttpError {
  HttpFailure kind = HttpFailure::Other;
  std::string message;     // one line
  bool connected = false;  // a connection to the server was made first
};

struct HttpClientSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{0};                  // 0: the library's default
  std::optional<std::chrono::milliseconds> total_timeout;        // none: no limit
  bool follow_redirects = true;
  long max_redirects = 10;
  bool proxy_from_environment = true;
  std::string extra_ca_file;  // trusted besides the system's store
  // Bytes read from the server at a time; 0: the library's 16 KiB.
  long receive_buffer = 0;
};

// Called with each piece of the body as it arrives; return false to stop.
using BodySink = std::function<bool(std::string_view piece)>;

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer. When `sink` is given, the
  // body goes to it instead of the response, and `on_head` (when given) sees
  // the status and headers of the final answer as soon as they have arrived,
  // before the first piece. A header given with an empty value is sent empty.
  std::variant<HttpResponse, HttpError> send(const HttpRequest& request, BodySink sink = nullptr,
                                             std::function<void(const HttpResponse&)> on_head = nullptr) const;

  const HttpClientSettings& settings() const { return settings_; }

 private:
  struct Shared;
  HttpClientSettings settings_;
  std::unique_ptr<Shared> shared_;
};

// The proxy for `url` from the environment variables HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY and their lower-case forms (lower case first), or empty.
std::string proxy_for(std::string_view url, const std::function<const char*(const char*)>& getenv_fn);
std::string no_proxy_list(const std::function<const char*(const char*)>& getenv_fn);

// "VessaRera/" + the running version.
std::string user_agent();

// For every request to the internet: the deck host, sign-in, downloads.
const HttpClient& api_client();
// For model servers on this computer: no redirects, no proxy, no total limit;
// the body is read (and handed on) kLocalAiPiece bytes at a time at most.
const HttpClient& local_ai_client();
inline constexpr long kLocalAiPiece = 100 * 1024;

}  // namespace vr

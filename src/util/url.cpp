#include "util/url.h"

#include <string>

#include "util/url_encoding.h"
#include "util/url_host.h"

namespace vr {

using namespace url_internal;

namespace {

// --- schemes -------------------------------------------------------------

// The default port of a special scheme; -1 for file: (special, no port) and
// -2 for schemes that are not special.
int special_port(std::string_view scheme) {
  switch (scheme.size()) {
    case 2:
      if (scheme == "ws") return 80;
      break;
    case 3:
      if (scheme == "ftp") return 21;
      if (scheme == "wss") return 443;
      break;
    case 4:
      if (scheme == "http") return 80;
      if (scheme == "file") return -1;
      break;
    case 5:
      if (scheme == "https") return 443;
      break;
  }
  return -2;
}

bool is_special_scheme(std::string_view scheme) { return special_port(scheme) != -2; }

// --- paths ---------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// The first segment of a serialised path ("/a/b" -> "a").
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  const size_t end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

}  // namespace

// --- the parser ----------------------------------------------------------

class UrlParser {
 public:
  enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  UrlParser(Url& url, std::string_view input, const Url* base) : url_(url), in_(input), base_(base) {}

  // The tab or newline that followed "//" in a relative address against a
  // base that is not special. The web view keeps it as the first character
  // of the credentials ("//\tu@h" is "foo://%09u@h"), and without
  // credentials does not see a '[' after it as the start of an IPv6 host.
  void set_authority_lead(char c) { authority_lead_ = c; }

  bool run(State state, bool state_override);

 private:
  int at(ptrdiff_t i) const { return i >= 0 && size_t(i) < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
  std::string_view remaining_from(ptrdiff_t i) const {
    return size_t(i) < in_.size() ? in_.substr(i) : std::string_view{};
  }

  // Drops the last path segment, but not the drive letter of a file: path
  // (in either form: the web view keeps "C|" too).
  void shorten_path() {
    if (url_.scheme_ == "file" && url_.path_.find('/', 1) == std::string::npos &&
        is_windows_drive_letter(first_segment(url_.path_))) {
      return;
    }
    const size_t slash = url_.path_.rfind('/');
    if (slash != std::string::npos) url_.path_.resize(slash);
  }

  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    url_.special_ = is_special_scheme(url_.scheme_);
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  bool host_refused_after_lead(bool at_sign_seen, std::string_view host) const {
    return authority_lead_ && !at_sign_seen && !host.empty() && host[0] == '[';
  }

  static constexpr int kEof = -1;
  char authority_lead_ = 0;
  Url& url_;
  std::string_view in_;
  const Url* base_;
};

bool UrlParser::run(State state, bool state_override) {
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  // Whether a drive letter in file: paths is still written "C:" (a "C|" as
  // the first segment read; see the file host and path states).
  bool drive_letter_first = true;
  const auto n = static_cast<ptrdiff_t>(in_.size());
  // '?' starts an empty query and '#' an empty fragment; false for any other.
  auto start_query_or_fragment = [&](int c) {
    if (c == '?') {
      url_.query_ = "";
      state = State::kQuery;
      return true;
    }
    if (c == '#') {
      url_.fragment_ = "";
      state = State::kFragment;
      return true;
    }
    return false;
  };

  for (ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer += to_lower(char(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_lower(char(c));
        } else if (c == ':') {
          set_scheme(std::move(buffer));
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::kFile;
          } else if (url_.special_ && base_ && base_->scheme_ == url_.scheme_) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (url_.special_) {
            state = State::kSpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            url_.opaque_path_ = true;
            url_.path_.clear();
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          p = -1;
        }
        break;

      case State::kNoScheme:
        if (!base_ || (base_->opaque_path_ && c != '#')) return false;
        if (base_->opaque_path_) {
          set_scheme(base_->scheme_);
          url_.opaque_path_ = true;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.fragment_ = "";
          state = State::kFragment;
        } else {
          state = base_->scheme_ == "file" ? State::kFile : State::kRelative;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        // "http:/" alone, against an http: base, is an error in the web
        // view (where "http:/x" and "http:/?" take the base's host).
        if (c == '/' && at(p + 1) == kEof) return false;
        if (c == '/' && at(p + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        // A backslash starts a relative address with a path or authority as
        // '/' does, also for schemes that are not special, as in the web
        // view ("\\a" against "foo://h/" is "foo://h/a"); in other states
        // it stays an ordinary path character for those schemes.
        set_scheme(base_->scheme_);
        if (c == '/' || c == '\\') {
          state = State::kRelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (!start_query_or_fragment(c) && c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (url_.special_ && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/' || c == '\\') {
          state = State::kAuthority;
        } else {
          copy_authority_from_base();
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          if (!at_sign_seen && authority_lead_) buffer.insert(0, 1, authority_lead_);
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, b, kUserinfoSet);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return false;
          p -= ptrdiff_t(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += char(c);
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          // (With the stray lead character the web view has a host, if an
          // empty one: "//\t:80/p" against "foo://b/" is "foo://:80/p".)
          if (buffer.empty() && (!authority_lead_ || at_sign_seen)) return false;
          if (host_refused_after_lead(at_sign_seen, buffer)) return false;
          auto host = parse_host(buffer, url_.special_);
          if (!host) return false;
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
          --p;
          if (url_.special_ && buffer.empty()) return false;
          if (host_refused_after_lead(at_sign_seen, buffer)) return false;
          auto host = parse_host(buffer, url_.special_);
          if (!host) return false;
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += char(c);
        }
        break;

      case State::kPort:
        if (is_digit(c)) {
          buffer += char(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
          if (!buffer.empty()) {
            // Leading zeros are allowed, so only the value limits the length.
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + uint32_t(d - '0');
              if (port > 65535) return false;
            }
            if (int(port) == special_port(url_.scheme_)) {
              url_.port_.reset();
            } else {
              url_.port_ = uint16_t(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return false;
        }
        break;

      case State::kFile:
        set_scheme("file");
        url_.host_ = "";
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (!start_query_or_fragment(c) && c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(remaining_from(p))) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            // The base's drive letter carries over ("/x" against
            // "file:///C:/a" is "file:///C:/x"), always written "C:".
            const std::string_view base_first = first_segment(base_->path_);
            if (!starts_with_windows_drive_letter(remaining_from(p)) && is_windows_drive_letter(base_first)) {
              url_.path_ += {'/', base_first[0], ':'};
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          if (!state_override && is_windows_drive_letter(buffer)) {
            // "file://C|/x": the drive letter is the first path segment, not
            // a host. Straight before a query or fragment it is followed by
            // an empty segment ("file://C|?q" is "file:///C:/?q"), as in the
            // web view.
            if (c == '?' || c == '#') {
              url_.path_ = {'/', buffer[0], ':', '/'};
              buffer.clear();
              start_query_or_fragment(c);
            } else {
              state = State::kPath;  // the path state takes the buffer
              --p;
            }
          } else if (buffer.empty()) {
            url_.host_ = "";
            // As in the web view, a drive letter after "file://\\" keeps
            // its '|' ("file://\\C|" is "file:///C|"), unlike one after
            // "file:///".
            if (c == '\\') drive_letter_first = false;
            state = State::kPathStart;
            --p;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return false;
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            buffer.clear();
            // Likewise after a host: "file://h/C|" stays as it is.
            drive_letter_first = false;
            state = State::kPathStart;
            --p;
          }
        } else {
          buffer += char(c);
        }
        break;

      case State::kPathStart:
        if (url_.special_) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (!state_override && (c == '?' || c == '#')) {
          // After credentials, an empty path before the query or fragment
          // becomes "/" in the web view: "foo://u@h?q" is "foo://u@h/?q"
          // while "foo://h?q" stays.
          if (at_sign_seen) url_.path_ = "/";
          start_query_or_fragment(c);
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        } else if (state_override && !url_.host_) {
          url_.path_ += '/';
        }
        break;

      case State::kPath:
        // A backslash is a path character in addresses that are not special,
        // except after a dot segment, which it ends as '/' would: the web view
        // reads "foo:/a/..\\b" as "foo:/b".
        if (c == kEof || c == '/' || (c == '\\' && (url_.special_ || is_single_dot(buffer) || is_double_dot(buffer))) ||
            (!state_override && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || c == '\\';
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.path_ += '/';
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.path_ += '/';
          } else {
            if (url_.scheme_ == "file" && url_.path_.empty() && drive_letter_first && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url_.path_ += '/';
            url_.path_ += buffer;
          }
          buffer.clear();
          // Only the first segment read can become a drive letter: in the
          // web view "file:///x/../C|" keeps its '|'.
          drive_letter_first = false;
          start_query_or_fragment(c);
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), kPathSet);
        }
        break;

      case State::kOpaquePath:
        if (start_query_or_fragment(c)) {
          break;
        }
        if (c == ' ') {
          // A space just before the query or fragment is escaped, so that
          // the serialisation does not end the path in a space.
          const int next = at(p + 1);
          url_.path_ += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url_.path_, static_cast<unsigned char>(c), kC0Control);
        }
        break;

      case State::kQuery:
        if ((!state_override && c == '#') || c == kEof) {
          append_encoded(*url_.query_, buffer, url_.special_ ? kSpecialQuerySet : kQuerySet);
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = "";
            state = State::kFragment;
          }
        } else {
          buffer += char(c);
        }
        break;

      case State::kFragment:
        if (c != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), kFragmentSet);
        break;
    }
    if (p >= n) break;
  }
  return true;
}

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // from anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  char authority_lead = 0;
  if (base && !base->special_ && input.size() > 2 && (input[0] == '/' || input[0] == '\\') &&
      (input[1] == '/' || input[1] == '\\') && (input[2] == '\t' || input[2] == '\n' || input[2] == '\r')) {
    authority_lead = input[2];
  }
  std::string cleaned;
  if (input.find_first_of("\t\n\r") != std::string_view::npos) {
    cleaned.reserve(input.size());
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    }
    input = cleaned;
  }
  if (!is_valid_utf8(input)) {
    cleaned = utf8_lossy(input);
    input = cleaned;
  }

  Url url;
  UrlParser parser(url, input, base);
  parser.set_authority_lead(authority_lead);
  if (!parser.run(UrlParser::State::kSchemeStart, false)) return std::nullopt;
  return url;
}

// --- reading -------------------------------------------------------------

std::string Url::href() const {
  std::string out;
  out.reserve(scheme_.size() + path_.size() + 16 + (host_ ? host_->size() : 0) + (query_ ? query_->size() + 1 : 0) +
              (fragment_ ? fragment_->size() + 1 : 0));
  out += scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += *host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    // "web+x:/.//p": without the dot the empty first segment would read as
    // an empty authority.
    out += "/.";
  }
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return *host_;
  return *host_ + ':' + std::to_string(*port_);
}

const std::string& Url::hostname() const {
  static const std::string empty;
  return host_ ? *host_ : empty;
}

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::optional<uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  const int port = special_port(scheme_);
  if (port > 0) return uint16_t(port);
  return std::nullopt;
}

std::string Url::search() const { return query_ && !query_->empty() ? '?' + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? '#' + *fragment_ : std::string(); }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    const auto inner = Url::parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https" || inner->scheme_ == "file")) {
      return inner->origin();
    }
    return "null";
  }
  // The web view gives every file: address the origin "file://".
  if (scheme_ == "file") return "file://";
  if (!special_) return "null";
  std::string out = scheme_ + "://" + *host_;
  if (port_) out += ':' + std::to_string(*port_);
  return out;
}

// --- changing ------------------------------------------------------------

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
    return;
  }
  std::string encoded;
  append_encoded(encoded, *query, special_ ? kSpecialQuerySet : kQuerySet);
  query_ = std::move(encoded);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    return;
  }
  std::string encoded;
  append_encoded(encoded, *fragment, kFragmentSet);
  fragment_ = std::move(encoded);
}

bool Url::set_username(std::string_view username) {
  if (!host_ || host_->empty() || scheme_ == "file") return false;
  username_.clear();
  append_encoded(username_, username, kUserinfoSet);
  return true;
}

bool Url::set_password(std::string_view password) {
  if (!host_ || host_->empty() || scheme_ == "file") return false;
  password_.clear();
  append_encoded(password_, password, kUserinfoSet);
  return true;
}

bool Url::set_pathname(std::string_view pathname) {
  if (opaque_path_) return false;
  std::string cleaned;
  for (char c : pathname) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  if (!is_valid_utf8(cleaned)) cleaned = utf8_lossy(cleaned);
  path_.clear();
  UrlParser parser(*this, cleaned, nullptr);
  return parser.run(UrlParser::State::kPathStart, true);
}

}  // namespace vr

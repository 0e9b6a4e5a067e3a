#include "util/url.h"

#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include <array>
#include <charconv>
#include <memory>

namespace vr {
namespace {

// --- characters ----------------------------------------------------------

constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr int hex_value(int c) {
  return is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}
constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// Which bytes each percent-encoding context escapes, one bit per context.
// Each context escapes everything the previous one does, and more; every
// byte above 0x7E is escaped everywhere (it is part of a UTF-8 sequence).
enum EncodeSet : uint8_t {
  kC0Control = 1 << 0,
  kFragmentSet = 1 << 1,
  kQuerySet = 1 << 2,
  kSpecialQuerySet = 1 << 3,
  kPathSet = 1 << 4,
  kUserinfoSet = 1 << 5,
  kComponentSet = 1 << 6,
  kFormSet = 1 << 7,
};

constexpr std::array<uint8_t, 256> kEncodeTable = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const bool c0 = c < 0x20 || c > 0x7e;
    const bool fragment = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    const bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    const bool special_query = query || c == '\'';
    const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    const bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                          (c >= '[' && c <= '^') || c == '|';
    const bool component = userinfo || (c >= '$' && c <= '&') || c == '+' || c == ',';
    const bool form = component || c == '!' || (c >= '\'' && c <= ')') || c == '~';
    table[c] = uint8_t((c0 ? kC0Control : 0) | (fragment ? kFragmentSet : 0) |
                       (query ? kQuerySet : 0) | (special_query ? kSpecialQuerySet : 0) |
                       (path ? kPathSet : 0) | (userinfo ? kUserinfoSet : 0) |
                       (component ? kComponentSet : 0) | (form ? kFormSet : 0));
  }
  return table;
}();

constexpr char kUpperHex[] = "0123456789ABCDEF";

inline bool needs_encoding(unsigned char c, EncodeSet set) { return kEncodeTable[c] & set; }

inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (needs_encoding(c, set)) {
    out += '%';
    out += kUpperHex[c >> 4];
    out += kUpperHex[c & 15];
  } else {
    out += char(c);
  }
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (unsigned char c : text) append_encoded(out, c, set);
}

// The UTF-8 sequence starting at in[i]: how many bytes it takes and whether
// it is well-formed. An ill-formed one takes the longest prefix of a valid
// sequence, or the stray byte alone.
struct Utf8Step {
  size_t length;
  bool valid;
};

Utf8Step utf8_step(std::string_view in, size_t i) {
  const auto b = static_cast<unsigned char>(in[i]);
  size_t needed = 0;
  unsigned char lower = 0x80, upper = 0xbf;
  if (b < 0x80) {
    return {1, true};
  } else if (b >= 0xc2 && b <= 0xdf) {
    needed = 1;
  } else if (b >= 0xe0 && b <= 0xef) {
    needed = 2;
    if (b == 0xe0) lower = 0xa0;
    if (b == 0xed) upper = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    needed = 3;
    if (b == 0xf0) lower = 0x90;
    if (b == 0xf4) upper = 0x8f;
  } else {
    return {1, false};
  }
  size_t seen = 0;
  while (seen < needed && i + 1 + seen < in.size()) {
    const auto next = static_cast<unsigned char>(in[i + 1 + seen]);
    if (next < lower || next > upper) break;
    lower = 0x80;
    upper = 0xbf;
    ++seen;
  }
  return {1 + seen, seen == needed};
}

bool is_valid_utf8(std::string_view in) {
  for (size_t i = 0; i < in.size();) {
    const Utf8Step step = utf8_step(in, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

// Copies UTF-8, replacing each ill-formed sequence with U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const Utf8Step step = utf8_step(in, i);
    if (step.valid) {
      out.append(in.substr(i, step.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += step.length;
  }
  return out;
}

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

// --- hosts ---------------------------------------------------------------

constexpr bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

constexpr bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// One part of a dotted IPv4 address: decimal, "0"-prefixed octal or
// "0x"-prefixed hex. Values too large for any address saturate.
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : part) {
    const bool ok = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : (c >= '0' && c <= '7');
    if (!ok) return std::nullopt;
    value = value * radix + hex_value(c);
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  return value;
}

// Whether a domain's last label is a number, which makes it an IPv4 address
// (or an invalid one) rather than a name.
bool ends_in_a_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') {
    domain.remove_suffix(1);
    if (domain.empty()) return false;  // the domain was "." alone
  }
  const size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_digit(c);
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view input) {
  if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
  std::array<uint64_t, 4> numbers{};
  size_t count = 0;
  while (true) {
    const size_t dot = input.find('.');
    if (count == 4) return std::nullopt;
    const auto number = parse_ipv4_number(input.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    input.remove_prefix(dot + 1);
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  uint64_t address = numbers[count - 1];
  if (address >= (uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  for (size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

std::string serialize_ipv4(uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 255);
    if (shift) out += '.';
  }
  return out;
}

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  const size_t n = input.size();
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int part = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int digit = at(p) - '0';
          if (part == -1) {
            part = digit;
          } else if (part == 0) {
            return std::nullopt;  // no leading zeros
          } else {
            part = part * 10 + digit;
          }
          if (part > 255) return std::nullopt;
          ++p;
        }
        address[piece] = uint16_t(address[piece] * 0x100 + part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = uint16_t(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    const auto r = std::to_chars(buf, buf + sizeof buf, address[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

const icu::IDNA* idna() {
  static const std::unique_ptr<icu::IDNA> instance = [] {
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<icu::IDNA> made(icu::IDNA::createUTS46Instance(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
            UIDNA_NONTRANSITIONAL_TO_UNICODE,
        error));
    if (U_FAILURE(error)) made.reset();
    return made;
  }();
  return instance.get();
}

// Host names to their ASCII form. Hyphen placement and label or name
// lengths are not checked: hosts like "a--b" or "-x" and empty labels stay
// valid, as the web view has them.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool simple = true;  // ASCII and no "xn--" label: lower-casing is enough
  for (size_t i = 0; i < domain.size() && simple; ++i) {
    const auto c = static_cast<unsigned char>(domain[i]);
    if (c >= 0x80) simple = false;
    if ((i == 0 || domain[i - 1] == '.') && equals_ignoring_case(domain.substr(i, 4), "xn--")) {
      simple = false;
    }
  }
  std::string result;
  if (simple) {
    result.reserve(domain.size());
    for (char c : domain) result += to_lower(c);
  } else {
    const icu::IDNA* converter = idna();
    if (!converter) return std::nullopt;
    UErrorCode error = U_ZERO_ERROR;
    icu::IDNAInfo info;
    icu::StringByteSink<std::string> sink(&result);
    converter->nameToASCII_UTF8(icu::StringPiece(domain.data(), int32_t(domain.size())), sink,
                                info, error);
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(error) || (info.getErrors() & ~kIgnored) != 0) return std::nullopt;
  }
  if (result.empty()) return std::nullopt;
  return result;
}

// Parses a host; returns it serialised ("example.com", "192.0.2.1",
// "[2001:db8::1]", or an opaque host for schemes that are not special).
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (!special) {
    std::string out;
    for (unsigned char c : input) {
      if (is_forbidden_host_char(c)) return std::nullopt;
      append_encoded(out, c, kC0Control);
    }
    return out;
  }
  const auto ascii = domain_to_ascii(utf8_lossy(percent_decode(input)));
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_char(c)) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii;
}

// --- paths ---------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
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
    kSchemeStart, kScheme, kNoScheme, kSpecialRelativeOrAuthority, kPathOrAuthority, kRelative,
    kRelativeSlash, kSpecialAuthoritySlashes, kSpecialAuthorityIgnoreSlashes, kAuthority,
    kHost, kPort, kFile, kFileSlash, kFileHost, kPathStart, kPath, kOpaquePath, kQuery,
    kFragment,
  };

  UrlParser(Url& url, std::string_view input, const Url* base)
      : url_(url), in_(input), base_(base) {}

  bool run(State state, bool state_override);

 private:
  int at(ptrdiff_t i) const {
    return i >= 0 && size_t(i) < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  std::string_view remaining_from(ptrdiff_t i) const {
    return size_t(i) < in_.size() ? in_.substr(i) : std::string_view{};
  }

  void shorten_path() {
    if (url_.scheme_ == "file" && url_.path_.find('/', 1) == std::string::npos &&
        is_normalized_windows_drive_letter(first_segment(url_.path_))) {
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

  static constexpr int kEof = -1;
  Url& url_;
  std::string_view in_;
  const Url* base_;
};

bool UrlParser::run(State state, bool state_override) {
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto n = static_cast<ptrdiff_t>(in_.size());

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
        set_scheme(base_->scheme_);
        if (c == '/' || (url_.special_ && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = "";
            state = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::kFragment;
          } else if (c != kEof) {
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
        } else if (c == '/') {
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
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, b,
                           kUserinfoSet);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url_.special_ && c == '\\')) {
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
          if (buffer.empty()) return false;
          auto host = parse_host(buffer, url_.special_);
          if (!host) return false;
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url_.special_ && c == '\\')) {
          --p;
          if (url_.special_ && buffer.empty()) return false;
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
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (url_.special_ && c == '\\')) {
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
          if (c == '?') {
            url_.query_ = "";
            state = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::kFragment;
          } else if (c != kEof) {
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
            const std::string_view base_first = first_segment(base_->path_);
            if (!starts_with_windows_drive_letter(remaining_from(p)) &&
                is_normalized_windows_drive_letter(base_first)) {
              url_.path_ += '/';
              url_.path_ += base_first;
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (!state_override && is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment and
            // stays in the buffer for the path state to take.
            state = State::kPath;
          } else if (buffer.empty()) {
            url_.host_ = "";
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return false;
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer += char(c);
        }
        break;

      case State::kPathStart:
        if (url_.special_) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (!state_override && c == '?') {
          url_.query_ = "";
          state = State::kQuery;
        } else if (!state_override && c == '#') {
          url_.fragment_ = "";
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        } else if (state_override && !url_.host_) {
          url_.path_ += '/';
        }
        break;

      case State::kPath:
        if (c == kEof || c == '/' || (url_.special_ && c == '\\') ||
            (!state_override && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (url_.special_ && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.path_ += '/';
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.path_ += '/';
          } else {
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url_.path_ += '/';
            url_.path_ += buffer;
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = "";
            state = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::kFragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), kPathSet);
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          url_.query_ = "";
          state = State::kQuery;
        } else if (c == '#') {
          url_.fragment_ = "";
          state = State::kFragment;
        } else if (c == ' ') {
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
  if (!parser.run(UrlParser::State::kSchemeStart, false)) return std::nullopt;
  return url;
}

// --- reading -------------------------------------------------------------

std::string Url::href() const {
  std::string out;
  out.reserve(scheme_.size() + path_.size() + 16 + (host_ ? host_->size() : 0) +
              (query_ ? query_->size() + 1 : 0) + (fragment_ ? fragment_->size() + 1 : 0));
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

std::string Url::search() const {
  return query_ && !query_->empty() ? '?' + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? '#' + *fragment_ : std::string();
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    const auto inner = Url::parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!special_ || scheme_ == "file") return "null";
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

// --- helpers -------------------------------------------------------------

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_hex(input[i + 1]) &&
        is_hex(input[i + 2])) {
      out += char(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

FormFields form_urlencoded_parse(std::string_view input) {
  FormFields fields;
  auto decode = [](std::string_view part) {
    std::string plus_as_space(part);
    for (char& c : plus_as_space) {
      if (c == '+') c = ' ';
    }
    return utf8_lossy(percent_decode(plus_as_space));
  };
  while (!input.empty()) {
    const size_t amp = input.find('&');
    const std::string_view field = input.substr(0, amp);
    input.remove_prefix(amp == std::string_view::npos ? input.size() : amp + 1);
    if (field.empty()) continue;
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(decode(field), std::string());
    } else {
      fields.emplace_back(decode(field.substr(0, eq)), decode(field.substr(eq + 1)));
    }
  }
  return fields;
}

std::string form_urlencode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c == ' ') {
      out += '+';
    } else {
      append_encoded(out, c, kFormSet);
    }
  }
  return out;
}

std::string form_urlencoded_serialize(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

}  // namespace vr

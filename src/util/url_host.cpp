#include "util/url_host.h"

#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include <array>
#include <charconv>
#include <memory>

#include "util/url.h"
#include "util/url_encoding.h"

namespace vr::url_internal {
namespace {

// Characters no host may contain (with '%', C0 controls and DEL, no domain).
constexpr std::string_view kForbiddenHostChars("\0\t\n\r #/:<>?@[\\]^|", 17);

constexpr bool is_forbidden_host_char(unsigned char c) {
  return kForbiddenHostChars.find(char(c)) != std::string_view::npos;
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

// The web view reads a host part whose number grows past 32 bits at a '0'
// as two parts, the second starting at that '0': "4294967300x" is 429496730
// then "0x". A name that reads that way as up to four numbers is refused as
// an IPv4 address out of range, although its last label is not a number.
bool web_view_reads_as_overflowing_ipv4(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  size_t i = 0, parts = 0;
  bool overflowed = false;
  while (true) {
    const size_t start = i;
    int radix = 10;
    if (host.substr(i, 2) == "0x") {
      radix = 16;
      i += 2;
    } else if (i + 1 < host.size() && host[i] == '0' && host[i + 1] != '.') {
      radix = 8;
      ++i;
    }
    uint64_t value = 0;
    bool part_overflowed = false;
    for (; i < host.size() && host[i] != '.'; ++i) {
      const char c = host[i];
      const bool ok = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : (c >= '0' && c <= '7');
      if (!ok) return false;
      value = value * radix + hex_value(c);
      if (value > 0xffffffff) {
        part_overflowed = true;
        break;
      }
    }
    if (i == start) return false;  // an empty part
    if (++parts > 4) return false;
    if (part_overflowed) {
      overflowed = true;
      continue;  // the next part starts at the digit that overflowed
    }
    if (i == host.size()) break;
    ++i;  // the dot
  }
  return overflowed;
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
      if (at(p) == -1) {
        // The web view takes one trailing ':' after a compressed address as
        // long as a further piece would still fit ("[1::2:]" is "[1::2]").
        if (compress == -1 || piece + 1 >= 8) return std::nullopt;
        address[piece++] = uint16_t(value);
        break;
      }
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
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        error));
    if (U_FAILURE(error)) made.reset();
    return made;
  }();
  return instance.get();
}

// Host names to their ASCII form. ASCII names without a Punycode ("xn--")
// label are only lower-cased; the others go through IDNA, which does not
// check hyphen placement or label and name lengths, so hosts like "a--b" or
// "-x" and empty labels stay valid, as the web view has them.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool simple = true;
  for (size_t i = 0; i < domain.size() && simple; ++i) {
    if (static_cast<unsigned char>(domain[i]) >= 0x80) simple = false;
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
    converter->nameToASCII_UTF8(icu::StringPiece(domain.data(), int32_t(domain.size())), sink, info, error);
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(error) || (info.getErrors() & ~kIgnored) != 0) return std::nullopt;
  }
  if (result.empty()) return std::nullopt;
  return result;
}

}  // namespace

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
  if (web_view_reads_as_overflowing_ipv4(*ascii)) return std::nullopt;
  return ascii;
}

}  // namespace vr::url_internal

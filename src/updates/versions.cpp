/*
 * Compares versions in two separate ways. The strict way hands a text to SemVer::parse, rechecks
 * the identifiers that come back and compares the results whole. The loose way turns a text into a
 * list of numbers and compares by position, so it gives an answer even for malformed text.
 * is_update_required uses the loose way, after testing the JSON type of each field it reads.
 */
#include "updates/versions.h"

#include <algorithm>
#include <charconv>

namespace vr {
namespace {

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones of a
// pre-release without leading zeros.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool digits = true;
    for (char c : id) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '-') return false;
      digits = digits && c >= '0' && c <= '9';
    }
    // "rc.01" fails here while "rc.0" and "rc.0a" pass: a lone zero is a number and a letter makes
    // the identifier text.
    if (numeric_rule && digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semantic_version(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  SemVer version;
  try {
    version = SemVer::parse(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  // The parser cuts at the first "+" and then the first "-": an empty or
  // malformed part is caught here.
  bool has_pre = text.substr(0, text.find('+')).find('-') != std::string_view::npos;
  bool has_build = text.find('+') != std::string_view::npos;
  // For "1.2.3-" the pre-release is empty, and has_pre is what gets it checked and refused.
  // "1.2.3+a-b" has no pre-release, as the search for "-" stops at the "+".
  if (has_pre && !valid_identifiers(version.pre, true)) return std::nullopt;
  if (has_build && !valid_identifiers(version.build, false)) return std::nullopt;
  return version;
}

bool version_differs(std::string_view running, std::string_view offered) {
  auto a = parse_semantic_version(running);
  auto b = parse_semantic_version(offered);
  // With either side unparsed a leading "v" counts as a difference too; between two parsed
  // versions it does not.
  if (!a || !b) return running != offered;
  return a->text() != b->text();
}

std::vector<std::string_view> split_version_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

std::vector<uint64_t> parse_loose_version(std::string_view text) {
  while (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));
  std::vector<uint64_t> numbers;
  // An empty text still splits into one empty piece, so the list holds at least one number.
  for (std::string_view piece : split_version_parts(text)) {
    uint64_t n = 0;
    bool digits = !piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
      if (ec != std::errc() || end != piece.data() + piece.size()) n = 0;
    }
    numbers.push_back(n);
  }
  return numbers;
}

// The first unequal position decides, by number and not by text: "1.9" is below "1.10". "1.2" and
// "1.2.0" are equal, and so are "1.2.3-beta" and "1.2.3", since the pre-release was cut off.
bool loose_version_below(std::string_view version, std::string_view minimum) {
  auto a = parse_loose_version(version);
  auto b = parse_loose_version(minimum);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    uint64_t x = i < a.size() ? a[i] : 0;
    uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

bool is_update_required(const nlohmann::json& record, std::string_view running_version) {
  if (!record.is_object()) return false;
  auto mandatory = record.find("mandatory");
  // The type is tested before get, which throws on a mismatch; the string "true" does not count as
  // mandatory.
  bool required = mandatory != record.end() && mandatory->is_boolean() && mandatory->get<bool>();
  auto minimum = record.find("minimum_version");
  if (minimum != record.end() && minimum->is_string())
    required = required || loose_version_below(running_version, minimum->get_ref<const std::string&>());
  return required;
}

}  // namespace vr

/*
 * Turns text into percent-encoded form and back, and repairs ill-formed UTF-8. Encoding goes byte
 * by byte through the table lookup in `append_encoded`, with the caller's set choosing what is
 * escaped. Validation and repair both advance by `utf8_step`, so they agree on what is ill-formed.
 * Form parsing chains the pieces: split, turn '+' into space, percent-decode, then repair.
 */
#include "util/url_encoding.h"

#include "util/url.h"

namespace vr {
namespace url_internal {
namespace {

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
  // Range allowed for the second byte only. The narrower limits below rule out overlong forms (E0,
  // F0), surrogates (ED) and values above U+10FFFF (F4); the loop then widens the range again for
  // later bytes.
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
  // For E2 82 41, `needed` is 2 but 41 stops the loop at `seen` 1: the result is {2, false}, and
  // 41 is read afresh as 'A'.
  return {1 + seen, seen == needed};
}

}  // namespace

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (unsigned char c : text) append_encoded(out, c, set);
}

bool is_valid_utf8(std::string_view in) {
  for (size_t i = 0; i < in.size();) {
    const Utf8Step step = utf8_step(in, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  utf8_lossy_piece(in, true, out);
  return out;
}

Utf8Piece utf8_lossy_piece(std::string_view piece, bool last, std::string& out) {
  // A sequence is at most four bytes long: with four bytes to go, what comes
  // later cannot change the step.
  Utf8Piece done{0, true};
  // A reference, so advancing `i` also keeps the returned count up to date.
  size_t& i = done.taken;
  while (i < piece.size()) {
    // A run of ASCII is copied as it is.
    size_t end = i;
    while (end < piece.size() && static_cast<unsigned char>(piece[end]) < 0x80) ++end;
    if (end > i) {
      out.append(piece.substr(i, end - i));
      i = end;
      continue;
    }
    // This holds back even a complete two-byte sequence at the end of a piece, so the caller must
    // pass the untaken bytes again.
    if (!last && piece.size() - i < 4) break;
    const Utf8Step step = utf8_step(piece, i);
    if (step.valid) {
      out.append(piece.substr(i, step.length));
    } else {
      out += "\xEF\xBF\xBD";
      done.well_formed = false;
    }
    i += step.length;
  }
  return done;
}

}  // namespace url_internal

using namespace url_internal;

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    // An incomplete or non-hex escape is copied literally. Decoding is single-pass: "%2541" gives
    // "%41", not "A".
    if (input[i] == '%' && i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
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
    // Must precede percent-decoding, or the '+' that "%2B" stands for would become a space too.
    for (char& c : plus_as_space) {
      if (c == '+') c = ' ';
    }
    return utf8_lossy(percent_decode(plus_as_space));
  };
  while (!input.empty()) {
    const size_t amp = input.find('&');
    const std::string_view field = input.substr(0, amp);
    // `npos + 1` wraps to 0, which would remove nothing and loop forever, hence the separate case.
    input.remove_prefix(amp == std::string_view::npos ? input.size() : amp + 1);
    if (field.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives {"a", "b=c"}.
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(decode(field), std::string());
    } else {
      fields.emplace_back(decode(field.substr(0, eq)), decode(field.substr(eq + 1)));
    }
  }
  return fields;
}

std::string percent_encode_component(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_encoded(out, value, kComponentSet);
  return out;
}

std::string form_urlencode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    // Tested before the table, whose form set would turn a space into "%20".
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
    // Each field writes at least '=', so `out` is empty only before the first one, even when names
    // are empty.
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

}  // namespace vr

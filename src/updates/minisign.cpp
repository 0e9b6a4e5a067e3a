/*
 * Decides whether an update package's bytes were signed with the given public key, and gives its
 * refusals as short phrases. Both key and signature texts go the same way: split into lines, one
 * line decoded from Base64, the decoded length checked, then the bytes cut into a fixed struct.
 * Verification runs twice with the same key, first over the package or its digest, then over the
 * first signature joined with the trusted comment. Decoding and verifying both need libsodium
 * started, which happens on first use.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <vector>

namespace vr {
namespace {

constexpr size_t kKeyIdBytes = 8;

// The decoded key line in byte order: algorithm at 0, key id at 2, key at 10, so 2 + 8 + 32 = 42
// bytes.
struct PublicKey {
  std::array<unsigned char, 2> algorithm;
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

// Laid out like PublicKey, but with a 64-byte signature from offset 10, 74 bytes in all.
struct Signature {
  std::array<unsigned char, 2> algorithm;
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_BYTES> signature;
};

// sodium_init answers 1 when the library was already started, so only a negative result is a
// failure. The static runs it once, and a failure then holds for the life of the process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of a text file, each without its line feed and carriage return.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A line feed at the very end adds no empty last line, but an empty line in the middle is kept
  // and counts towards the positions that minisign_verify reads.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Takes the first N bytes and ignores the rest, so callers pass an open-ended substr. `from` must
// hold at least N bytes; the callers' exact length checks ensure that.
template <size_t N>
void copy_into(std::array<unsigned char, N>& into, std::string_view from) {
  std::copy(from.begin(), from.begin() + N, into.begin());
}

// The comment line is optional here, so the key line alone works too. Lines after the key line are
// ignored.
std::optional<PublicKey> read_public_key(std::string_view text) {
  auto lines = lines_of(text);
  size_t at = 0;
  if (at < lines.size() && starts_with(lines[at], "untrusted comment:")) ++at;
  if (at >= lines.size()) return std::nullopt;
  auto raw = decode_base64(lines[at]);
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  PublicKey key;
  copy_into(key.algorithm, std::string_view(*raw).substr(0, 2));
  copy_into(key.key_id, std::string_view(*raw).substr(2));
  copy_into(key.key, std::string_view(*raw).substr(2 + kKeyIdBytes));
  if (key.algorithm != std::array<unsigned char, 2>{'E', 'd'}) return std::nullopt;
  return key;
}

bool verify(const unsigned char* signature, std::string_view message, const PublicKey& key) {
  return crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.key.data()) == 0;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Room for three bytes per four characters, plus three for a remainder: 56 characters give 45
  // bytes of room for a 42-byte key line.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it can't take without calling
  // that an error, so the end must also be compared with the end of the text. Empty text decodes
  // to an empty string, which the length checks of the callers refuse.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

bool minisign_public_key_valid(std::string_view public_key) { return read_public_key(public_key).has_value(); }

std::optional<std::string> minisign_verify(std::string_view public_key, std::string_view signature_file,
                                           std::string_view data) {
  if (!sodium_ready()) return std::string("the signature library did not start");
  auto key = read_public_key(public_key);
  if (!key) return std::string("the update key is malformed");

  // untrusted comment, signature, trusted comment, comment signature
  auto lines = lines_of(signature_file);
  // Both comment lines begin with their word and a blank, as minisign
  // requires ("untrusted comment:x" is refused there too).
  constexpr std::string_view kUntrusted = "untrusted comment: ";
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
    return std::string("the signature file is malformed");
  auto raw = decode_base64(lines[1]);
  auto comment_signature = decode_base64(lines[3]);
  if (!raw || !comment_signature) return std::string("the signature isn't valid Base64");
  if (raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || comment_signature->size() != crypto_sign_BYTES)
    return std::string("the signature file is malformed");
  Signature sig;
  copy_into(sig.algorithm, std::string_view(*raw).substr(0, 2));
  copy_into(sig.key_id, std::string_view(*raw).substr(2));
  copy_into(sig.signature, std::string_view(*raw).substr(2 + kKeyIdBytes));

  // Only the signature's mark tells the two forms apart; the public key carries "Ed" for both.
  bool prehashed = sig.algorithm == std::array<unsigned char, 2>{'E', 'D'};
  if (!prehashed && sig.algorithm != std::array<unsigned char, 2>{'E', 'd'})
    return std::string("the signature uses an unknown algorithm");
  if (sig.key_id != key->key_id) return std::string("the package was signed with another key");

  // Declared outside the branch because `message` may point into it until the verification below.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
  std::string_view message = data;
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    message = std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  if (!verify(sig.signature.data(), message, *key)) return std::string("the package doesn't match its signature");

  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // "trusted comment: " prefix and line ending. The algorithm and key id are not part of it.
  std::string bound(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  bound += lines[2].substr(kTrusted.size());
  if (!verify(reinterpret_cast<const unsigned char*>(comment_signature->data()), bound, *key))
    return std::string("the trusted comment doesn't match its signature");
  return std::nullopt;
}

}  // namespace vr

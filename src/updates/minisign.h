#pragma once
// Checking an update package against a minisign signature with libsodium:
// Ed25519 over the package itself (the legacy form, "Ed") or over its
// BLAKE2b-512 digest (the prehashed form, "ED"), the key id of the public
// key, and the second signature that binds the trusted comment to the first.
#include <optional>
#include <string>
#include <string_view>

namespace vr {

// Standard Base64 with its padding, nothing else (no white space); nullopt
// for anything else.
std::optional<std::string> decode_base64(std::string_view text);

// Whether `public_key` is the text of a minisign public key file (or its key
// line alone) for Ed25519.
bool minisign_public_key_valid(std::string_view public_key);

// nullopt when `signature_file` (the whole text of a minisign signature
// file) is a valid signature of `data` by `public_key` (the text of a
// minisign public key file, or its key line alone); otherwise the reason, a
// short phrase for the user. Lines may end with CRLF.
std::optional<std::string> minisign_verify(std::string_view public_key, std::string_view signature_file,
                                           std::string_view data);

}  // namespace vr

#pragma once
// Address rules every routing decision rests on: which addresses show a deck,
// which are the deck host's, which is the launcher, which loopback servers
// are the application's own, and the key that names one deck.
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/url.h"

namespace vr {

// Scheme, host and port-or-default are equal.
bool same_origin(const Url& a, const Url& b);

// The deck's own address: "/@handle/deck/" or "/name/", no query, no
// fragment, no user name or password.
std::optional<Url> rera_key_from_url(const Url& url);

bool is_rera_url(const Url& url);
bool is_hosted_rera_url(const Url& url);
bool is_rera_host_url(const Url& url);
bool is_launcher_url(const Url& url);
bool is_trusted_loopback(const Url& url);
bool is_rera_slug_path(std::string_view text);

// Adds a port of one of the application's own servers on 127.0.0.1.
void trust_loopback_port(uint16_t port);
// Removes it again, when the deck folder on it is stopped.
void untrust_loopback_port(uint16_t port);

// The scheme and host of the application's own pages.
inline constexpr std::string_view kAssetScheme = "app";

}  // namespace vr

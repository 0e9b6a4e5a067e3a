#include "app/windows/rera_url.h"

#include <algorithm>
#include <array>
#include <vector>

#include "app/state.h"
#include "net/hosts.h"

namespace vr {
namespace {

// Only the form without a handle is checked against these, so "/app/x" yields no key while
// "/@app/docs" does.
constexpr std::array<std::string_view, 13> kReserved = {"s",     "og",      "app",     "api",     "docs",
                                                        "blog",  "terms",   "assets",  "pricing", "privacy",
                                                        "refunds", "sponsor", "download"};

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_rera_name(std::string_view s) {
  return !s.empty() && s.size() <= 64 && s.front() != '-' && std::all_of(s.begin(), s.end(), is_name_char);
}

bool is_slug_run(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_name_char); }

}  // namespace

bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.has_host() == b.has_host() && a.hostname() == b.hostname() &&
         a.port_or_default() == b.port_or_default();
}

std::optional<Url> rera_key_from_url(const Url& url) {
  std::string_view path = url.pathname();
  if (url.has_opaque_path() || path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> segments;
  // Collects at most two segments and ignores the rest of the path. "/@ann/talk/3" gives "@ann"
  // and "talk", "/intro" gives "intro" alone, and "/" gives one empty segment, which is_rera_name
  // refuses below.
  for (size_t start = 1;;) {
    size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos || segments.size() == 2) break;
    start = slash + 1;
  }
  std::string_view first = segments[0];
  std::string key_path;
  if (!first.empty() && first.front() == '@') {
    if (segments.size() < 2 || !is_rera_name(first.substr(1)) || !is_rera_name(segments[1])) return std::nullopt;
    key_path = "/" + std::string(first) + "/" + std::string(segments[1]) + "/";
  } else {
    if (!is_rera_name(first) || std::find(kReserved.begin(), kReserved.end(), first) != kReserved.end())
      return std::nullopt;
    key_path = "/" + std::string(first) + "/";
  }
  // Editing a copy keeps the scheme, host and port, so the same path on two origins makes two
  // different keys.
  Url key = url;
  key.set_pathname(key_path);
  key.set_query(std::nullopt);
  key.set_fragment(std::nullopt);
  // A key is stored and shown: it never carries a user name or password.
  key.set_username("");
  key.set_password("");
  return key;
}

bool is_trusted_loopback(const Url& url) {
  // The port must be written out, and the host must be this exact text: "localhost" does not
  // match, even on a trusted port.
  if (url.scheme() != "http" || !url.has_host() || url.hostname() != "127.0.0.1" || url.port().empty())
    return false;
  auto port = url.port_or_default();
  return port && trusted_loopback_ports().with([&](const auto& ports) { return ports.count(*port) > 0; });
}

bool is_rera_url(const Url& url) {
  if ((same_origin(url, decks_host_url()) || same_origin(url, rera_host_url())) && rera_key_from_url(url))
    return true;
  return is_trusted_loopback(url);
}

bool is_hosted_rera_url(const Url& url) { return is_rera_url(url) && !is_trusted_loopback(url); }

bool is_rera_host_url(const Url& url) { return same_origin(url, rera_host_url()); }

bool is_launcher_url(const Url& url) {
  // Only the asset scheme's own origin, exactly: an http(s) "app.localhost"
  // name could be any local server, and a port or user information makes
  // another origin.
  return url.scheme() == kAssetScheme && url.has_host() && url.hostname() == "localhost" && url.port().empty() &&
         !url.has_credentials();
}

// Looser than the key rules: there is no length limit and a leading hyphen passes. "a/b/c" is
// accepted on "a" and "b" alone, while "a" and "a//c" fail.
bool is_rera_slug_path(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos || !is_slug_run(text.substr(0, slash))) return false;
  std::string_view rest = text.substr(slash + 1);
  return is_slug_run(rest.substr(0, rest.find('/')));
}

void trust_loopback_port(uint16_t port) {
  trusted_loopback_ports().with([port](auto& ports) { ports.insert(port); });
}

void untrust_loopback_port(uint16_t port) {
  trusted_loopback_ports().with([port](auto& ports) { ports.erase(port); });
}

}  // namespace vr

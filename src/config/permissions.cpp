/*
 * Builds the table of command grants and answers whether a caller may use a command. Building
 * gives each command an allow and a deny permission, parses the capability texts with the deck
 * host filled in, and expands the permissions they name into grants per command and page origin. A
 * check then compares the page's origin and the window or web view label with those grants; a
 * matching deny wins, and no match means refusal. Labels are compared as globs, origins by their
 * parsed parts. The checks only read the table.
 */
#include "config/permissions.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "commands/names.h"
#include "util/ascii.h"

namespace vr {
namespace embedded {
extern const std::string_view capability_dashboard_access;
extern const std::string_view capability_launcher_access;
}  // namespace embedded

namespace {

// "a_b" becomes "a-b", so its permissions are "allow-a-b" and "deny-a-b". Two commands must not
// differ only in these characters, or the later one would replace the earlier one's entries.
std::string permission_id(std::string_view command) {
  std::string id(command);
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, since an empty text is found at every position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

Capability parse_capability(std::string_view text, std::string_view rera_host) {
  // The host is filled in before parsing, so the placeholder works in any string of the
  // capability. A missing identifier, window list or permission list throws, while a capability
  // without "local" or "remote" simply grants nothing to that kind of page.
  auto json = nlohmann::json::parse(replace_all(std::string(text), "$RERA_HOST", address_host(rera_host)));
  Capability cap;
  cap.identifier = json.at("identifier").get<std::string>();
  cap.windows = json.at("windows").get<std::vector<std::string>>();
  cap.local = json.value("local", false);
  cap.remote_urls = json.value("remote", std::vector<std::string>{});
  cap.permissions = json.at("permissions").get<std::vector<std::string>>();
  return cap;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;  // empty for the scheme's default
};

std::string default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return "";
}

// Splits "scheme://host[:port]" (what follows a further "/" is returned in
// `rest`). Returns nullopt for anything else, an opaque "null" origin among
// them.
std::optional<Origin> split_origin(std::string_view text, std::string* rest = nullptr) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin origin;
  origin.scheme = ascii_lower(text.substr(0, sep));
  std::string_view authority = text.substr(sep + 3);
  auto slash = authority.find('/');
  if (rest) *rest = slash == std::string_view::npos ? "" : std::string(authority.substr(slash));
  authority = authority.substr(0, slash);
  // Text with a user part is refused rather than having the part cut off, because a serialised
  // origin never carries one.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  // An IPv6 host keeps its brackets; the port follows the last ':' after them.
  auto close = authority.rfind(']');
  auto colon = authority.rfind(':');
  // In "[::1]:8080" the last colon follows the bracket and starts the port; in "[::1]" it lies
  // inside the address, so there is no port.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    origin.host = ascii_lower(authority.substr(0, colon));
    origin.port = std::string(authority.substr(colon + 1));
    if (origin.port.empty() || !std::all_of(origin.port.begin(), origin.port.end(), ::isdigit))
      return std::nullopt;
    // Leading zeros go but one digit stays: "0443" becomes "443" and "000" becomes "0".
    origin.port.erase(0, std::min(origin.port.find_first_not_of('0'), origin.port.size() - 1));
  } else {
    origin.host = ascii_lower(authority);
  }
  if (origin.port == default_port(origin.scheme)) origin.port.clear();
  return origin;
}

}  // namespace

std::string address_host(std::string_view address) {
  auto start = address.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  auto end = address.find_first_of("/?#", start);
  return std::string(address.substr(start, end == std::string_view::npos ? end : end - start));
}

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

// Matches in one pass, remembering only the latest star. On a mismatch that star takes one more
// character and the rest of the pattern is tried again. For "a*c" against "abcbc" the first 'c' is
// tried at index 2, fails because text remains, and the match succeeds with the 'c' at index 4.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Scheme, host and port must all be equal; the host is not a glob, so a star in it has no special
// meaning. A pattern with a narrower path, such as "/app", matches no origin at all, as accepting
// it would grant more pages than it names.
bool origin_matches_pattern(std::string_view pattern, std::string_view origin) {
  std::string path;
  auto want = split_origin(pattern, &path);
  auto have = split_origin(origin);
  if (!want || !have) return false;
  if (path != "" && path != "/" && path != "/*") return false;  // an origin has no path to test
  return want->scheme == have->scheme && want->host == have->host && want->port == have->port;
}

CommandPermissions CommandPermissions::build(std::string_view rera_host) {
  // Resolved in the order of the capabilities' identifiers.
  return build(rera_host, {embedded::capability_dashboard_access, embedded::capability_launcher_access});
}

CommandPermissions CommandPermissions::build(std::string_view rera_host,
                                             const std::vector<std::string_view>& capability_texts) {
  CommandPermissions table;
  PermissionManifest app;
  for (std::string_view command : kCommandNames) {
    std::string id = permission_id(command);
    app.permissions["allow-" + id] = Permission{"allow-" + id, {std::string(command)}, {}};
    app.permissions["deny-" + id] = Permission{"deny-" + id, {}, {std::string(command)}};
  }
  table.manifests_["__app-acl__"] = app;

  std::vector<Capability> caps;
  for (std::string_view text : capability_texts) caps.push_back(parse_capability(text, rera_host));
  std::sort(caps.begin(), caps.end(),
            [](const Capability& a, const Capability& b) { return a.identifier < b.identifier; });

  for (const Capability& cap : caps) {
    for (const std::string& id : cap.permissions) {
      // An unknown permission stops the build, so a misspelt name cannot quietly leave a command
      // without its grant or its denial.
      auto found = app.permissions.find(id);
      if (found == app.permissions.end())
        throw std::runtime_error("capability " + cap.identifier + " names unknown permission " + id);
      // Adds one grant for local pages and one for each remote pattern: a local capability with
      // two patterns adds three per command. The web view list stays empty, so these grants match
      // by window label.
      auto add = [&](std::map<std::string, std::vector<ResolvedGrant>>& into, const std::string& command) {
        if (cap.local) into[command].push_back(ResolvedGrant{GrantContext::Local, "", cap.windows, {}});
        for (const std::string& url : cap.remote_urls)
          into[command].push_back(ResolvedGrant{GrantContext::Remote, url, cap.windows, {}});
      };
      for (const std::string& command : found->second.allow) add(table.grants_.allowed, command);
      for (const std::string& command : found->second.deny) add(table.grants_.denied, command);
    }
  }
  return table;
}

namespace {

// The page must match first, and then one label pattern is enough, from either list. A grant with
// both lists empty matches nobody.
bool grant_matches(const ResolvedGrant& grant, std::string_view window_label, std::string_view webview_label,
                   const std::string& origin) {
  bool page = grant.context == GrantContext::Local ? origin == kLocalOrigin
                                                   : origin_matches_pattern(grant.url_pattern, origin);
  if (!page) return false;
  for (const std::string& p : grant.webviews)
    if (glob_match(p, webview_label)) return true;
  for (const std::string& p : grant.windows)
    if (glob_match(p, window_label)) return true;
  return false;
}

}  // namespace

// Denials are not looked at here: a caller whose commands are all denied still counts as covered
// if an allow grant matches it.
bool CommandPermissions::covers(std::string_view window_label, std::string_view webview_label,
                                const std::optional<std::string>& origin) const {
  if (!origin) return false;
  for (const auto& [command, grants] : grants_.allowed)
    for (const ResolvedGrant& grant : grants)
      if (grant_matches(grant, window_label, webview_label, *origin)) return true;
  return false;
}

bool CommandPermissions::allows(std::string_view command, std::string_view window_label,
                                std::string_view webview_label,
                                const std::optional<std::string>& origin) const {
  if (!origin) return false;
  auto matches = [&](const ResolvedGrant& grant) {
    return grant_matches(grant, window_label, webview_label, *origin);
  };
  std::string key(command);
  // Denials are tested first, so one matching deny outweighs every allow, whichever capability
  // each came from. A command without an allow entry is refused, as is a caller without an origin.
  if (auto denied = grants_.denied.find(key); denied != grants_.denied.end()) {
    for (const ResolvedGrant& grant : denied->second)
      if (matches(grant)) return false;
  }
  auto allowed = grants_.allowed.find(key);
  if (allowed == grants_.allowed.end()) return false;
  return std::any_of(allowed->second.begin(), allowed->second.end(), matches);
}

}  // namespace vr

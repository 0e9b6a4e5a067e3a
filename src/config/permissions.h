#pragma once
// Which pages in which window may call which commands over the command
// channel. Fixed when the application is built; read-only afterwards.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vr {

// One allow or deny rule of a permission manifest.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionManifest {
  std::map<std::string, Permission> permissions;  // by identifier
};

// A set of grants as written under capabilities/.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // glob patterns over window labels
  bool local = false;                    // the application's own pages
  std::vector<std::string> remote_urls;  // URL patterns of remote pages
  std::vector<std::string> permissions;  // permission identifiers
};

enum class GrantContext { Local, Remote };

struct ResolvedGrant {
  GrantContext context = GrantContext::Local;
  std::string url_pattern;  // remote grants only
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

struct Grants {
  std::map<std::string, std::vector<ResolvedGrant>> allowed;
  std::map<std::string, std::vector<ResolvedGrant>> denied;
};

// The origin of the application's own pages.
inline constexpr std::string_view kLocalOrigin = "app://localhost";

// The host of an address such as "https://host[:port]/": "host[:port]".
std::string address_host(std::string_view address);

class CommandPermissions {
 public:
  // `rera_host` is the deck host's address ("https://host[:port]"); it fills
  // the remote patterns of the capabilities.
  static CommandPermissions build(std::string_view rera_host);
  static CommandPermissions build(std::string_view rera_host,
                                  const std::vector<std::string_view>& capability_texts);

  // The check of one call: the command, the calling window and web view, and
  // the serialised origin of the calling page (nullopt when the request
  // carried none, as a navigation does).
  bool allows(std::string_view command, std::string_view window_label, std::string_view webview_label,
              const std::optional<std::string>& origin) const;

  // Whether any grant, for any command, covers this caller: such a caller
  // naming no command at all is told the command is not found.
  bool covers(std::string_view window_label, std::string_view webview_label,
              const std::optional<std::string>& origin) const;

  const std::map<std::string, PermissionManifest>& manifests() const { return manifests_; }
  const Grants& grants() const { return grants_; }

 private:
  std::map<std::string, PermissionManifest> manifests_;
  Grants grants_;
};

// The refusal a page sees for a call that no grant allows.
std::string acl_refusal(std::string_view command);

// Glob over labels: "*" any run, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether a page origin matches a remote pattern "scheme://host[:port]/path".
// The origin carries no path; a pattern whose path is "/*", "/" or empty
// admits any path.
bool origin_matches_pattern(std::string_view pattern, std::string_view origin);

}  // namespace vr

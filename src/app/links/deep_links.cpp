/*
 * Receives links of the application's own scheme, from a second start's command line or from the
 * deep-link event, and acts on those that pass its checks. Both routes meet in one handler, which
 * picks sign-in or open by the link's host. A sign-in link completes only the sign-in already
 * pending, while an open link is reduced to an address on the deck host or the decks host before
 * any window is sent there. Refused links are logged and otherwise have no effect.
 */
#include "app/links/deep_links.h"

#include <nlohmann/json.hpp>

#include "app/windows/navigation.h"
#include "app/windows/rera_url.h"
#include "app/links/sign_in_hooks.h"
#include "app/windows/window_services.h"
#include "config/build_settings.h"
#include "net/hosts.h"
#include "signin/user_code.h"
#include "util/log.h"
#include "util/unicode_text.h"
#include "util/url_encoding.h"

namespace vr {
namespace {

// Logs only the scheme and host, which keeps sign-in codes, paths and queries out of the log.
void refuse(std::string_view scheme, std::string_view host) {
  std::string line = "[deck] ignored a deep link that is not one of ours: ";
  line += scheme;
  line += "://";
  line += host;
  log_err(line);
}

void refuse(const Url& link) { refuse(link.scheme(), link.hostname()); }

void handle_sign_in(App& app, const Url& link) {
  auto value = query_param(link, "code");
  if (!value) return refuse(link);
  std::string code(trim_white_space(*value));
  // Codes compare in capitals, so "bcdf-2345" matches a pending "BCDF-2345". Only ASCII letters
  // change, whatever the locale.
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!is_user_code(code)) return refuse(link);

  // Happens before the code is compared, so a well-formed code nobody waits for still brings the
  // window forward.
  focus_main_window(app);
  const SignInHooks& hooks = sign_in_hooks();
  // The hook reads the pending code under the sign-in's lock and lets it go
  // again before we complete, which takes that lock once more.
  std::optional<std::string> pending = hooks.pending_user_code ? hooks.pending_user_code() : std::nullopt;
  // Completion needs an exact match with the pending code; with either hook unset, the link is
  // only logged.
  if (pending && *pending == code && hooks.complete_sign_in) {
    hooks.complete_sign_in(app, code);
  } else {
    log_err("[deck] a sign-in deep link for a code this app is not waiting on \u2014 ignored");
  }
}

enum class PathKind { kDashboard, kDeck };

// Which host a path of an "open" link belongs to, or none when the path is
// not one a link may open.
std::optional<PathKind> classify_path(std::string_view path) {
  // Checked on the raw text, since a path such as "//host/x" would resolve to another host when
  // parsed against a base.
  if (path.empty() || path.front() != '/' || path.starts_with("//") || path.find('\\') != std::string_view::npos)
    return std::nullopt;
  // Decoded for the checks alone, so that "%2e%2e" is caught as ".."; the caller goes on with its
  // undecoded path.
  const std::string decoded = percent_decode(path);
  if (!url_internal::is_valid_utf8(decoded)) return std::nullopt;
  // The size test refuses a bare "/", which names no page.
  if (decoded.find("..") != std::string::npos || decoded.find("//") != std::string::npos ||
      decoded.find('\\') != std::string::npos || decoded.size() <= 1)
    return std::nullopt;
  // The slash matters: "/app/x" passes but "/apple" does not.
  if (decoded == "/app" || decoded.starts_with("/app/")) return PathKind::kDashboard;
  // Dropping the first two characters hands "ana/talk" from "/@ana/talk" to the slug check.
  if (decoded.starts_with("/@") && is_rera_slug_path(std::string_view(decoded).substr(2))) return PathKind::kDeck;
  return std::nullopt;
}

// The address an "open" link asks for, or none when it is refused.
std::optional<Url> open_target(const Url& link) {
  std::optional<Url> target;
  std::string path;
  // A "url" parameter wins over "path"; when it is present but refused, "path" is not tried.
  if (auto url_value = query_param(link, "url")) {
    target = Url::parse(*url_value);
    if (!target || target->has_credentials()) return std::nullopt;
    if (target->query() && target->query()->size() > kMaxTargetQueryBytes) return std::nullopt;
    path = target->pathname();
  } else if (auto path_value = query_param(link, "path")) {
    path = std::move(*path_value);
  } else {
    return std::nullopt;
  }

  auto kind = classify_path(path);
  if (!kind) return std::nullopt;
  // The path alone decides the host, and a full address must then match it: "/app" on the decks
  // host is refused.
  const Url& base = *kind == PathKind::kDashboard ? rera_host_url() : decks_host_url();

  // A path replaces the base's path; its own "?" and "#" parts, if any,
  // become the query and the fragment.
  if (!target) return Url::parse(path, &base);

  if (same_origin(*target, base)) return target;
  if (*kind == PathKind::kDeck && same_origin(*target, rera_host_url())) {
    // A deck linked on the deck host lives on the decks host.
    auto moved = Url::parse(target->pathname(), &decks_host_url());
    if (!moved) return std::nullopt;
    moved->set_query(target->query());
    moved->set_fragment(target->fragment());
    return moved;
  }
  return std::nullopt;
}

void handle_open(App& app, const Url& link) {
  auto target = open_target(link);
  if (!target) return refuse(link);
  // Decks go to their own window; anything else that passed is handed to the main window.
  if (is_rera_url(*target)) {
    open_in_rera_window(app, *target);
    return;
  }
  focus_main_window(app);
  send_link_to_main(app, target->href());
}

void handle_one(App& app, const std::string& text) {
  auto link = Url::parse(text);
  if (!link) return refuse("", "");
  // Measures the address as the parser writes it back, which can be longer than the text received.
  if (link->href().size() > kMaxDeepLinkBytes) return refuse(*link);
  if (link->scheme() != build_settings().deep_link_scheme || !link->has_host()) return refuse(*link);
  if (link->hostname() == "auth") return handle_sign_in(app, *link);
  if (link->hostname() == "open") return handle_open(app, *link);
  refuse(*link);
}

}  // namespace

std::optional<std::string> query_param(const Url& url, std::string_view name) {
  if (!url.query()) return std::nullopt;
  // The first of several equal names wins, and a name with an empty value yields an empty string,
  // not none.
  for (auto& [key, value] : form_urlencoded_parse(*url.query())) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

void handle_deep_links(App& app, const std::vector<std::string>& links) {
  for (const std::string& link : links) handle_one(app, link);
}

void on_deep_link_event(App& app, std::string_view payload) {
  auto json = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_array()) return;
  std::vector<std::string> links;
  links.reserve(json.size());
  for (const auto& element : json) {
    // One element that is not a string or does not parse drops the whole event, so nothing is
    // acted on until all have been checked.
    if (!element.is_string()) return;
    const auto& text = element.get_ref<const std::string&>();
    if (!Url::parse(text)) return;
    links.push_back(text);
  }
  handle_deep_links(app, links);
}

std::vector<std::string> deep_links_in_args(const std::vector<std::string>& args) {
  // Exactly one argument is accepted; a link beside any other argument is ignored.
  if (args.size() != 1) return {};
  auto url = Url::parse(args.front());
  if (!url || url->scheme() != build_settings().deep_link_scheme) return {};
  return {args.front()};
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& /*cwd*/) {
  handle_deep_links(app, deep_links_in_args(args));
  // Runs with or without a link, so starting the program again always raises the running one.
  focus_main_window(app);
}

}  // namespace vr

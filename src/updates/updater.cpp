/*
 * Asks the endpoint for a release record and downloads the package the record names. build()
 * decodes and tests the key before it constructs anything, so an Updater always holds a key that
 * parsed. check() and download() share one HTTP client but keep their buffers local, and both cap
 * the bytes they collect. The release check() returns is what download() takes, and the package is
 * handed out only after its signature has verified.
 */
#include "updates/updater.h"

#include "net/reason_phrase.h"
#include "updates/minisign.h"
#include "util/ascii.h"

namespace vr {
namespace {

// The first Content-Length header decides. More than 19 digits count as no length:
// 9999999999999999999 still fits in 64 bits, so std::stoull can't overflow.
std::optional<uint64_t> announced_length(const HttpResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (ascii_lower(name) != "content-length") continue;
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 19)
      return std::nullopt;
    return std::stoull(value);
  }
  return std::nullopt;
}

// Whole mebibytes get the short form: 536870912 gives "512 MiB", 1500000 gives "1500000 bytes".
std::string size_text(uint64_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Updater::Updater(UpdaterSettings settings, std::string public_key)
    : settings_(std::move(settings)), public_key_(std::move(public_key)) {
  HttpClientSettings http;
  http.user_agent = settings_.user_agent;
  http.connect_timeout = settings_.connect_timeout;
  // A total limit here would cut off a large package on a slow line. Each request sets its own:
  // the check a time for the whole answer, the download a stall time.
  http.total_timeout = std::nullopt;
  http.follow_redirects = true;
  http.max_redirects = 10;
  http.proxy_from_environment = true;
  http.extra_ca_file = settings_.extra_ca_file;
  client_ = std::make_unique<HttpClient>(std::move(http));
}

std::variant<std::unique_ptr<Updater>, std::string> Updater::build(UpdaterSettings settings) {
  if (settings.endpoint.empty()) return std::string("There is no update endpoint.");
  auto key = decode_base64(settings.pubkey);
  // A key that cannot check anything fails here, before any request.
  if (!key || !minisign_public_key_valid(*key)) return std::string("The update key isn't a minisign public key.");
  if (!settings.version_differs)
    settings.version_differs = [](std::string_view a, std::string_view b) { return a != b; };
  return std::unique_ptr<Updater>(new Updater(std::move(settings), std::move(*key)));
}

UpdateCheckResult Updater::check() const {
  HttpRequest request;
  request.url = expand_endpoint(
      settings_.endpoint, EndpointValues{"linux", settings_.arch, settings_.current_version, settings_.bundle_type});
  request.headers = {{"Accept", "application/json"}};
  request.timeout = settings_.check_timeout;
  request.https_only = true;
  std::string body;
  bool too_large = false;
  auto sent = client_->send(request, [&](std::string_view piece) {
    // Tested before the append, so `body` never grows past the limit. Returning false ends the
    // transfer, and the flag is read before `sent` so that the size is the reason given.
    if (body.size() + piece.size() > MAX_RELEASE_RECORD_BYTES) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  });
  if (too_large)
    return "The host's update answer didn't parse: it is larger than " + size_text(MAX_RELEASE_RECORD_BYTES);
  if (auto* error = std::get_if<HttpError>(&sent)) return "The update check couldn't reach the host: " + error->message;
  int status = std::get<HttpResponse>(sent).status;
  if (status == 204) return NoUpdate{};
  if (status != 200) return "The host answered " + std::to_string(status) + " to the update check.";

  auto read = read_release(body, settings_.arch, settings_.bundle_type);
  if (auto* why = std::get_if<std::string>(&read)) return "The host's update answer didn't parse: " + *why;
  std::string_view offered =
      std::holds_alternative<Release>(read) ? std::get<Release>(read).version : std::get<NoPackageHere>(read).version;
  // This comes before the package test: a host that offers the running version without a package
  // for this installation means no update, not an error. Only a difference is asked for, not a
  // higher version.
  if (!settings_.version_differs(settings_.current_version, offered)) return NoUpdate{};
  if (std::holds_alternative<NoPackageHere>(read))
    return std::string("There is no update for this kind of installation.");
  return std::move(std::get<Release>(read));
}

DownloadResult Updater::download(const Release& release, const DownloadProgress& progress) const {
  HttpRequest request;
  request.url = release.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.stall_timeout = settings_.stall_timeout;
  request.https_only = true;

  std::string package;
  std::optional<uint64_t> total;
  std::optional<std::string> refused;
  auto on_head = [&](const HttpResponse& head) {
    // The head callback can't stop the transfer itself. It leaves the reason in `refused`, and the
    // body callback stops at the first piece.
    if (head.status != 200) {
      refused = "the host answered " + status_with_reason(head.status);
      return;
    }
    total = announced_length(head);
    if (total && *total > settings_.max_package_bytes)
      refused = "the package is larger than " + size_text(settings_.max_package_bytes);
  };
  auto sent = client_->send(
      request,
      [&](std::string_view piece) {
        if (refused) return false;
        // The announced size may be absent or wrong, so the bytes that really arrive are counted
        // as well.
        if (package.size() + piece.size() > settings_.max_package_bytes) {
          refused = "the package is larger than " + size_text(settings_.max_package_bytes);
          return false;
        }
        package.append(piece);
        if (progress) progress(piece.size(), total);
        return true;
      },
      on_head);
  // Comes before the HttpError, which may only reflect the stop made above.
  if (refused) return DownloadFailure{*refused};
  if (auto* error = std::get_if<HttpError>(&sent)) return DownloadFailure{error->message};

  auto signature = decode_base64(release.signature);
  if (!signature) return DownloadFailure{"the signature isn't valid Base64"};
  // The signature covers the whole package, so it can be checked only now that the last piece is
  // in.
  if (auto why = minisign_verify(public_key_, *signature, package)) return DownloadFailure{*why};
  return package;
}

}  // namespace vr

/*
 * Downloads the pinned Bun archive, checks its SHA-256, takes the one executable out of it and
 * puts that in the managed folder. install_bun claims a process-wide flag, turns away an
 * unsuitable machine or a build without a digest before any download, and then runs each step only
 * if the last one succeeded. Failures travel as text, and once the flag is claimed they are also
 * set as the runtime's status. The archive stays in memory throughout, so the bytes that were
 * checked are the bytes that get unpacked.
 */
#include "local/bun_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>

#include "config/build_settings.h"
#include "local/job.h"
#include "local/runtime_detect.h"
#include "local/runtimes.h"
#include "net/http.h"
#include "net/reason_phrase.h"
#include "util/digest.h"
#include "util/file.h"
#include "util/paths.h"

namespace vr {
namespace {

constexpr std::chrono::seconds kDownloadTimeout{600};

std::atomic<bool>& bun_install_running() {
  static std::atomic<bool> running{false};
  return running;
}

bool on_x86_64() {
  utsname name{};
  return ::uname(&name) == 0 && std::string_view(name.machine) == "x86_64";
}

std::string fail_runtime_install(App& app, std::string text) {
  set_rera_status(app, RUNTIME_KEY, FolderPhase::Error, text);
  return text;
}

// The returned string is a copy, which matters because libzip's text belongs to the error object.
// Callers must take it before they call zip_error_fini.
std::string zip_text(zip_error_t* error) {
  if (zip_error_code_zip(error) == ZIP_ER_CRC) return "Invalid checksum";
  return zip_error_strerror(error);
}

// Reads the archive into `body`; the failure's text.
std::optional<std::string> download(const std::string& url, std::string& body) {
  // Stays empty until the answer's head arrives. The sink uses it to keep an error page out of
  // `body`, and the messages below use it to tell a failed request from a broken transfer.
  std::optional<int> status;
  bool too_large = false;
  HttpRequest request;
  request.url = url;
  request.timeout = kDownloadTimeout;
  auto sink = [&](std::string_view piece) {
    if (status && *status >= 400) return false;
    // Tested before appending, so `body` never exceeds the limit; a download of exactly that size
    // is accepted.
    if (body.size() + piece.size() > kMaxBunDownload) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto outcome = api_client().send(request, sink, [&](const HttpResponse& head) { status = head.status; });
  // The status and the size limit come before the general outcome, so that a transfer the sink
  // refused is reported by its real cause. A 404 reads as a client error, a 503 as a server error.
  if (status && *status >= 400 && *status <= 599) {
    return "Couldn't download Bun: HTTP status " + std::string(*status < 500 ? "client" : "server") + " error (" +
           status_with_reason(*status) + ") for url (" + url + ")";
  }
  if (too_large) return "Couldn't download Bun: the download is larger than 256 MiB.";
  if (auto* error = std::get_if<HttpError>(&outcome)) {
    // Once the answer's head has come, the failure is in its body.
    return (status ? "The Bun download broke off: " : "Couldn't download Bun: ") + error->message;
  }
  return std::nullopt;
}

}  // namespace

BunRelease build_bun_release() {
  return BunRelease{std::string(build_settings().bun_release_base), std::string(build_settings().bun_digest)};
}

std::string bun_download_url(const BunRelease& release) {
  return release.base + "bun-v" + std::string(BUN_VERSION) + "/" + std::string(BUN_ASSET) + ".zip";
}

std::optional<std::string> install_bun_from_zip(std::string_view archive, std::string_view asset,
                                                const std::string& folder) {
  zip_error_t error;
  zip_error_init(&error);
  // The zero tells libzip not to free the buffer. It reads straight from `archive`, which must
  // stay alive until the zip is closed.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) {
    std::string text = "Bad archive: " + zip_text(&error);
    zip_error_fini(&error);
    return text;
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> zip(zip_open_from_source(source, ZIP_RDONLY, &error), &zip_discard);
  if (!zip) {
    // A failed open leaves the source with the caller, so it is freed here. After a successful
    // open the archive owns it, and zip_discard releases both.
    zip_source_free(source);
    std::string text = "Bad archive: " + zip_text(&error);
    zip_error_fini(&error);
    return text;
  }
  zip_error_fini(&error);

  const std::string member = std::string(asset) + "/bun";
  const zip_int64_t index = zip_name_locate(zip.get(), member.c_str(), 0);
  if (index < 0) return "The archive has no bun executable.";
  // Declared after `zip`, so the member is closed before its archive is discarded.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(zip.get(), index, 0), &zip_fclose);
  if (!file) return "The archive has no bun executable.";
  // The buffer is sized from the member's recorded size (the archive has
  // passed its digest check), believed up to 1 GiB.
  std::string bytes;
  zip_stat_t stat;
  if (zip_stat_index(zip.get(), index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) && stat.size <= kMaxBunDownload * 4)
    bytes.reserve(stat.size);
  char buffer[65536];
  while (true) {
    const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) return zip_text(zip_file_get_error(file.get()));
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }

  std::error_code made;
  // The folder is touched only once the whole member has been read, so a damaged archive leaves an
  // installed Bun as it was.
  std::filesystem::create_directories(folder, made);
  if (made) return os_error_text(made.value());
  // The temporary file lies in the target folder because rename works only within one file system.
  // A leftover from a failed attempt is truncated on opening.
  const std::string download = path_join(folder, "bun.download");
  OwnedFd out(::open(download.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return os_error_text(errno);
  if (int err = write_all(out.get(), bytes)) return os_error_text(err);
  // The data is forced to disk before the rename, so a crash cannot leave the final name on a
  // half-written file.
  if (::fsync(out.get()) != 0) return os_error_text(errno);
  // release() gives up the descriptor first, so OwnedFd does not close it a second time. Closing
  // by hand also lets a late write error be reported.
  if (::close(out.release()) != 0) return os_error_text(errno);
  // Set explicitly because the mode given to open has no execute bit and is narrowed by the umask.
  // Doing it before the rename means "bun" is executable from the moment it appears.
  if (::chmod(download.c_str(), 0755) != 0) return os_error_text(errno);
  if (::rename(download.c_str(), path_join(folder, "bun").c_str()) != 0) return os_error_text(errno);
  return std::nullopt;
}

std::variant<nlohmann::ordered_json, std::string> install_bun(App& app, const BunRelease& release) {
  // exchange claims the flag and tells its old value in one step, so two callers cannot both go
  // on. The refused caller returns before `done` exists and so does not clear the flag of the
  // running install.
  if (bun_install_running().exchange(true)) return std::string("Bun is already being installed.");
  struct Done {
    ~Done() { bun_install_running().store(false); }
  } done;
  if (!on_x86_64()) return fail_runtime_install(app, "Bun's pinned build runs only on x86-64.");
  // Without a digest to compare with, nothing is downloaded: the check is
  // never skipped.
  if (!is_sha256_hex(release.digest))
    return fail_runtime_install(app, "This build can't install Bun: it has no checksum to check the download against.");

  set_rera_status(app, RUNTIME_KEY, FolderPhase::Installing);
  append_rera_log(RUNTIME_KEY, "Downloading Bun " + std::string(BUN_VERSION) + " \u2026");
  std::string archive;
  if (auto failure = download(bun_download_url(release), archive)) return fail_runtime_install(app, std::move(*failure));

  const std::string digest = sha256_hex(archive);
  if (digest != release.digest) {
    return fail_runtime_install(
        app, "The Bun download doesn't match its published SHA-256 (" + digest + "); not installing it.");
  }
  append_rera_log(RUNTIME_KEY, "\u2713 SHA-256 matches Bun's published checksum.");

  const std::string folder = managed_bun_dir(app);
  auto unpacked = run_job("Unpacking Bun", [&] { return install_bun_from_zip(archive, BUN_ASSET, folder); });
  // Failure has two layers: the string comes from run_job itself, while the optional checked next
  // holds what the unpacking reported, such as a full disk.
  if (auto* failure = std::get_if<std::string>(&unpacked)) return fail_runtime_install(app, std::move(*failure));
  if (auto& failure = std::get<0>(unpacked)) return fail_runtime_install(app, std::move(*failure));

  set_rera_status(app, RUNTIME_KEY, FolderPhase::Idle);
  append_rera_log(RUNTIME_KEY, "\u2713 Bun is ready.");
  return runtime_status_to_json(current_runtime_status(app));
}

}  // namespace vr

#include "updates/installers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "config/build_settings.h"
#include "util/file.h"
#include "util/paths.h"
#include "util/process_group.h"
#include "util/spawn.h"

namespace vr {
namespace {

constexpr const char* kNotAnAppImage = "this copy wasn't started from an AppImage";

std::optional<std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

std::string_view kind_name(PackageKind kind) {
  switch (kind) {
    case PackageKind::AppImage:
      return "an AppImage";
    case PackageKind::Deb:
      return "a .deb package";
    case PackageKind::Rpm:
      return "an .rpm package";
    case PackageKind::Other:
      break;
  }
  return "something else";
}

// Why `package` cannot be installed as `wanted`, or nullopt when it can.
// Whatever the release record lists under a key, only a package of the
// installation's own kind may replace it.
std::optional<std::string> wrong_kind(std::string_view package, PackageKind wanted) {
  PackageKind kind = package_kind(package);
  if (kind == wanted) return std::nullopt;
  if (kind == PackageKind::Other) return "the package isn't " + std::string(kind_name(wanted));
  return "the package is " + std::string(kind_name(kind)) + ", not " + std::string(kind_name(wanted));
}

// Writes, flushes and closes; the errno of the first failure, else 0.
int write_flush_close(int fd, std::string_view data) {
  int err = write_all(fd, data);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

PackageKind package_kind(std::string_view package) {
  auto at = [&](size_t offset, std::string_view bytes) {
    return offset <= package.size() && package.substr(offset, bytes.size()) == bytes;
  };
  if (at(0, "\177ELF")) {
    if (at(8, std::string_view("AI\x02", 3))) return PackageKind::AppImage;
    // A type 1 image is an ISO 9660 image whose system area holds the
    // runtime: its first volume descriptor, at byte 32768, reads "CD001".
    if (at(8, std::string_view("AI\x01", 3)) && at(32769, "CD001")) return PackageKind::AppImage;
    return PackageKind::Other;
  }
  if (at(0, "!<arch>\ndebian-binary")) return PackageKind::Deb;
  if (at(0, "\xed\xab\xee\xdb")) return PackageKind::Rpm;
  return PackageKind::Other;
}

InstallerSettings system_installer_settings() {
  InstallerSettings settings;
  settings.bundle_type = std::string(build_settings().bundle_type);
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) settings.appimage = appimage;
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp == '/') settings.temp_dir = tmp;
  return settings;
}

std::optional<std::string> install_update_package(const InstallerSettings& settings, std::string_view package) {
  if (settings.bundle_type == "appimage") return install_appimage(settings.appimage, package);
  if (settings.bundle_type == "deb" || settings.bundle_type == "rpm")
    return install_system_package(settings, settings.bundle_type, package);
  return std::string("this copy wasn't installed from a package.");
}

std::optional<std::string> install_appimage(const std::optional<std::string>& appimage, std::string_view package) {
  if (!appimage || appimage->empty()) return std::string(kNotAnAppImage);
  auto target = real_path(*appimage);
  struct stat old {};
  if (!target || ::stat(target->c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return std::string(kNotAnAppImage);
  if (auto why = wrong_kind(package, PackageKind::AppImage)) return why;

  // A real path is absolute and names a file, so it has both parts.
  std::string folder = path_parent(*target).value_or("/");
  if (folder.empty()) folder = "/";
  std::string name(path_file_name(*target).value_or("AppImage"));
  // mkostemp creates the file exclusively (O_EXCL), with mode 0600.
  std::string temp = path_join(folder, "." + name + ".update-XXXXXX");
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return "couldn't write beside " + *target + ": " + os_error_text(errno);
  int err = ::fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
  if (err == 0) {
    err = write_flush_close(fd, package);
  } else {
    ::close(fd);
  }
  if (err == 0 && ::rename(temp.c_str(), target->c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return "couldn't replace " + *target + ": " + os_error_text(err);
  }
  // The rename itself reaches the disk with the folder.
  OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return std::nullopt;
}

std::optional<std::string> install_system_package(const InstallerSettings& settings, std::string_view kind,
                                                  std::string_view package) {
  bool deb = kind == "deb";
  if (auto why = wrong_kind(package, deb ? PackageKind::Deb : PackageKind::Rpm)) return why;
  std::string folder = settings.temp_dir + "/vessa-rera-update-XXXXXX";
  if (!::mkdtemp(folder.data())) return "couldn't make a folder for the package: " + os_error_text(errno);
  std::string file = folder + (deb ? "/update.deb" : "/update.rpm");

  std::optional<std::string> failure;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  int err = fd < 0 ? errno : write_flush_close(fd, package);
  if (err != 0) {
    failure = "couldn't write the package: " + os_error_text(err);
  } else {
    std::vector<std::string> args =
        deb ? std::vector<std::string>{settings.dpkg, "-i", file} : std::vector<std::string>{settings.rpm, "-U", file};
    auto ran = run_to_end(settings.pkexec, args);
    if (auto* start_error = std::get_if<int>(&ran)) {
      failure = "couldn't start pkexec: " + os_error_text(*start_error);
    } else if (int status = std::get<WaitStatus>(ran).status; status != 0) {
      failure = std::string(deb ? "dpkg -i" : "rpm -U") + " ended with " + wait_status_text(status);
    }
  }
  ::unlink(file.c_str());
  ::rmdir(folder.c_str());
  return failure;
}

}  // namespace vr

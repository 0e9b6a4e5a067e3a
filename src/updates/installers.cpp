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
constexpr const char* kNotFromAPackage = "this copy wasn't installed from a package.";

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

// The ELF class, byte order and machine a header names.
struct ElfTarget {
  uint8_t elf_class = 0;   // 1: 32-bit, 2: 64-bit
  uint8_t byte_order = 0;  // 1: least significant byte first, 2: most
  uint16_t machine = 0;
  bool operator==(const ElfTarget&) const = default;
};

constexpr size_t kElfIdentBytes = 16;

// The unsigned number of `width` bytes at `offset`, in the header's byte
// order; the caller has made sure the bytes are there.
uint64_t elf_number(std::string_view elf, size_t offset, size_t width, uint8_t byte_order) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    const auto byte = static_cast<unsigned char>(elf[offset + (byte_order == 1 ? width - 1 - i : i)]);
    value = value << 8 | byte;
  }
  return value;
}

// The size of an ELF header of that class (52 or 64 bytes), 0 for another.
size_t elf_header_bytes(uint8_t elf_class) { return elf_class == 1 ? 52 : elf_class == 2 ? 64 : 0; }

// What the ELF header at the start of `elf` is built for; nullopt when the
// header is not all there or names no known class or byte order.
std::optional<ElfTarget> elf_target(std::string_view elf) {
  if (elf.size() < kElfIdentBytes) return std::nullopt;
  ElfTarget target{static_cast<uint8_t>(elf[4]), static_cast<uint8_t>(elf[5]), 0};
  const size_t header = elf_header_bytes(target.elf_class);
  if (header == 0 || (target.byte_order != 1 && target.byte_order != 2) || elf.size() < header) return std::nullopt;
  target.machine = static_cast<uint16_t>(elf_number(elf, 18, 2, target.byte_order));
  return target;
}

// This program's own: its ELF header, read once.
const std::optional<ElfTarget>& running_elf_target() {
  static const std::optional<ElfTarget> target = []() -> std::optional<ElfTarget> {
    OwnedFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    char header[64];
    const ssize_t n = ::pread(fd.get(), header, sizeof header, 0);
    if (n <= 0) return std::nullopt;
    return elf_target(std::string_view(header, static_cast<size_t>(n)));
  }();
  return target;
}

// Whether the table of `count` entries of `entry_bytes` each at `offset`
// ends within `size` bytes. Offset and counts come from the file: no sum or
// product may wrap.
bool table_within(uint64_t offset, uint64_t count, uint64_t entry_bytes, uint64_t size) {
  // Both counts are 16-bit numbers: their product fits.
  const uint64_t table = count * entry_bytes;
  return offset <= size && table <= size - offset;
}

enum class ElfFit { Runs, OtherMachine, CutShort };

// Whether the ELF program at the start of `elf` can run here: built for
// this program's class, byte order and machine, and as long as its header
// says (its program headers and its section-header table end within it).
ElfFit elf_fit(std::string_view elf) {
  if (elf.size() < kElfIdentBytes || elf.size() < elf_header_bytes(static_cast<uint8_t>(elf[4])))
    return ElfFit::CutShort;
  const std::optional<ElfTarget> target = elf_target(elf);
  if (!target || target != running_elf_target()) return ElfFit::OtherMachine;
  const bool wide = target->elf_class == 2;
  const uint8_t order = target->byte_order;
  const size_t word = wide ? 8 : 4;
  const uint64_t phoff = elf_number(elf, wide ? 32 : 28, word, order);
  const uint64_t shoff = elf_number(elf, wide ? 40 : 32, word, order);
  const size_t counts = wide ? 54 : 42;  // e_phentsize, e_phnum, e_shentsize, e_shnum
  const uint64_t phentsize = elf_number(elf, counts, 2, order), phnum = elf_number(elf, counts + 2, 2, order);
  const uint64_t shentsize = elf_number(elf, counts + 4, 2, order), shnum = elf_number(elf, counts + 6, 2, order);
  const uint64_t size = elf.size();
  if (!table_within(phoff, phnum, phentsize, size) || !table_within(shoff, shnum, shentsize, size))
    return ElfFit::CutShort;
  return ElfFit::Runs;
}

// What the package's first bytes say it is, whether or not it can run here.
PackageKind marked_kind(std::string_view package) {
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

// Why `package` cannot be installed as `wanted`, or nullopt when it can.
// Whatever the release record lists under a key, only a package of the
// installation's own kind may replace it. A refused package is named by its
// mark: only where an AppImage is wanted does it matter whether it can run
// here.
std::optional<std::string> wrong_kind(std::string_view package, PackageKind wanted) {
  if (package_kind(package) == wanted) return std::nullopt;
  const PackageKind marked = marked_kind(package);
  if (marked == wanted)  // an AppImage that cannot run here
    return std::string(elf_fit(package) == ElfFit::OtherMachine ? "the package is an AppImage for another machine"
                                                                : "the package is an AppImage cut short");
  if (marked == PackageKind::Other) return "the package isn't " + std::string(kind_name(wanted));
  return "the package is " + std::string(kind_name(marked)) + ", not " + std::string(kind_name(wanted));
}

// The real path and status of the AppImage the process started from, or
// why there is none to replace.
std::variant<std::pair<std::string, struct stat>, std::string> appimage_target(
    const std::optional<std::string>& appimage) {
  if (!appimage || appimage->empty()) return std::string(kNotAnAppImage);
  auto target = real_path(*appimage);
  struct stat old {};
  if (!target || ::stat(target->c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return std::string(kNotAnAppImage);
  return std::pair{std::move(*target), old};
}

// The folder of a real path, which is absolute and names a file.
std::string folder_of(const std::string& path) {
  std::string folder = path_parent(path).value_or("/");
  return folder.empty() ? "/" : folder;
}

std::string file_name_of(const std::string& path) { return std::string(path_file_name(path).value_or("AppImage")); }

// Where the AppImage at `target` is kept while its new version starts.
std::string previous_appimage(const std::string& target) {
  return path_join(folder_of(target), "." + file_name_of(target) + ".previous");
}

// A rename in the folder of `path` reaches the disk with the folder.
void sync_folder_of(const std::string& path) {
  OwnedFd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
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
  const PackageKind kind = marked_kind(package);
  return kind == PackageKind::AppImage && elf_fit(package) != ElfFit::Runs ? PackageKind::Other : kind;
}

InstallerSettings system_installer_settings() {
  InstallerSettings settings;
  settings.bundle_type = std::string(build_settings().bundle_type);
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) settings.appimage = appimage;
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp == '/') settings.temp_dir = tmp;
  return settings;
}

std::optional<std::string> installation_refusal(const InstallerSettings& settings) {
  if (settings.bundle_type == "appimage") {
    auto target = appimage_target(settings.appimage);
    if (auto* none = std::get_if<std::string>(&target)) return std::move(*none);
    return std::nullopt;
  }
  if (settings.bundle_type == "deb" || settings.bundle_type == "rpm") return std::nullopt;
  return std::string(kNotFromAPackage);
}

std::optional<std::string> update_package_refusal(const InstallerSettings& settings, std::string_view package) {
  if (auto why = installation_refusal(settings)) return why;
  if (settings.bundle_type == "appimage") return wrong_kind(package, PackageKind::AppImage);
  return wrong_kind(package, settings.bundle_type == "deb" ? PackageKind::Deb : PackageKind::Rpm);
}

std::optional<std::string> put_back(const ReplacedInstallation& replaced) {
  if (replaced.target.empty()) return std::nullopt;
  if (::rename(replaced.previous.c_str(), replaced.target.c_str()) != 0)
    return "couldn't put " + replaced.target + " back: " + os_error_text(errno);
  sync_folder_of(replaced.target);
  return std::nullopt;
}

void let_go(const ReplacedInstallation& replaced) {
  if (!replaced.target.empty()) ::unlink(replaced.previous.c_str());
}

void remove_replaced_appimage(const std::optional<std::string>& appimage) {
  auto found = appimage_target(appimage);
  if (auto* target = std::get_if<std::pair<std::string, struct stat>>(&found))
    ::unlink(previous_appimage(target->first).c_str());
}

InstallOutcome install_update_package(const InstallerSettings& settings, std::string_view package) {
  if (settings.bundle_type == "appimage") return install_appimage(settings.appimage, package);
  if (settings.bundle_type == "deb" || settings.bundle_type == "rpm") {
    if (auto failure = install_system_package(settings, settings.bundle_type, package)) return std::move(*failure);
    return ReplacedInstallation{};
  }
  return std::string(kNotFromAPackage);
}

InstallOutcome install_appimage(const std::optional<std::string>& appimage, std::string_view package) {
  auto found = appimage_target(appimage);
  if (auto* none = std::get_if<std::string>(&found)) return std::move(*none);
  const auto& [target, old] = std::get<std::pair<std::string, struct stat>>(found);
  if (auto why = wrong_kind(package, PackageKind::AppImage)) return std::move(*why);

  // mkostemp creates the file exclusively (O_EXCL), with mode 0600.
  std::string temp = path_join(folder_of(target), "." + file_name_of(target) + ".update-XXXXXX");
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return "couldn't write beside " + target + ": " + os_error_text(errno);
  int err = ::fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
  if (err == 0) {
    err = write_flush_close(fd, package);
  } else {
    ::close(fd);
  }
  // The old file stays beside the new one until the new version has
  // started: a second name for it where the file system has them, else the
  // old file moved aside just before the new one takes its place.
  const std::string previous = previous_appimage(target);
  ::unlink(previous.c_str());  // left by an update whose restart was cut short
  bool linked = false;
  if (err == 0) {
    linked = ::link(target.c_str(), previous.c_str()) == 0;
    if (!linked && ::rename(target.c_str(), previous.c_str()) != 0) err = errno;
  }
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) {
    err = errno;
    if (linked) {
      ::unlink(previous.c_str());
    } else {
      ::rename(previous.c_str(), target.c_str());
    }
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    return "couldn't replace " + target + ": " + os_error_text(err);
  }
  sync_folder_of(target);
  return ReplacedInstallation{target, previous};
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

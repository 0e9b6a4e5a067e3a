#pragma once
// Putting a verified update package in place of the running installation:
// an AppImage replaced where it lies, or a .deb/.rpm handed to the system's
// package manager through pkexec.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vr {

struct InstallerSettings {
  std::string bundle_type;              // appimage, deb, rpm or unknown
  std::optional<std::string> appimage;  // the APPIMAGE variable
  std::string pkexec = "/usr/bin/pkexec";
  std::string dpkg = "/usr/bin/dpkg";
  std::string rpm = "/usr/bin/rpm";
  std::string temp_dir = "/tmp";  // where the package's private folder is made
};

// What a package is, told by its first bytes: an AppImage (an ELF file with
// the AppImage mark "AI" and its type, 1 or 2, at offset 8; a type 1 image is
// an ISO 9660 image too), a .deb (an ar archive whose first member is
// "debian-binary") or an .rpm (its lead's magic ED AB EE DB). An AppImage
// counts only when it can run here: its ELF header names this program's
// class, byte order and machine, and the file reaches the end of its program
// headers and of its section-header table. Anything else is Other. A
// refusal names the package by its mark alone ("the package is an AppImage,
// not a .deb package"); only the AppImage installation says why an AppImage
// cannot run here ("cut short", "for another machine").
enum class PackageKind { AppImage, Deb, Rpm, Other };
PackageKind package_kind(std::string_view package);

// The build's bundle type, APPIMAGE and TMPDIR of this process.
InstallerSettings system_installer_settings();

// Why this copy can install no package at all, known before any download:
// an AppImage build not started from an AppImage, or a build of no known
// kind of installation. nullopt for a .deb or .rpm build and for an
// AppImage started as one.
std::optional<std::string> installation_refusal(const InstallerSettings& settings);

// Why the package cannot be installed here, or nullopt when it can: the
// checks that install_update_package makes before it writes or starts
// anything (an installation of a known kind, the AppImage to replace, a
// package of that kind). The install makes them again.
std::optional<std::string> update_package_refusal(const InstallerSettings& settings, std::string_view package);

// What an install replaced. A replaced AppImage is kept beside the new one,
// as ".NAME.previous", until the new version has started: put back when it
// cannot start, let go of once it has. A .deb or .rpm is the package
// manager's: nothing is kept.
struct ReplacedInstallation {
  std::string target;    // the AppImage, or empty
  std::string previous;  // what it was, kept beside it
};
// Puts the previous AppImage back in place of the new one; the failure's
// text.
std::optional<std::string> put_back(const ReplacedInstallation& replaced);
// Removes the previous AppImage.
void let_go(const ReplacedInstallation& replaced);

// After a restart: the AppImage that the update before it replaced (beside
// the real path of `appimage`), whose new version has now started, is
// removed.
void remove_replaced_appimage(const std::optional<std::string>& appimage);

// What an install answers: what it replaced, or the reason it failed (the
// caller puts "The update didn't install: " before it).
using InstallOutcome = std::variant<ReplacedInstallation, std::string>;

// Installs the package the way the bundle type says.
InstallOutcome install_update_package(const InstallerSettings& settings, std::string_view package);

// Replaces the AppImage at the real path of `appimage`: a new file beside
// it, made exclusively, written, flushed and given the old file's mode, then
// renamed over it, the old file kept as ".NAME.previous". A package that is
// no AppImage is refused before anything is written.
InstallOutcome install_appimage(const std::optional<std::string>& appimage, std::string_view package);

// Writes the package into a fresh private folder, runs
// "pkexec dpkg -i FILE" (deb) or "pkexec rpm -U FILE" (rpm) without a shell
// and removes the folder again. A package of another kind is refused before
// anything is written or started.
std::optional<std::string> install_system_package(const InstallerSettings& settings, std::string_view kind,
                                                  std::string_view package);

}  // namespace vr

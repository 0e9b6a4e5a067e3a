// Installing an update package for real, in temporary folders: an AppImage
// replaced where it lies, a .deb or .rpm handed to a recording stand-in for
// pkexec, and the restart that starts the program found on disk.
#include "updates/installers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "process/process_support.h"
#include "support/own_elf.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vr {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::process::runnable_appimage;

// Reads in binary so that NULs and line ends come through unchanged. A file that can't be opened
// gives an empty string, the same as an empty file, so a check against non-empty text also fails
// when the file is missing.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Permission bits only: the mask drops the file type, so 0100751 becomes 0751. The struct starts
// zeroed, so a path that can't be read gives 0, which no test here expects.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Lists one folder without descending, hidden names included. Directory order is unspecified, so
// the names are sorted to compare with fixed lists; a leading dot sorts before letters. A folder
// that doesn't exist throws.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The first bytes of each kind of package, then `rest`.
std::string appimage_bytes(const std::string& rest) {
  // The length 11 is spelled out because the literal holds a NUL, at which a plain C string would
  // end. 11 bytes and 53 zeros make 64, the size of a 64-bit ELF header, so `rest` starts at
  // offset 64. The header names no machine: use this where only the mark counts, and
  // runnable_appimage where the package must be accepted.
  return std::string("\177ELF\2\1\1\0AI\2", 11) + std::string(53, '\0') + rest;
}

// The archive mark alone doesn't make a .deb: the first member's name, padded with spaces to 16
// characters, belongs to it. A case further down has the same first line but another member, and
// is refused.
std::string deb_bytes(const std::string& rest) { return "!<arch>\ndebian-binary   " + rest; }

// The reason an install failed, or nullopt when it replaced the installation.
std::optional<std::string> failure_of(const InstallOutcome& outcome) {
  // get_if gives null when the outcome holds a ReplacedInstallation, so success becomes nullopt
  // and can be compared directly with an expected optional reason.
  if (auto* reason = std::get_if<std::string>(&outcome)) return *reason;
  return std::nullopt;
}
std::string rpm_bytes(const std::string& rest) { return "\xed\xab\xee\xdb" + rest; }

// The old AppImage stays beside the new one until the new version has
// started: let go of then, or put back in its place when it cannot start.
TEST(AppImageInstaller, ReplacesTheRealFileKeepingItsModeAndTheOldOneUntilTheNewStarts) {
  // Both endings start from the same installation in a fresh folder, since each one uses up the
  // kept old image.
  for (bool started : {true, false}) {
    SCOPED_TRACE(started ? "the new version started" : "the new version didn't start");
    TempDir dir("appimage");
    std::string real = dir.file("apps/Vessa_Rera-0.3.1.AppImage", "old image");
    ::chmod(real.c_str(), 0751);
    std::string link = dir.link("bin/vessa-rera", real);
    // Left by an update whose restart was cut short: replaced.
    dir.file("apps/.Vessa_Rera-0.3.1.AppImage.previous", "older image");

    // It has to be one that can run here, as install_appimage refuses an image for another machine
    // or one cut short.
    const std::string package = runnable_appimage("new image");
    InstallOutcome outcome = install_appimage(link, package);
    // Must stop the test on failure: std::get on the next line throws when the outcome holds a
    // reason instead.
    ASSERT_EQ(failure_of(outcome), std::nullopt);
    const ReplacedInstallation& replaced = std::get<ReplacedInstallation>(outcome);
    EXPECT_EQ(replaced.target, real);
    EXPECT_EQ(read_text(real), package);
    // 0751 is an unlikely default, so finding it on the new file shows that the mode was carried
    // over from the old one.
    EXPECT_EQ(mode_of(real), 0751u);
    EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link; the file it names is replaced";
    // The whole folder is compared, so a leftover temporary file would fail here too. The kept
    // image's name is a dot, the AppImage's name and ".previous".
    EXPECT_EQ(names_in(dir / "apps"),
              (std::vector<std::string>{".Vessa_Rera-0.3.1.AppImage.previous", "Vessa_Rera-0.3.1.AppImage"}));
    // This file held "older image" before the install, so the text also shows that the stale copy
    // was overwritten.
    EXPECT_EQ(read_text(replaced.previous), "old image");

    if (started) {
      let_go(replaced);
      EXPECT_EQ(read_text(real), package);
    } else {
      // nullopt means the old image is back; a string would be the reason it isn't.
      EXPECT_EQ(put_back(replaced), std::nullopt);
      EXPECT_EQ(read_text(real), "old image");
      EXPECT_EQ(mode_of(real), 0751u);
    }
    EXPECT_EQ(names_in(dir / "apps"), std::vector<std::string>{"Vessa_Rera-0.3.1.AppImage"}) << "nothing left beside it";
  }
}

// A restarted start lets go of the AppImage the update replaced, beside the
// real path of APPIMAGE; nothing else.
TEST(AppImageInstaller, TheRestartedStartRemovesTheReplacedAppImage) {
  TempDir dir("appimage");
  std::string real = dir.file("apps/Vessa_Rera.AppImage", "new image");
  dir.file("apps/.Vessa_Rera.AppImage.previous", "old image");
  dir.file("apps/.Other.AppImage.previous", "another program's");
  std::string link = dir.link("bin/vessa-rera", real);
  // Without an APPIMAGE path there is nothing to look beside, so all three files stay.
  remove_replaced_appimage(std::nullopt);
  EXPECT_EQ(names_in(dir / "apps").size(), 3u);
  // Given the link in bin, the function has to resolve it first: the old image lies in apps,
  // beside the real file.
  remove_replaced_appimage(link);
  EXPECT_EQ(names_in(dir / "apps"), (std::vector<std::string>{".Other.AppImage.previous", "Vessa_Rera.AppImage"}));
}

TEST(AppImageInstaller, RefusesWhatIsNoAppImageFile) {
  TempDir dir("appimage");
  dir.dir("a folder");
  dir.link("dangling", dir / "nowhere");
  for (std::optional<std::string> appimage :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(dir / "a folder"),
        std::optional<std::string>(dir / "missing.AppImage"), std::optional<std::string>(dir / "dangling")}) {
    // The reason speaks of the installation, not of the package, for each of the five paths:
    // unset, empty, a folder, a missing file and a dangling link.
    EXPECT_EQ(failure_of(install_appimage(appimage, appimage_bytes("new"))), "this copy wasn't started from an AppImage")
        << appimage.value_or("unset");
    // Known before any download.
    InstallerSettings settings;
    settings.bundle_type = "appimage";
    settings.appimage = appimage;
    EXPECT_EQ(installation_refusal(settings), "this copy wasn't started from an AppImage") << appimage.value_or("unset");
  }
  // Writing through the dangling link would have created the file it names.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// A signed package of another kind (a .deb listed under the key every bundle
// type falls back to, say), or an AppImage that cannot run here (built for
// another machine and listed under this one, or cut short before it was
// signed), must leave the installation as it was: written over the
// AppImage it would no longer start.
TEST(AppImageInstaller, APackageOfAnotherKindLeavesTheAppImageAsItWas) {
  const std::string whole = runnable_appimage("squashfs");
  std::string other_machine = whole;
  const testing::OwnElf own = testing::own_elf();
  const uint16_t machine = own.other_machine();
  // The machine field is bytes 18 and 19 of an ELF header, stored in the file's own byte order,
  // where 1 means little-endian. For machine 0x00B7 a little-endian file gets B7 at 18 and 00 at
  // 19; a big-endian one gets them swapped. Nothing else in the image changes, so the refusal can
  // only come from this field.
  other_machine[own.byte_order == 1 ? 18 : 19] = static_cast<char>(machine & 0xFF);
  other_machine[own.byte_order == 1 ? 19 : 18] = static_cast<char>(machine >> 8);
  // The cases separate the checks: another kind's mark, no known mark, an ELF file without the
  // AppImage mark, an image that ends too early, and a complete image for the wrong machine. The
  // one of 12 bytes ends inside the ELF header, and the one of 100 bytes keeps the mark but loses
  // its tail.
  struct Case {
    std::string package;
    std::string reason;
  } cases[] = {
      {deb_bytes("control"), "the package is a .deb package, not an AppImage"},
      {rpm_bytes("lead"), "the package is an .rpm package, not an AppImage"},
      {"#!/bin/sh\nexec vessa-rera\n", "the package isn't an AppImage"},
      {std::string("\177ELF\2\1\1\0", 8) + std::string(56, '\0'), "the package isn't an AppImage"},
      {"", "the package isn't an AppImage"},
      {whole.substr(0, 100), "the package is an AppImage cut short"},
      // The mark alone, as a C string (its terminating NUL included).
      {std::string("\x7f"
                   "ELF\x02\x01\x01\x00"
                   "AI\x02",
                   12),
       "the package is an AppImage cut short"},
      {other_machine, "the package is an AppImage for another machine"},
  };
  for (const auto& c : cases) {
    TempDir dir("appimage");
    // This old image is only compared, never started, so it needn't be runnable.
    std::string real = dir.file("apps/Vessa_Rera-0.3.1.AppImage", appimage_bytes("old image"));
    ::chmod(real.c_str(), 0751);
    std::string link = dir.link("bin/vessa-rera", real);
    InstallerSettings settings;
    settings.bundle_type = "appimage";
    settings.appimage = link;

    EXPECT_EQ(update_package_refusal(settings, c.package), c.reason) << "when the package is checked";
    EXPECT_EQ(installation_refusal(settings), std::nullopt) << "any package of the right kind can install here";
    // Installing must refuse by itself with the same reason, without relying on the caller having
    // checked the package first.
    EXPECT_EQ(failure_of(install_update_package(settings, c.package)), c.reason);
    // Compared inside EXPECT_TRUE, so a failure prints the message and not the raw bytes of both
    // images.
    EXPECT_TRUE(read_text(real) == appimage_bytes("old image")) << c.reason << ": the AppImage was replaced";
    EXPECT_EQ(mode_of(real), 0751u) << c.reason;
    EXPECT_EQ(names_in(dir / "apps"), std::vector<std::string>{"Vessa_Rera-0.3.1.AppImage"}) << c.reason;
  }
}

// A stand-in for pkexec that records its arguments, the package it was
// given and the mode of the package's folder, and ends with `status`.
std::string stand_in(const TempDir& dir, int status) {
  // The script expects the program as $1, its option as $2 and the package as $3. It copies the
  // package and notes the folder's mode while it runs, because both are gone once the install
  // returns. The logs lie in the test's own folder, outside temp_dir, which must end up empty.
  std::string script = dir.file("bin/pkexec",
                                "#!/bin/sh\n"
                                "log=" +
                                    dir.path() +
                                    "/log\n"
                                    "printf '%s\\n' \"$@\" > \"$log.args\"\n"
                                    "cat \"$3\" > \"$log.package\"\n"
                                    "stat -c %a \"$(dirname \"$3\")\" > \"$log.folder\"\n"
                                    "exit " +
                                    std::to_string(status) + "\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST(PackageInstaller, HandsThePackageToThePackageManagerThroughPkexec) {
  // A failure names the program without its path, then its option and exit status: /usr/bin/dpkg
  // with -i and status 1 gives "dpkg -i ended with exit status: 1".
  struct Case {
    std::string kind;
    int status;
    std::string program, option, file;
    std::optional<std::string> failure;
  } cases[] = {
      {"deb", 0, "/usr/bin/dpkg", "-i", "update.deb", std::nullopt},
      {"rpm", 0, "/usr/bin/rpm", "-U", "update.rpm", std::nullopt},
      {"deb", 1, "/usr/bin/dpkg", "-i", "update.deb", "dpkg -i ended with exit status: 1"},
      {"rpm", 126, "/usr/bin/rpm", "-U", "update.rpm", "rpm -U ended with exit status: 126"},
  };
  for (const auto& c : cases) {
    TempDir dir("package");
    InstallerSettings settings;
    settings.bundle_type = c.kind;
    settings.pkexec = stand_in(dir, c.status);
    settings.temp_dir = dir.dir("tmp");
    // The NUL in the middle would cut the package short if it were ever handled as a C string; the
    // byte comparison below would show it.
    const std::string rest = "package " + c.kind + std::string(1, '\0') + "end";
    const std::string package = c.kind == "deb" ? deb_bytes(rest) : rpm_bytes(rest);

    EXPECT_EQ(installation_refusal(settings), std::nullopt) << c.kind;
    EXPECT_EQ(failure_of(install_update_package(settings, package)), c.failure) << c.kind << " " << c.status;
    std::istringstream args(read_text(dir / "log.args"));
    std::string program, option, file;
    std::getline(args, program);
    std::getline(args, option);
    std::getline(args, file);
    EXPECT_EQ(program, c.program);
    EXPECT_EQ(option, c.option);
    EXPECT_EQ(fs::path(file).filename(), c.file);
    // Two levels up is temp_dir, so the package lies in a folder of its own there and not directly
    // in temp_dir.
    EXPECT_EQ(fs::path(file).parent_path().parent_path(), fs::path(settings.temp_dir));
    EXPECT_EQ(read_text(dir / "log.package"), package) << "the package, byte for byte";
    EXPECT_EQ(read_text(dir / "log.folder"), "700\n") << "a private folder";
    // Holds for the failing statuses too: cleaning up doesn't depend on how the package manager
    // ended.
    EXPECT_TRUE(names_in(settings.temp_dir).empty()) << "the package and its folder are removed afterwards";
  }
}

// A package is named by its mark: to a .deb or .rpm installation an AppImage
// is an AppImage, whether or not it could run on this machine.
TEST(PackageInstaller, APackageOfAnotherKindIsNeverHandedToThePackageManager) {
  // The plain and the runnable AppImage give the same reason here, while an AppImage installation
  // also looks at the machine and the length.
  struct Case {
    std::string kind;
    std::string package;
    std::string reason;
  } cases[] = {
      {"deb", rpm_bytes("lead"), "the package is an .rpm package, not a .deb package"},
      {"deb", appimage_bytes("runtime"), "the package is an AppImage, not a .deb package"},
      {"deb", runnable_appimage("runtime"), "the package is an AppImage, not a .deb package"},
      {"deb", "!<arch>\ncontrol.tar.gz  ", "the package isn't a .deb package"},
      {"rpm", deb_bytes("control"), "the package is a .deb package, not an .rpm package"},
      {"rpm", appimage_bytes("runtime"), "the package is an AppImage, not an .rpm package"},
      {"rpm", runnable_appimage("runtime"), "the package is an AppImage, not an .rpm package"},
      {"rpm", "<html>Not found</html>", "the package isn't an .rpm package"},
  };
  for (const auto& c : cases) {
    TempDir dir("package");
    InstallerSettings settings;
    settings.bundle_type = c.kind;
    // Status 0 would let a wrongly started install succeed, so the refusal can't be mistaken for a
    // failing pkexec.
    settings.pkexec = stand_in(dir, 0);
    settings.temp_dir = dir.dir("tmp");
    EXPECT_EQ(update_package_refusal(settings, c.package), c.reason) << c.kind << ": when the package is checked";
    EXPECT_EQ(failure_of(install_update_package(settings, c.package)), c.reason) << c.kind;
    EXPECT_FALSE(fs::exists(dir / "log.args")) << c.reason << ": pkexec was started";
    EXPECT_TRUE(names_in(settings.temp_dir).empty()) << c.reason;
  }
}

TEST(PackageInstaller, FailuresToStartAndAnUnknownInstallation) {
  TempDir dir("package");
  InstallerSettings settings;
  settings.bundle_type = "deb";
  settings.pkexec = dir / "no-pkexec";
  settings.temp_dir = dir.dir("tmp");
  EXPECT_EQ(failure_of(install_update_package(settings, deb_bytes("x"))),
            "couldn't start pkexec: No such file or directory (os error 2)");
  EXPECT_TRUE(names_in(settings.temp_dir).empty());

  // pkexec is still missing as well, so this reason also shows that the folder is made before
  // pkexec is started.
  settings.temp_dir = dir / "no-such-folder";
  EXPECT_EQ(failure_of(install_update_package(settings, deb_bytes("x"))),
            "couldn't make a folder for the package: No such file or directory (os error 2)");

  for (std::string kind : {"unknown", "", "snap"}) {
    settings.bundle_type = kind;
    // "x" carries no known mark, yet the reason is about the installation: the bundle type is
    // judged before the package.
    EXPECT_EQ(failure_of(install_update_package(settings, "x")), "this copy wasn't installed from a package.") << kind;
    // Known before any download.
    EXPECT_EQ(installation_refusal(settings), "this copy wasn't installed from a package.") << kind;
  }
}

// The new image: reports how it was started and which files it holds.
std::string new_image(const TempDir& dir, const std::string& name) {
  // Writes one line each for its own path, its first two arguments and VR_RESTARTED, then the list
  // of its open descriptors; the test below reads them in this order. An unset VR_RESTARTED still
  // gives an empty line, so the list keeps its place.
  std::string script = dir.file(name,
                                "#!/bin/sh\n"
                                "{ echo \"$0\"; echo \"$1|$2\"; echo \"${VR_RESTARTED:-}\"; ls -l /proc/$$/fd; } > " +
                                    dir.path() + "/started\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST(Restart, StartsTheProgramNowOnDiskWithTheSameArguments) {
  struct Case {
    std::string name;
    bool appimage;  // else the program's own file is replaced
  } cases[] = {{"a package manager replaced the program", false}, {"an AppImage", true}};
  for (const auto& c : cases) {
    TempDir dir("restart");
    std::string program = dir / "vessa-rera";
    // The test works on a copy, since the program's own file gets replaced in one of the cases.
    fs::copy_file(VR_RESTART_HELPER, program);
    ::chmod(program.c_str(), 0755);
    std::string kept = dir.file("kept-open", "x");
    std::map<std::string, std::optional<std::string>> env = {{"VR_TEST_KEPT_OPEN", kept},
                                                             {"VR_RESTARTED", std::nullopt}};
    // What the new image should see as $0. When the program's file is replaced the path stays the
    // same and only the content differs; for an AppImage it is the real file, not the link that
    // APPIMAGE names.
    std::string expected_program = program;
    if (c.appimage) {
      std::string image = new_image(dir, "Vessa.AppImage");
      env["APPIMAGE"] = dir.link("link-to-appimage", image);
      expected_program = image;
    } else {
      env["VR_TEST_REPLACEMENT"] = new_image(dir, "new-image");
      env["APPIMAGE"] = std::nullopt;
    }
    // "a b" holds a space, so a restart that joined the arguments and split them again would pass
    // on "a" and "b" and print "a|b", not "a b|c".
    testing::Child child({program, "a b", "c"}, env);
    EXPECT_EQ(child.wait_exit(30), 0) << c.name << ": " << child.err();
    std::istringstream started(read_text(dir / "started"));
    std::string started_as, args, mark;
    std::getline(started, started_as);
    std::getline(started, args);
    std::getline(started, mark);
    // The three getline calls above have used up the first lines, so this takes just the
    // descriptor list.
    std::string descriptors((std::istreambuf_iterator<char>(started)), {});
    EXPECT_EQ(started_as, expected_program) << c.name;
    EXPECT_EQ(args, "a b|c") << c.name;
    EXPECT_EQ(mark, "1") << c.name << ": the new image knows it follows a restart";
    // ls -l shows the file behind each descriptor, so one that survived the restart would appear
    // here by its path.
    EXPECT_EQ(descriptors.find("kept-open"), std::string::npos) << c.name << ": every descriptor closes on exec\n"
                                                                << descriptors;
  }
}

}  // namespace
}  // namespace vr

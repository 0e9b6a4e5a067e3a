// Trying an update package by starting it, for real: small programs (shell
// scripts, and bytes that are none) in the place of the package, started in
// a temporary folder.
#include "updates/package_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/proc_table.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vr {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a package's start saw, and what a version probe answers: every
// version of the program writes its version to the file RERA_VERSION_FILE
// names and ends with status 0.
TEST(PackageStart, APackageIsStartedPrivatelyWithoutADisplayAndWithinItsTimeLimit) {
  TempDir dir("package-start");
  // A display and a descriptor of ours that a careless start would hand on.
  ScopedEnv display("DISPLAY", ":99");
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-99");
  const int kept = ::open(dir.file("kept-open", "x").c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(kept, 0);
  const std::string seen = dir / "seen";
  const std::string started = dir / "started";
  auto script = [](const std::string& body) { return "#!/bin/sh\n" + body + "\n"; };
  const std::string tell = "printf '%s\\n' \"$1\" > \"$RERA_VERSION_FILE\"";
  struct Case {
    std::string name;
    std::string package;
    std::optional<std::string> failure;
    std::chrono::milliseconds limit = kPackageStartLimit;
  } cases[] = {
      {"answers the probe",
       script("{ echo \"${DISPLAY-unset}|${WAYLAND_DISPLAY-unset}|${WAYLAND_SOCKET-unset}\"; stat -c %a \"$0\" .; "
              "ls -l /proc/$$/fd; } > " +
              seen + "\nset -- 0.4.0\n" + tell),
       std::nullopt},
      {"the same version with a leading v", script("set -- v0.4.0\n" + tell), std::nullopt},
      {"ends otherwise", script("set -- 0.4.0\n" + tell + "\nexit 3"),
       "the package doesn't start here: it ended with exit status: 3"},
      {"killed", script("kill -TERM $$"), "the package doesn't start here: it ended with signal: 15 (SIGTERM)"},
      {"another version", script("set -- 0.3.9\n" + tell), "the package doesn't start here: it is version 0.3.9, not 0.4.0"},
      {"no version told", script("exit 0"), "the package doesn't start here: it told no version"},
      {"no plain version told", script("printf '0.4.0\\033[2J\\n' > \"$RERA_VERSION_FILE\""),
       "the package doesn't start here: it told no version"},
      {"no program", std::string("\x01\x02\x03\x04 not a program\n"),
       "the package doesn't start here: Exec format error (os error 8)"},
      {"an interpreter that isn't there", "#!/nonexistent/interpreter\n",
       "the package doesn't start here: No such file or directory (os error 2)"},
      // Read and dropped: a start whose output filled the pipe would wait
      // on it until the time limit.
      {"floods its output", script("head -c 20000000 /dev/zero; head -c 5000000 /dev/zero >&2\nset -- 0.4.0\n" + tell),
       std::nullopt},
      // What it started goes with it.
      {"never ends", script("sleep 1000 &\necho $! > " + started + "\nwait"),
       "the package doesn't start here: it didn't end within 3 seconds", std::chrono::seconds(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageStartSettings settings;
    settings.folder = dir / "try";
    settings.time_limit = c.limit;
    // Left by a try that was cut short: made again.
    dir.file("try/package.AppImage", "stale");
    ::chmod((dir / "try").c_str(), 0755);

    EXPECT_EQ(package_start_failure(c.package, "0.4.0", settings), c.failure);
    EXPECT_FALSE(fs::exists(settings.folder)) << "the folder of the try is removed afterwards";
    if (fs::exists(started)) {
      const pid_t child = std::stoi(read_text(started));
      EXPECT_TRUE(testing::wait_until([&] { return !testing::alive(child); }, 10)) << "what it started still runs";
      fs::remove(started);
    }
  }
  ::close(kept);

  // The first start saw no display, a file and folder of the user's alone,
  // and no descriptor of ours.
  const std::string saw = read_text(seen);
  EXPECT_EQ(saw.substr(0, saw.find('\n')), "unset|unset|unset");
  EXPECT_NE(saw.find("\n700\n700\n"), std::string::npos) << saw;
  EXPECT_EQ(saw.find("kept-open"), std::string::npos) << "a descriptor of ours reached the package:\n" << saw;
}

// The program's own answer to the probe.
TEST(PackageStart, TheVersionProbeIsAnsweredWhenAskedFor) {
  TempDir dir("version-probe");
  {
    ScopedEnv none("RERA_VERSION_FILE", std::nullopt);
    EXPECT_EQ(answer_version_probe("0.4.0"), std::nullopt);
  }
  {
    const std::string file = dir.file("version", "an older answer, longer than the new one");
    ScopedEnv asked("RERA_VERSION_FILE", file);
    EXPECT_EQ(answer_version_probe("0.4.0"), 0);
    EXPECT_EQ(read_text(file), "0.4.0\n");
  }
  {
    ScopedEnv asked("RERA_VERSION_FILE", dir / "no-such-folder/version");
    EXPECT_EQ(answer_version_probe("0.4.0"), 1);
  }
}

}  // namespace
}  // namespace vr

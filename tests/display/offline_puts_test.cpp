// Many offline_put calls at once from a real web view, through the command
// channel and the application's dispatcher: every one is stored, and the
// application holds only a few of their bodies at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/windows/window_services.h"
#include "bridge/shim.h"
#include "commands/dispatcher.h"
#include "config/context.h"
#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/test_framework.h"
#include "support/webview.h"
#include "util/digest.h"

namespace vr {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

GtkFramework* framework = nullptr;

// A figure of this process from /proc/self/status, in bytes.
long long status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  return -1;
}

// From here on, VmHWM is the peak resident size reached after this call.
bool reset_peak_resident_size() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

TEST(OfflinePuts, ThirtyLargeFilesAtOnceAreAllStoredInBoundedMemory) {
  constexpr size_t kFiles = 30;
  constexpr size_t kSize = 26'214'400;  // the largest file a deck may list
  // The peak holds about six bodies' worth (160 MB); the page's calls sent
  // all at once instead of two at a time hold about 460 MB, and all thirty
  // bodies held together over 800 MB. The bound lies well between, so that
  // how a busy machine interleaves the calls cannot reach it. In a sanitized
  // build (scripts/sanitize sets VR_SANITIZED) AddressSanitizer keeps freed
  // memory back, up to its quarantine of 256 MiB, to catch a use after it is
  // freed: the bodies already answered stay resident that long. Thirty bodies
  // held at once would still be well over the bound.
  const long long kMostGrowth = 300'000'000 + (getenv("VR_SANITIZED") ? 256LL << 20 : 0);
  constexpr const char* kId = "dabcdefghij23";
  const std::string digest = sha256_hex(std::string(kSize, '\0'));

  json files = json::array({{{"path", "index.html"}, {"size", 2}, {"sha256", sha256_hex("hi")}}});
  for (size_t i = 0; i < kFiles; ++i)
    files.push_back({{"path", "f" + std::to_string(i) + ".bin"}, {"size", kSize}, {"sha256", digest}});
  const json manifest = {{"id", kId}, {"handle", "ana"}, {"slug", "big"}, {"version", 1}, {"files", files}};

  auto main = testing::reopen_window(*framework, "main", "app://localhost/index.html", shell_shim_script());
  ASSERT_EQ(
      testing::run_js(main->web_view(), "return await window.__reraShell.offline.begin(" + manifest.dump() + ");"),
      "[]");
  // The page's one buffer stands for every file: the web process holds it
  // once; each call's body travels on its own.
  ASSERT_EQ(
      testing::run_js(main->web_view(), "window.__bytes = new Uint8Array(" + std::to_string(kSize) + "); return 1;"),
      "1");

  const long long before = status_bytes("VmRSS");
  ASSERT_GT(before, 0);
  ASSERT_TRUE(reset_peak_resident_size());
  auto results = testing::run_js_json(main->web_view(), "const manifest = " + manifest.dump() + R"js(;
    const shell = window.__reraShell;
    const puts = manifest.files.slice(1).map((f) =>
      shell.offline.put(manifest.id, 1, f.path, f.sha256, window.__bytes).then((v) => v, (e) => 'ERR ' + e.message));
    return await Promise.all(puts);
  )js",
                                      600);
  const long long peak = status_bytes("VmHWM");

  EXPECT_EQ(results, json(std::vector<std::nullptr_t>(kFiles, nullptr)));
  const std::string staged = app_data_dir(*framework) + "/offline/" + kId + "/v1.partial/files/";
  for (size_t i = 0; i < kFiles; ++i) {
    std::error_code error;
    EXPECT_EQ(fs::file_size(staged + "f" + std::to_string(i) + ".bin", error), kSize) << i;
  }
  std::printf("resident size before %lld MB, peak during the puts %lld MB\n", before / 1'000'000, peak / 1'000'000);
  EXPECT_LT(peak - before, kMostGrowth);
}

}  // namespace
}  // namespace vr

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace vr;
  framework = vr::testing::start_test_framework(argc, argv, "example.vessarera.test.offline_puts");
  if (!framework) return 1;
  static const AppContext context = app_context(builtin_launcher_assets());
  static const CommandHandler dispatch = make_dispatcher(*framework, context);
  static const CommandChannel channel(context.permissions, dispatch);
  framework->register_scheme("app", [](SchemeRequest, std::shared_ptr<SchemeResponder> out) {
    out->respond(SchemeResponse{200, "text/html", {}, "<!doctype html><title>t</title><body>t</body>"});
    return std::optional<BodyRead>();
  });
  framework->register_scheme("ipc", [](SchemeRequest req, std::shared_ptr<SchemeResponder> out) {
    return channel.handle(std::move(req), std::move(out));
  });
  return RUN_ALL_TESTS();
}

// The list of deck folders, called many times by a page that then stops
// taking anything in: the answers made meanwhile stay within the room for
// answers, and every call is answered whole once the page goes on.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/windows/window_services.h"
#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/log_poll.h"
#include "support/sanitized.h"
#include "support/test_framework.h"

namespace vr {
namespace {

GtkFramework* framework = nullptr;

// "local.json" as written by hand: `folders` folders with names of 1,024
// characters, and one more, the most recently used, whose name is
// `long_name`.
void write_saved_folders(size_t folders, const std::string& long_name) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  list.push_back({{"path", "/decks/named-at-length"},
                  {"name", long_name},
                  {"trusted", true},
                  {"addedAt", 1},
                  {"lastUsedAt", 2}});
  for (size_t i = 0; i < folders; ++i)
    list.push_back({{"path", "/decks/folder-" + std::to_string(i) + "-" + std::string(100, 'p')},
                    {"name", std::string(1024, 'n')},
                    {"trusted", false},
                    {"addedAt", 1},
                    {"lastUsedAt", 1}});
  std::ofstream(app_data_dir(*framework) + "/local.json") << nlohmann::ordered_json{{"folders", list}}.dump(2);
}

// 500 calls for a list of 1.2 MB, sent just before the page holds up its
// main thread: were every answer made at once and kept until the page takes
// it in, the process would grow by 600 MB. A name saved at 100 KB by hand is
// read as its first 1,024 bytes, cut where a character ends.
TEST(FolderList, ManyCallsOfAPageThatStopsTakingInStayWithinTheRoomForAnswers) {
  constexpr int kCalls = 500;
  constexpr long kMostGrowthKib = (kAnswerRoomBytes >> 10) + 96 * 1024;
  const std::string euro = "\u20ac";  // three bytes
  std::string long_name;
  for (int i = 0; i < 34'000; ++i) long_name += euro;
  write_saved_folders(900, long_name);
  auto main = testing::reopen_window(*framework, "main", "app://localhost/test.html");

  testing::reset_peak_memory();
  const long before = testing::own_status_kib("VmRSS");
  const size_t sent_before = testing::dispatched_calls()["local_list"];
  // Run without waiting for its end: the page is held up right after.
  const std::string script = "(() => { const calls = " + std::to_string(kCalls) + ";" + R"js(
    const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
    const read = async (response, first) => {
      const body = await response.arrayBuffer();
      const answer = { status: response.status, bytes: body.byteLength,
                       sha256: hex(await crypto.subtle.digest('SHA-256', body)) };
      if (first) {
        const names = JSON.parse(new TextDecoder().decode(body)).map((f) => f.name);
        answer.folders = names.length;
        answer.first = names[0];
        answer.longest = Math.max(...names.map((n) => new TextEncoder().encode(n).length));
      }
      return answer;
    };
    const answers = [];
    for (let i = 0; i < calls; ++i) {
      answers.push(fetch('ipc://localhost/local_list', {
        method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' },
        mode: 'cors', credentials: 'omit', cache: 'no-store',
      }).then((response) => read(response, i === 0), (e) => ({ error: String(e) })));
    }
    window.__lists = Promise.all(answers);
    // Held up until the application lets it go on.
    setTimeout(() => {
      const hold = new XMLHttpRequest();
      hold.open('GET', 'app://localhost/hold', false);
      hold.send();
    }, 0);
  })();)js";
  webkit_web_view_evaluate_javascript(main->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  EXPECT_TRUE(testing::pump_until(
      [&] { return testing::dispatched_calls()["local_list"] >= sent_before + kCalls && !testing::held_pages().empty(); },
      120))
      << "the calls did not all arrive";
  const size_t waiting = testing::served_answer_room()->waiting();
  testing::release_held_pages();
  const nlohmann::json answers = testing::run_js_json(main->web_view(), "return await window.__lists;", 300);
  const long peak = testing::own_status_kib("VmHWM");

  ASSERT_TRUE(answers.is_array());
  ASSERT_EQ(answers.size(), static_cast<size_t>(kCalls));
  const nlohmann::json& first = answers[0];
  ASSERT_FALSE(first.contains("error")) << first.dump();
  EXPECT_EQ(first["folders"], 901);
  const std::string cut = first.value("first", "");
  EXPECT_TRUE(cut == long_name.substr(0, 341 * euro.size())) << "the name read is " << cut.size() << " bytes";
  EXPECT_EQ(first["longest"], 1024);
  EXPECT_GT(first["bytes"].get<size_t>(), 1'100'000u);
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(answers[i].value("status", 0), 200) << "call " << i << ": " << answers[i].dump().substr(0, 200);
    EXPECT_EQ(answers[i].value("sha256", ""), first["sha256"]) << "call " << i;
  }
  EXPECT_TRUE(testing::pump_until([] { return testing::served_answer_room()->counted() == 0; }, 60))
      << testing::served_answer_room()->counted() << " bytes still counted";
  if (testing::memory_growth_checked("figures")) {
    EXPECT_LT(peak - before, kMostGrowthKib) << "the process grew while it answered the calls";
  }
  std::printf("[figures] %d calls for a list of %zu bytes, %zu of them waiting for room while the page was held up: "
              "the process %ld KiB before, at most %ld KiB meanwhile (%ld KiB more)\n",
              kCalls, first["bytes"].get<size_t>(), waiting, before, peak, peak - before);
  std::fflush(stdout);
}

}  // namespace
}  // namespace vr

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace vr;
  framework = vr::testing::start_test_framework(argc, argv, "example.vessarera.test.folder_list");
  if (!framework) return 1;
  vr::testing::serve_launcher_page_and_commands(*framework);
  return RUN_ALL_TESTS();
}

// The platform's part of the application's life: a second start handed to
// the running instance, and the exit event delivered once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/run.h"
#include "platform/gtk_framework.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/webview.h"

namespace vr {
namespace {

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Started as a child: becomes the second start of `identifier`.
int second_start(const char* identifier, int argc, char** argv) {
  GtkFramework framework(argc, argv);
  if (framework.open_display()) return 10;
  auto result = framework.start_instance(identifier, [](SecondStart) {});
  return result.role == InstanceRole::Secondary ? 0 : 20;
}

[[noreturn]] void running_instance_receives_second_start() {
  char* argv[] = {const_cast<char*>("first"), nullptr};
  GtkFramework framework(1, argv);
  if (framework.open_display()) std::_Exit(3);
  std::vector<SecondStart> received;
  auto result = framework.start_instance("example.vessarera.test.lifecycle",
                                         [&](SecondStart s) { received.push_back(std::move(s)); });
  if (result.role != InstanceRole::Primary) std::_Exit(4);
  std::string folder = std::filesystem::temp_directory_path().string();
  testing::Child child({self_exe(), "--second-start", "vessa-rera://open?path=/app/x", "plain word"}, {}, folder);
  // The hand-over arrives through the main loop while the child waits.
  bool got = testing::pump_until([&] { return !received.empty(); }, 30);
  auto status = child.wait_exit(30);
  bool ok = got && status == 0 && received.size() == 1 &&
            received[0].args == std::vector<std::string>{"vessa-rera://open?path=/app/x", "plain word"} &&
            received[0].cwd == folder;
  if (!ok) {
    fprintf(stderr, "got=%d status=%d args=%zu cwd=%s child=%s\n", got, status.value_or(-1),
            received.empty() ? 0 : received[0].args.size(), received.empty() ? "" : received[0].cwd.c_str(),
            child.err().c_str());
  }
  std::_Exit(ok ? 0 : 1);
}

TEST(Lifecycle, TheRunningInstanceReceivesTheSecondStartsArgumentsAndFolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(running_instance_receives_second_start(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void last_window_closed() {
  char* argv[] = {const_cast<char*>("app"), nullptr};
  GtkFramework framework(1, argv);
  int ready = 0, exits = 0;
  RunHandlers handlers;
  handlers.setup = [](App& app, const AppContext&, const std::vector<std::string>&) -> std::optional<std::string> {
    WindowSpec spec;
    spec.label = "main";
    spec.url = "about:blank";
    auto made = app.create_window(spec);
    if (auto* failure = std::get_if<std::string>(&made)) return *failure;
    // Closed from another thread: the request is posted to the main loop.
    auto window = std::get<std::shared_ptr<Window>>(made);
    std::thread([window] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      window->close();
      window->close();
    }).detach();
    return std::nullopt;
  };
  handlers.on_run_event = [&](App& app, RunEvent e) {
    if (e == RunEvent::Ready) ++ready;
    if (e == RunEvent::Exit) {
      ++exits;
      app.exit(5);  // too late to change anything: the loop has ended
    }
  };
  int status = run(framework, handlers);
  fprintf(stderr, "status=%d ready=%d exits=%d\n", status, ready, exits);
  std::_Exit(status == 0 && ready == 1 && exits == 1 ? 0 : 1);
}

TEST(Lifecycle, ClosingTheLastWindowEndsTheLoopAndTheExitEventComesOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(last_window_closed(), ::testing::ExitedWithCode(0), "");
}

// Started as a child: runs the application, which restarts itself once. A
// first restart into a program that cannot start (VR_TEST_UNSTARTABLE, as
// APPIMAGE) returns its reason, and the application carries on.
int restart_probe(int argc, char** argv) {
  GtkFramework framework(argc, argv);
  const char* count = getenv("VR_RESTARTS");
  int restarts = count ? atoi(count) : 0;
  RunHandlers handlers;
  handlers.setup = [restarts](App& app, const AppContext&, const std::vector<std::string>&) -> std::optional<std::string> {
    printf("start %d\n", restarts);
    fflush(stdout);
    WindowSpec spec;
    spec.label = "main";
    spec.url = "about:blank";
    app.create_window(spec);
    if (restarts > 0) {
      app.exit(0);
      return std::nullopt;
    }
    setenv("VR_RESTARTS", "1", 1);
    if (const char* unstartable = getenv("VR_TEST_UNSTARTABLE")) {
      setenv("APPIMAGE", unstartable, 1);
      printf("not restarted: %s\n", app.restart().value_or("no reason").c_str());
      fflush(stdout);
      unsetenv("APPIMAGE");
    }
    // From the loop, which still runs.
    App* handle = &app;
    app.main_thread().post([handle] {
      auto failed = handle->restart();
      printf("not restarted: %s\n", failed.value_or("no reason").c_str());
      fflush(stdout);
    });
    return std::nullopt;
  };
  handlers.on_run_event = [](App&, RunEvent e) {
    if (e == RunEvent::Exit) printf("exit event\n");
    fflush(stdout);
  };
  return run(framework, handlers);
}

// The process is replaced in place, without ending its loop first; a start
// that fails leaves the application running.
TEST(Lifecycle, ARestartStartsAgainAsTheRunningInstanceOrCarriesOn) {
  testing::TempDir dir("restart");
  const std::string unstartable = dir.file("Vessa_Rera.AppImage", "#!/bin/sh\n");  // no execute permission
  struct Case {
    std::optional<std::string> unstartable;
    std::string out;
  } cases[] = {
      {std::nullopt, "start 0\nstart 1\nexit event\n"},
      {unstartable, "start 0\nnot restarted: Permission denied (os error 13)\nstart 1\nexit event\n"},
  };
  for (const auto& c : cases) {
    testing::Child child({self_exe(), "--restart-probe"},
                         {{"VR_RESTARTS", std::nullopt}, {"VR_TEST_UNSTARTABLE", c.unstartable}, {"APPIMAGE", std::nullopt}});
    EXPECT_EQ(child.wait_exit(60), 0) << child.err();
    EXPECT_EQ(child.out(), c.out);
  }
}

// Started as a child: owns the single-instance name for a second, answering
// on the bus as a running instance does, then ends.
int name_holder(int argc, char** argv) {
  GtkFramework framework(argc, argv);
  if (framework.open_display()) return 10;
  if (framework.start_instance("example.vessarera.test.restart-name", [](SecondStart) {}).role != InstanceRole::Primary)
    return 20;
  printf("holding\n");
  fflush(stdout);
  testing::pump_for(1);
  std::_Exit(0);
}

// Started as a child with the restart mark: 0 once it owns the name.
int restarted_start(int argc, char** argv) {
  GtkFramework framework(argc, argv);
  if (framework.open_display()) return 10;
  auto role = framework.start_instance("example.vessarera.test.restart-name", [](SecondStart) {}).role;
  return role == InstanceRole::Primary ? 0 : 20;
}

TEST(Lifecycle, ARestartedStartWaitsForTheOldInstanceToLeaveTheName) {
  testing::Child holder({self_exe(), "--name-holder"});
  ASSERT_TRUE(holder.wait_out("holding\n", 30)) << holder.err();
  auto started = std::chrono::steady_clock::now();
  testing::Child restarted({self_exe(), "--restarted-start"}, {{"VR_RESTARTED", "1"}});
  EXPECT_EQ(restarted.wait_exit(60), 0) << "it became the running instance, not a second start: " << restarted.err();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500)) << "it waited for the holder";
  EXPECT_EQ(holder.wait_exit(30), 0);
}

}  // namespace
}  // namespace vr

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--name-holder") return vr::name_holder(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "--restarted-start") return vr::restarted_start(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "--restart-probe") return vr::restart_probe(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "--second-start") {
    std::vector<char*> args = {argv[0]};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    return vr::second_start("example.vessarera.test.lifecycle", static_cast<int>(args.size()) - 1, args.data());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

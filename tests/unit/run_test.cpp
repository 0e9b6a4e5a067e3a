#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/hooks.h"
#include "app/run.h"
#include "app/settings/settings.h"
#include "app/setup.h"
#include "fake_platform.h"
#include "tray/tray.h"

namespace vr {
namespace {

// Records the order in which the start-up asks the framework for things.
class FakeFramework : public Framework {
 public:
  std::optional<std::string> open_display() override {
    steps.push_back("display");
    return display_failure;
  }
  InstanceResult start_instance(const std::string& identifier,
                                std::function<void(SecondStart)> on_second) override {
    steps.push_back("instance " + identifier);
    second = std::move(on_second);
    return instance;
  }
  void register_scheme(const std::string& scheme, SchemeHandler handler) override {
    steps.push_back("scheme " + scheme);
    schemes[scheme] = std::move(handler);
  }
  std::vector<std::string> start_args() override { return {}; }
  App& app() override { return fake_app; }
  std::variant<int, std::string> run_loop(std::function<std::optional<std::string>()> ready,
                                          std::function<void(RunEvent)> on_event) override {
    steps.push_back("loop");
    if (auto failure = ready()) return *failure;
    on_event(RunEvent::Ready);
    if (second) second(SecondStart{{"vessa-rera://open?path=/app"}, "/work"});
    on_event(RunEvent::Exit);
    on_event(RunEvent::Exit);  // a second exit event reaches nobody
    return exit_status;
  }

  std::vector<std::string> steps;
  std::optional<std::string> display_failure;
  InstanceResult instance;
  std::function<void(SecondStart)> second;
  std::map<std::string, SchemeHandler> schemes;
  int exit_status = 0;
  testing::FakeApp fake_app;
};

struct Capture {
  Capture() {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
  }
  void stop() {
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
  }
  std::string out, err;
};

TEST(Run, NoDisplayEndsWith101BeforeAnyInstanceIsContacted) {
  FakeFramework fw;
  fw.display_failure = "cannot open display: :99";
  bool setup_ran = false;
  RunHandlers handlers;
  handlers.setup = [&](App&, const AppContext&, const std::vector<std::string>&) {
    setup_ran = true;
    return std::optional<std::string>();
  };
  Capture cap;
  int status = run(fw, handlers);
  cap.stop();
  EXPECT_EQ(status, 101);
  EXPECT_EQ(fw.steps, std::vector<std::string>{"display"});
  EXPECT_FALSE(setup_ran);
  EXPECT_EQ(cap.err, "Failed to initialize gtk backend!: cannot open display: :99\n");
  EXPECT_EQ(cap.out, "");
}

// The reason names the display of each backend GTK tried, never that of one
// it left alone.
TEST(Run, TheDisplayFailureNamesTheDisplaysThatWereTried) {
  const std::string run = "/run/user/1000";
  struct Case {
    std::optional<std::string> backend, wayland, runtime, x11;
    std::string reason;
  } cases[] = {
      {"wayland", std::nullopt, run, ":0", "cannot open display: wayland-0"},
      {"wayland", "wayland-1", run, ":0", "cannot open display: wayland-1"},
      {"wayland", "", run, ":0", "cannot open display: wayland-0"},
      {"wayland", std::nullopt, std::nullopt, ":0", "cannot open display: wayland-0 (no XDG_RUNTIME_DIR set)"},
      {"x11", "wayland-1", run, ":0", "cannot open display: :0"},
      {"x11", std::nullopt, run, std::nullopt, "cannot open display: (no DISPLAY set)"},
      // Unset or "*": Wayland first, then X11; Wayland only with a runtime folder.
      {std::nullopt, std::nullopt, run, ":0", "cannot open display: wayland-0 or :0"},
      {std::nullopt, "/tmp/wl", run, std::nullopt, "cannot open display: /tmp/wl or (no DISPLAY set)"},
      {std::nullopt, "wayland-1", std::nullopt, ":0", "cannot open display: :0"},
      {"*", std::nullopt, run, ":1", "cannot open display: wayland-0 or :1"},
      {"x11,wayland", "wayland-1", run, ":0", "cannot open display: :0 or wayland-1"},
      {"x11,*,x11", std::nullopt, run, ":0", "cannot open display: :0 or wayland-0"},
      {"broadway,wayland", std::nullopt, run, ":0", "cannot open display: wayland-0"},
      {"broadway", std::nullopt, run, ":0", "cannot open display: GDK_BACKEND \"broadway\" names no X11 or Wayland display"},
      {"", std::nullopt, run, ":0", "cannot open display: GDK_BACKEND \"\" names no X11 or Wayland display"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(display_failure_reason(DisplayEnvironment{c.backend, c.wayland, c.runtime, c.x11}), c.reason)
        << c.backend.value_or("(unset)") << " " << c.wayland.value_or("(unset)");
}

TEST(Run, SecondStartEndsWithZeroAndDoesNothingElse) {
  FakeFramework fw;
  fw.instance.role = InstanceRole::Secondary;
  Capture cap;
  int status = run(fw, RunHandlers{});
  cap.stop();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fw.steps, (std::vector<std::string>{"display", "instance example.vessarera.desktop"}));
  EXPECT_EQ(cap.err + cap.out, "");
}

TEST(Run, AssemblesInOrderAndHandsEventsOver) {
  FakeFramework fw;
  fw.exit_status = 7;
  std::vector<std::string> events;
  RunHandlers handlers;
  handlers.bridge = [](SchemeRequest, std::shared_ptr<SchemeResponder>) { return std::optional<BodyRead>(); };
  handlers.setup = [&](App&, const AppContext& ctx, const std::vector<std::string>&) {
    events.push_back("setup " + ctx.package.version.text());
    return std::optional<std::string>();
  };
  handlers.on_second_instance = [&](App&, const SecondStart& s) {
    events.push_back("second " + s.args.at(0) + " in " + s.cwd);
  };
  handlers.on_run_event = [&](App&, RunEvent e) { events.push_back(e == RunEvent::Ready ? "ready" : "exit"); };
  Capture cap;
  int status = run(fw, handlers);
  cap.stop();
  EXPECT_EQ(status, 7);
  EXPECT_EQ(fw.steps, (std::vector<std::string>{"display", "instance example.vessarera.desktop", "scheme vdshell",
                                                "scheme app", "scheme ipc", "loop"}));
  EXPECT_EQ(events, (std::vector<std::string>{"setup 0.3.1", "ready", "second vessa-rera://open?path=/app in /work",
                                              "exit"}));
  EXPECT_EQ(cap.err, "");
}

TEST(Run, FailuresOfTheStartAreReportedWith101) {
  {
    FakeFramework fw;
    fw.instance.role = InstanceRole::Alone;
    RunHandlers handlers;
    handlers.setup = [](App&, const AppContext&, const std::vector<std::string>&) { return std::optional<std::string>("no main window"); };
    bool exit_seen = false;
    handlers.on_run_event = [&](App&, RunEvent) { exit_seen = true; };
    Capture cap;
    EXPECT_EQ(run(fw, handlers), 101);
    cap.stop();
    EXPECT_EQ(cap.err,
              "[deck] no session bus: running without the single-instance check\n"
              "Failed to setup app: error encountered during setup hook: no main window\n");
    EXPECT_FALSE(exit_seen);
  }
  {
    FakeFramework fw;
    fw.instance.error = "bus refused the name";
    Capture cap;
    EXPECT_EQ(run(fw, RunHandlers{}), 101);
    cap.stop();
    EXPECT_EQ(cap.err, "error while building Vessa Rera: bus refused the name\n");
  }
}

TEST(Run, AssetSchemeServesTheLauncherDecompressed) {
  FakeFramework fw;
  RunHandlers handlers;
  Capture cap;
  run(fw, handlers);
  cap.stop();
  struct Out : SchemeResponder {
    SchemeResponse r;
    void respond(SchemeResponse x) override { r = std::move(x); }
  };
  struct Case {
    const char* uri;
    int status;
    const char* type;
  } cases[] = {{"app://localhost/index.html", 200, "text/html"},
               {"app://localhost/index.html?next=%2Fapp", 200, "text/html"},
               {"app://localhost/", 200, "text/html"},
               {"app://localhost/launcher.js", 200, "text/javascript"},
               {"app://localhost/launcher.css", 200, "text/css"},
               {"app://localhost/../etc/passwd", 404, "text/plain"},
               {"app://localhost/missing.html", 404, "text/plain"},
               {"app://otherhost/index.html", 404, "text/plain"}};
  for (const Case& c : cases) {
    auto out = std::make_shared<Out>();
    // The application's own pages never read a request's body.
    EXPECT_FALSE(fw.schemes.at("app")(SchemeRequest{"GET", c.uri, {}, "main"}, out)) << c.uri;
    EXPECT_EQ(out->r.status, c.status) << c.uri;
    EXPECT_EQ(out->r.content_type, c.type) << c.uri;
    if (c.status == 200 && std::string(c.type) == "text/html") {
      EXPECT_NE(out->r.body.find("<title>Vessa Rera</title>"), std::string::npos);
    }
  }
}

// The start-up hook fills process-wide values (the settings, the menu bar's
// update item, the tray) with things of a fake application that ends with
// the case: each case leaves them as it found them.
struct Setup : ::testing::Test {
  void TearDown() override {
    forget_tray_for_tests();
    settings_store().with([](auto& s) { s.reset(); });
    app_hooks() = AppHooks{};
  }
};

SetupOptions quiet_setup() {
  SetupOptions options;
  options.tray_libraries = {"libno-such-tray.so.9"};
  options.register_scheme = false;  // never into the real home folder
  return options;
}

TEST_F(Setup, OpensTheMainWindowOnTheLauncherAndWritesTheStartLine) {
  testing::FakeApp app;
  app.data = ::testing::TempDir() + "/setup-data";
  AppContext ctx = app_context(builtin_launcher_assets());
  Capture cap;
  auto failure = setup_app(app, ctx, {}, quiet_setup());
  cap.stop();
  EXPECT_FALSE(failure);
  ASSERT_TRUE(app.open.count("main"));
  const WindowSpec& spec = app.open["main"]->spec;
  EXPECT_EQ(spec.url, "app://localhost/index.html");
  EXPECT_EQ(spec.title, "Vessa Rera");
  EXPECT_EQ(spec.width, 1440);
  EXPECT_EQ(spec.min_height, 420);
  EXPECT_EQ(app.icon_size, 32 * 32);
  EXPECT_EQ(cap.out, "[deck] Vessa Rera 0.3.1 \u2014 host https://vessa-rera.example/\n");
  EXPECT_EQ(cap.err, "");
  EXPECT_EQ(app.menu.size(), 5u);
  EXPECT_FALSE(std::filesystem::exists(*app.data + "/settings.json")) << "starting writes no settings";

  testing::FakeApp broken;
  broken.data = app.data;
  broken.create_failure = "no windows today";
  Capture cap2;
  EXPECT_EQ(setup_app(broken, ctx, {}, quiet_setup()), std::optional<std::string>("no windows today"));
  cap2.stop();
  EXPECT_EQ(cap2.out, "");

  testing::FakeApp no_tray;
  no_tray.data = app.data;
  no_tray.tray_failure = "no tray library could be loaded";
  Capture cap4;
  EXPECT_FALSE(setup_app(no_tray, ctx, {}, quiet_setup()));
  cap4.stop();
  EXPECT_EQ(cap4.err, "[deck] no tray icon: no tray library could be loaded\n");
  EXPECT_TRUE(no_tray.open.count("main")) << "the start goes on without a tray";
  EXPECT_NE(cap4.out.find("[deck] Vessa Rera 0.3.1"), std::string::npos);

  testing::FakeApp no_menu;
  no_menu.data = app.data;
  no_menu.menu_failure = "no menu bar";
  Capture cap3;
  EXPECT_EQ(setup_app(no_menu, ctx, {}, quiet_setup()), std::optional<std::string>("no menu bar"));
  cap3.stop();
  EXPECT_TRUE(no_menu.created.empty()) << "the menu comes before the main window";
}

}  // namespace
}  // namespace vr

namespace vr {
namespace {

// Runs the start-up hook with the environment set for one case.
struct SetupEnv {
  explicit SetupEnv(std::map<std::string, std::optional<std::string>> vars) {
    for (auto& [k, v] : vars) {
      const char* old = getenv(k.c_str());
      saved[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }
  ~SetupEnv() {
    for (auto& [k, v] : saved) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }
  std::map<std::string, std::optional<std::string>> saved;
};

TEST_F(Setup, TheUpdateLoopStartsUnlessSwitchedOffWithAnyValue) {
  AppContext ctx = app_context(builtin_launcher_assets());
  struct Case {
    std::optional<std::string> value;
    bool started;
  } cases[] = {{std::nullopt, true}, {"", false}, {"1", false}, {"no", false}};
  for (const Case& c : cases) {
    SetupEnv env({{"RERA_NO_UPDATES", c.value}});
    int started = 0;
    app_hooks().start_update_loop = [&](App&) { ++started; };
    testing::FakeApp app;
    app.data = ::testing::TempDir() + "/setup-updates";
    SetupOptions options;
    options.register_scheme = false;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(setup_app(app, ctx, {}, options));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(started, c.started ? 1 : 0) << c.value.value_or("(unset)");
  }
  app_hooks() = AppHooks{};
}

TEST_F(Setup, AFailedSchemeRegistrationIsReportedAndTheStartGoesOn) {
  namespace fs = std::filesystem;
  fs::path root = fs::path(::testing::TempDir()) / "setup-register";
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "not-a-folder") << "x";
  SetupEnv env({{"XDG_DATA_HOME", (root / "not-a-folder").string()},
                {"XDG_CONFIG_HOME", (root / "config").string()},
                {"HOME", root.string()},
                {"APPIMAGE", std::nullopt}});
  AppContext ctx = app_context(builtin_launcher_assets());
  testing::FakeApp app;
  app.data = (root / "data").string();
  // The start-up link is handled even so, after the main window exists.
  std::vector<std::string> links = {"vessa-rera://open?path=/app/settings"};
  Capture cap;
  EXPECT_FALSE(setup_app(app, ctx, links));
  cap.stop();
  EXPECT_EQ(cap.err.rfind("[deck] could not register vessa-deck:// (", 0), 0u) << cap.err;
  EXPECT_EQ(std::count(cap.err.begin(), cap.err.end(), '\n'), 1);
  ASSERT_TRUE(app.open.count("main"));
  EXPECT_EQ(app.open["main"]->log.back(), "navigate https://vessa-rera.example/app/settings");
  fs::remove_all(root);
}

}  // namespace
}  // namespace vr

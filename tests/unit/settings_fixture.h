/*
 * Gives each test an empty settings store, a new folder on disk and hooks that record their calls.
 * A test writes bytes and loads them, or calls the code under test directly, then looks at the
 * file, the recorded snapshots and the launch calls. The store and the hooks are global and the
 * fakes hold a pointer to the fixture, so they must be removed before it is destroyed.
 */
#pragma once
// A settings store over a temporary data folder, with the shortcut and
// launch-at-login hooks replaced by recording fakes; everything is put back
// after each test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/links/autostart.h"
#include "app/settings/settings.h"
#include "fake_platform.h"

namespace vr::testing {

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "vr-settings-XXXXXX";
    // mkdtemp replaces the six X characters in place, so the pattern afterwards holds the real
    // folder name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    app.data = dir;
    settings_store().with([](auto& s) { s.reset(); });
    shortcut_validator() = nullptr;
    shortcut_registrar() = [this](App&) -> std::optional<std::string> {
      // The snapshot is taken during the call, which shows whether the new settings were already
      // in the store by then.
      registered.push_back(settings_snapshot());
      return registration_failure;
    };
    launch_at_login().set = [this](bool on) -> std::optional<std::string> {
      launch_calls.push_back(on);
      // A failing call is still recorded, but the pretended system state keeps its old value.
      if (launch_failure) return launch_failure;
      launch_on = on;
      return std::nullopt;
    };
    launch_at_login().is_enabled = [this]() -> std::optional<bool> { return launch_on; };
  }

  void TearDown() override {
    settings_store().with([](auto& s) { s.reset(); });
    shortcut_validator() = nullptr;
    shortcut_registrar() = nullptr;
    launch_at_login() = LaunchAtLogin{};
    // With an error code the removal does not throw, so a failed cleanup does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string settings_path() const { return dir + "/settings.json"; }

  void write_settings(const std::string& bytes) const { std::ofstream(settings_path(), std::ios::binary) << bytes; }

  // The settings file's bytes, or nullopt when there is none.
  std::optional<std::string> settings_file() const {
    std::ifstream in(settings_path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  void load(const std::string& bytes) {
    write_settings(bytes);
    load_settings(app);
  }

  FakeApp app;
  std::string dir;
  std::vector<Settings> registered;  // the settings each re-registration saw
  std::optional<std::string> registration_failure;
  std::vector<bool> launch_calls;
  std::optional<std::string> launch_failure;
  std::optional<bool> launch_on = false;
};

}  // namespace vr::testing

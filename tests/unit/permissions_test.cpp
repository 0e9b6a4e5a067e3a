#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "commands/names.h"
#include "config/permissions.h"

namespace vr {
namespace {

const CommandPermissions& table() {
  static const CommandPermissions t = CommandPermissions::build("https://vessa-rera.example");
  return t;
}

const std::set<std::string> kLauncherOnly = {"launcher_state"};
const std::set<std::string> kLauncherSet = {
    "launcher_state", "local_create",   "local_forget",    "local_list",          "local_logs",
    "local_open",     "local_present",  "local_reveal",    "local_stop",          "offline_list",
    "offline_present", "offline_remove", "runtime_install_bun", "runtime_status", "settings_get",
    "update_apply",   "update_check",   "update_status"};

TEST(CommandPermissions, AppManifestHasAllowAndDenyForEachCommand) {
  const auto& manifest = table().manifests().at("__app-acl__");
  EXPECT_EQ(manifest.permissions.size(), 56u);
  EXPECT_EQ(manifest.permissions.at("allow-desktop-sign-in").allow, std::vector<std::string>{"desktop_sign_in"});
  EXPECT_EQ(manifest.permissions.at("deny-runtime-install-bun").deny,
            std::vector<std::string>{"runtime_install_bun"});
}

TEST(CommandPermissions, ResolvedGrantOrderFollowsTheTwoSets) {
  // dashboard-access gives L, R; launcher-access adds L again.
  for (std::string_view command : kCommandNames) {
    std::string name(command);
    const auto& grants = table().grants().allowed.at(name);
    std::vector<GrantContext> kinds;
    for (const auto& g : grants) {
      kinds.push_back(g.context);
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << name;
      EXPECT_TRUE(g.webviews.empty()) << name;
      if (g.context == GrantContext::Remote) {
        EXPECT_EQ(g.url_pattern, "https://vessa-rera.example/*");
      }
    }
    std::vector<GrantContext> expected;
    if (name == "launcher_state") {
      expected = {GrantContext::Local};
    } else if (kLauncherSet.count(name)) {
      expected = {GrantContext::Local, GrantContext::Remote, GrantContext::Local};
    } else {
      expected = {GrantContext::Local, GrantContext::Remote};
    }
    EXPECT_EQ(kinds, expected) << name;
  }
  EXPECT_TRUE(table().grants().denied.empty());
}

struct Page {
  const char* window;
  std::optional<std::string> origin;
  bool launcher_state;  // expected for launcher_state
  bool others;          // expected for the other 27
};

TEST(CommandPermissions, WindowAndOriginDecide) {
  const Page pages[] = {
      {"main", "app://localhost", true, true},
      {"main", "https://vessa-rera.example", false, true},
      {"main", "https://VESSA-RERA.example", false, true},
      {"main", "https://vessa-rera.example:443", false, true},
      {"main", "https://vessa-rera.example:8443", false, false},
      {"main", "http://vessa-rera.example", false, false},
      {"main", "https://sub.vessa-rera.example", false, false},
      {"main", "https://vessa-rera.example.evil", false, false},
      {"main", "http://127.0.0.1:8080", false, false},
      {"main", "app://localhost:1", false, false},
      {"main", "app://other", false, false},
      {"main", "null", false, false},
      {"main", std::nullopt, false, false},
      {"rera", "app://localhost", false, false},
      {"rera", "https://vessa-rera.example", false, false},
      {"share", "app://localhost", false, false},
      {"mainx", "app://localhost", false, false},
      {"", "app://localhost", false, false},
  };
  for (const Page& page : pages) {
    for (std::string_view command : kCommandNames) {
      bool expected = command == "launcher_state" ? page.launcher_state : page.others;
      EXPECT_EQ(table().allows(command, page.window, page.window, page.origin), expected)
          << command << " from " << page.window << " " << page.origin.value_or("(no origin)");
    }
  }
}

TEST(CommandPermissions, UnknownAndFrameworkCommandsAreRefused) {
  for (const char* command : {"plugin:dialog|message", "frobnicate", "settings_get ", "Settings_get", ""})
    EXPECT_FALSE(table().allows(command, "main", "main", std::string("app://localhost"))) << command;
  EXPECT_EQ(acl_refusal("launcher_state"), "Command launcher_state not allowed by ACL");
}

TEST(CommandPermissions, DeckHostWithPortIsComparedWithItsPort) {
  auto t = CommandPermissions::build("https://127.0.0.1:47443/");
  EXPECT_TRUE(t.allows("settings_get", "main", "main", std::string("https://127.0.0.1:47443")));
  EXPECT_FALSE(t.allows("settings_get", "main", "main", std::string("https://127.0.0.1")));
  EXPECT_FALSE(t.allows("settings_get", "main", "main", std::string("https://127.0.0.1:47444")));
  EXPECT_FALSE(t.allows("launcher_state", "main", "main", std::string("https://127.0.0.1:47443")));
}

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {{"main", "main", true},   {"main", "mai", false}, {"main", "main2", false}, {"m*", "main", true},
               {"*", "", true},          {"m?in", "main", true}, {"*n", "main", true},     {"*x*", "main", false},
               {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false}};
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace vr

// The command lines of a deck folder's tools: their PATH, the install and
// scaffold commands, and the dev server over fixture deck folders.
#include "local/tool_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local/tools.h"
#include "support/temp_dir.h"

namespace vr {
namespace {

using testing::TempDir;
using Strings = std::vector<std::string>;

// The tail of each expected PATH. A folder that already came earlier is missing from it, which is
// why some cases spell the tail out instead of using this.
const std::string kSystem = "/usr/bin:/bin:/usr/sbin:/sbin";

// The order is the tool's own folders, then the app's PATH, then the system folders, and the first
// place of a folder wins. Folders are compared without regard to doubled or trailing slashes but
// kept as first written: "/opt/bun/" stays and "/opt//bun" is dropped, and "/usr/bin/" from the
// app's PATH takes the place of the system's "/usr/bin".
TEST(ToolPath, Table) {
  struct Case {
    std::string name;
    Strings dirs;
    std::optional<std::string> app_path;
    std::string expected;
  };
  const Case cases[] = {
      {"each folder once, at its first place",
       {"/home/u/.bun/bin", "/usr/bin"},
       "/usr/local/bin:/usr/bin",
       "/home/u/.bun/bin:/usr/bin:/usr/local/bin:/bin:/usr/sbin:/sbin"},
      {"no PATH of ours", {"/opt/bun"}, std::nullopt, "/opt/bun:" + kSystem},
      {"empty PATH of ours", {}, "", kSystem},
      // An empty or relative piece would search the tool's working folder.
      {"empty pieces left out", {"/opt/bun"}, "::/a::", "/opt/bun:/a:" + kSystem},
      {"relative pieces left out", {"rel/bin"}, "bin:./x:../y:/a", "/a:" + kSystem},
      {"a folder with a colon is left out alone", {"/opt/we:ird", "/opt/bun"}, "/a", "/opt/bun:/a:" + kSystem},
      {"the same folder written twice",
       {"/opt/bun/", "/opt//bun"},
       "/usr/bin/:/bin",
       "/opt/bun/:/usr/bin/:/bin:/usr/sbin:/sbin"},
      {"ill-formed UTF-8 replaced", {"/opt/b\xffn"}, std::nullopt, "/opt/b\xEF\xBF\xBDn:" + kSystem},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_path(c.dirs, c.app_path), c.expected) << c.name;
}

// The commands take the process's own PATH into account, so each test runs under a fixed one;
// otherwise the expected paths would depend on the machine.
class ToolCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = getenv("PATH");
    // Copied into a string because the pointer from getenv may no longer hold the old value once
    // setenv has run.
    saved_path = path ? std::optional<std::string>(path) : std::nullopt;
    setenv("PATH", "/usr/local/bin:/usr/bin", 1);
  }
  void TearDown() override {
    // An unset PATH is not the same as an empty one, so it is unset again rather than set to "".
    if (saved_path) {
      setenv("PATH", saved_path->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  std::optional<std::string> saved_path;
  // Two folders, the second also in the PATH that SetUp sets: it must move to the front and not
  // appear twice.
  const RuntimeChoice bun{
      "/home/u/.bun/bin/bun", {"/home/u/.bun/bin", "/usr/bin"}, std::nullopt, RuntimeKind::Bun, false};
  const RuntimeChoice node = node_record("/opt/node/bin/node", "/opt/node/bin/npm");
};

TEST_F(ToolCommands, InstallAndScaffold) {
  struct Case {
    ToolCommand command;
    std::string program;
    Strings args;
    std::string path;
    std::string described;
  };
  // Worked out by hand rather than with tool_path. For bun, its two folders come first, then
  // "/usr/local/bin" from the PATH of SetUp, whose "/usr/bin" is a repeat, then what is left of
  // the system folders.
  const std::string bun_path = "/home/u/.bun/bin:/usr/bin:/usr/local/bin:/bin:/usr/sbin:/sbin";
  const std::string node_path = "/opt/node/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  // The npx path is expected beside npm, although the record was made from the paths of node and
  // npm alone.
  const Case cases[] = {
      {install_command(bun), "/home/u/.bun/bin/bun", {"install"}, bun_path, "bun install"},
      {install_command(node),
       "/opt/node/bin/npm",
       {"install", "--no-audit", "--no-fund"},
       node_path,
       "npm install --no-audit --no-fund"},
      {scaffold_command(bun, "my-talk"),
       "/home/u/.bun/bin/bun",
       {"x", "@vessa/create-deck@latest", "my-talk"},
       bun_path,
       "bun x @vessa/create-deck@latest my-talk"},
      {scaffold_command(node, "my-talk"),
       "/opt/node/bin/npx",
       {"--yes", "@vessa/create-deck@latest", "my-talk"},
       node_path,
       "npx --yes @vessa/create-deck@latest my-talk"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.command.program, c.program);
    EXPECT_EQ(c.command.args, c.args) << c.program;
    EXPECT_EQ(c.command.path, c.path) << c.program;
    // A port belongs to the dev server's command; these commands listen on nothing.
    EXPECT_FALSE(c.command.port.has_value()) << c.program;
    EXPECT_EQ(describe_command(c.command), c.described);
  }
}

// The file name is followed by a blank even when there are no arguments, hence "bun ". A trailing
// slash doesn't hide the name, while "/" and "/opt/.." have none and leave just the blank.
TEST(DescribeCommand, FileNameThenArguments) {
  struct Case {
    std::string program;
    Strings args;
    std::string expected;
  };
  const Case cases[] = {
      {"/usr/bin/npm", {"install", "--no-audit", "--no-fund"}, "npm install --no-audit --no-fund"},
      {"/usr/bin/bun", {}, "bun "},
      {"/opt/bun/", {"x"}, "bun x"},
      {"/", {"a"}, " a"},
      {"/opt/..", {}, " "},
      {"/opt/b\xffn", {"run"}, "b\xEF\xBF\xBDn run"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_command(ToolCommand{c.program, c.args, "", std::nullopt}), c.expected);
}

// A deck folder laid out for one case.
struct DeckLayout {
  // Written to disk as it stands, so it may be broken JSON; without a value no manifest is
  // written.
  std::optional<std::string> engine_manifest;  // node_modules/@vessa/rera/package.json
  Strings engine_files;                        // inside the package
  std::optional<std::string> deck_manifest;    // package.json
  // The link's name inside the package; it leads to outside.js in the root of the temporary
  // folder.
  std::optional<std::string> outside_link;     // a link in the package to a file outside it
};

// The engine's own entry is preferred, then the deck's dev script, then a message that there is
// nothing to run. An entry that is missing, leaves the package or can't be read from the manifest
// is no error: it leads on to the script.
TEST_F(ToolCommands, DevServerTable) {
  enum class Form { Engine, Script, None };
  struct Case {
    std::string name;
    DeckLayout deck;
    Form form;
    std::string entry;  // inside the package, for Form::Engine
  };
  // Also given to the cases whose bin must be turned down, so that the fallback shows as
  // Form::Script and differs from a deck with nothing to run.
  const std::string dev_script = R"({"scripts":{"dev":"vite"}})";
  const Case cases[] = {
      {"bin as a string",
       {R"({"bin":"bin/cli.js"})", {"bin/cli.js"}, std::nullopt, std::nullopt},
       Form::Engine,
       "bin/cli.js"},
      {"bin as an object",
       {R"({"bin":{"other":"o.js","vessa-deck":"./dist/cli.mjs"}})",
        {"dist/cli.mjs", "o.js"},
        dev_script,
        std::nullopt},
       Form::Engine,
       "dist/cli.mjs"},
      {"bin naming other commands",
       {R"({"bin":{"other":"o.js"}})", {"o.js"}, dev_script, std::nullopt},
       Form::Script,
       ""},
      {"bin naming a missing file", {R"({"bin":"bin/cli.js"})", {}, dev_script, std::nullopt}, Form::Script, ""},
      {"bin leaving the package with ..",
       {R"({"bin":"../../../package.json"})", {}, dev_script, std::nullopt},
       Form::Script,
       ""},
      {"bin through a link to a file outside", {R"({"bin":"cli.js"})", {}, dev_script, "cli.js"}, Form::Script, ""},
      {"bin of another type", {R"({"bin":["cli.js"]})", {"cli.js"}, dev_script, std::nullopt}, Form::Script, ""},
      {"an engine manifest that is no JSON", {"{bin:", {"cli.js"}, dev_script, std::nullopt}, Form::Script, ""},
      {"the engine not installed", {std::nullopt, {}, dev_script, std::nullopt}, Form::Script, ""},
      {"a dev script of null still counts",
       {std::nullopt, {}, R"({"scripts":{"dev":null}})", std::nullopt},
       Form::Script,
       ""},
      {"scripts as an array", {std::nullopt, {}, R"({"scripts":["dev"]})", std::nullopt}, Form::None, ""},
      {"no dev script", {std::nullopt, {}, R"({"scripts":{"build":"vite build"}})", std::nullopt}, Form::None, ""},
      {"no package.json", {std::nullopt, {}, std::nullopt, std::nullopt}, Form::None, ""},
      {"a package.json that is no JSON", {std::nullopt, {}, "{\"scripts\":", std::nullopt}, Form::None, ""},
  };
  // The runtime changes how a command is written but not which form is chosen, so the same table
  // serves both.
  for (const RuntimeChoice* choice : {&bun, &node}) {
    const bool is_node = choice->kind == RuntimeKind::Node;
    for (const Case& c : cases) {
      // A new folder for each case, so that no file of an earlier case can satisfy a later one.
      TempDir root("vr-dev");
      const std::string deck = root.dir("deck");
      const std::string package = deck + "/node_modules/@vessa/rera";
      // The link's target exists, so that case is turned down for where the link leads and not for
      // a dangling link.
      root.file("outside.js", "x");
      if (c.deck.engine_manifest) root.file("deck/node_modules/@vessa/rera/package.json", *c.deck.engine_manifest);
      for (const auto& f : c.deck.engine_files) root.file("deck/node_modules/@vessa/rera/" + f, "x");
      if (c.deck.outside_link) root.link("deck/node_modules/@vessa/rera/" + *c.deck.outside_link, root / "outside.js");
      if (c.deck.deck_manifest) root.file("deck/package.json", *c.deck.deck_manifest);

      auto made = dev_command(*choice, deck, 5173);
      const std::string label = c.name + (is_node ? " (node)" : " (bun)");
      if (c.form == Form::None) {
        ASSERT_TRUE(std::holds_alternative<std::string>(made)) << label;
        EXPECT_EQ(std::get<std::string>(made), "This deck has no dev script to run.") << label;
        continue;
      }
      // Stops the test on the wrong alternative, since std::get would throw below; the message's
      // own std::get is evaluated just when the check fails.
      ASSERT_TRUE(std::holds_alternative<ToolCommand>(made)) << label << ": " << std::get<std::string>(made);
      const ToolCommand& tool = std::get<ToolCommand>(made);
      EXPECT_EQ(tool.port, 5173) << label;
      EXPECT_EQ(tool.path, tool_path(choice->dirs, "/usr/local/bin:/usr/bin")) << label;
      if (c.form == Form::Engine) {
        // The command carries the resolved path, so "./dist/cli.mjs" is expected without its dot.
        // canonical throws when the file is missing, so the case must list its entry in
        // engine_files.
        const std::string canonical = std::filesystem::canonical(package + "/" + c.entry).string();
        EXPECT_EQ(tool.program, choice->program) << label;
        EXPECT_EQ(tool.args, (Strings{canonical, "dev", "--port", "5173", "--host", "127.0.0.1", "--strictPort"}))
            << label;
      } else if (is_node) {
        EXPECT_EQ(tool.program, "/opt/node/bin/npm") << label;
        // npm keeps flags for itself unless they follow "--"; bun passes them to the script
        // without it.
        EXPECT_EQ(tool.args, (Strings{"run", "dev", "--", "--port", "5173", "--host", "127.0.0.1", "--strictPort"}))
            << label;
      } else {
        EXPECT_EQ(tool.program, choice->program) << label;
        EXPECT_EQ(tool.args, (Strings{"run", "dev", "--port", "5173", "--host", "127.0.0.1", "--strictPort"})) << label;
      }
    }
  }
}

TEST_F(ToolCommands, TheEngineReachedThroughALinkedPackageAndAnAbsoluteBin) {
  TempDir root("vr-dev-link");
  // The package folder is a link (as package managers with a store make
  // it); the entry is named with an absolute path inside the package.
  root.file("store/rera/dist/cli.js", "x");
  // The real file in the store, which is what the command must name although the manifest names it
  // through the link.
  const std::string real_entry = std::filesystem::canonical(root / "store/rera/dist/cli.js").string();
  root.file("store/rera/package.json",
            R"({"bin":{"vessa-deck":")" + (root / "deck/node_modules/@vessa/rera/dist/cli.js") + "\"}}");
  // Just the parent is made a real folder: the package's own name has to stay free for the link.
  root.dir("deck/node_modules/@vessa");
  root.link("deck/node_modules/@vessa/rera", root / "store/rera");
  auto made = dev_command(bun, root / "deck", 80);
  ASSERT_TRUE(std::holds_alternative<ToolCommand>(made)) << std::get<std::string>(made);
  // Both the package folder and the entry must be resolved before they are compared. The entry's
  // real path lies in the store, so against the unresolved deck path it would seem to be outside
  // the package.
  EXPECT_EQ(std::get<ToolCommand>(made).args,
            (Strings{real_entry, "dev", "--port", "80", "--host", "127.0.0.1", "--strictPort"}));
}

}  // namespace
}  // namespace vr

/*
 * Runs the settings module against a real folder through SettingsFixture: a test puts a text on
 * disk, loads it, applies a Patch with settings_set, then compares the held settings, the file and
 * the fixture's records of launch and registration calls. Together the cases fix the order inside
 * settings_set: shortcut texts are checked first, then launch at login is switched, then the
 * change is stored and saved, then shortcuts are registered, and the view is the answer. An error
 * before the store leaves everything as it was, while one after it doesn't undo the change. The
 * settings store is shared state that outlives a call, so load_settings has to fill it before a
 * change can be kept. The last tests take read_patch and allowed_model_ports on their own, with no
 * file involved.
 */
#include "app/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/links/autostart.h"
#include "app/state.h"
#include "local_ai/ports.h"
#include "settings_fixture.h"

namespace vr {
namespace {

using nlohmann::json;
using testing::SettingsFixture;

// Differs from the defaults in one flag, so a comparison with it tells a file that was read from
// one that was refused.
Settings with_enabled() {
  Settings s;
  s.shortcutsEnabled = true;
  return s;
}

// --- reading the file -----------------------------------------------------------

using SettingsFile = SettingsFixture;

// One bad member refuses the whole file, even when the rest is valid. The numeric rows sit just
// past a limit: 18446744073709551616 is one more than a uint64_t holds and 65536 one more than a
// uint16_t. For "at", 1.0 and 1e3 are refused although they are whole numbers, because the form
// has to be an integer. A repeated key is refused at the top level even when the key is unknown,
// and so is 1e400 under an unknown key.
TEST_F(SettingsFile, MalformedFilesGiveEveryDefault) {
  // Each file would turn something on if it were read, so defaults show that
  // it was refused as a whole.
  const char* cases[] = {
      "",
      " \n\t\r ",
      "\xEF\xBB\xBF{\"shortcutsEnabled\":true}",
      "x{\"shortcutsEnabled\":true}",
      "{\"shortcutsEnabled\":true} x",
      "{\"shortcutsEnabled\":true}{}",
      "{\"shortcutsEnabled\":true}\n\f",
      "{\"shortcutsEnabled\":true} // note",
      "/* note */ {\"shortcutsEnabled\":true}",
      "{\"shortcutsEnabled\":true,}",
      "{\"shortcutsEnabled\":true",
      "{\"shortcutsEnabled\":true,\"shortcutsEnabled\":true}",
      "{\"shortcutsEnabled\":true,\"other\":1,\"other\":2}",
      "{\"shortcutsEnabled\":true,\"shortcuts\":{\"next\":\"A\",\"next\":\"B\"}}",
      "{\"shortcutsEnabled\":true,\"recent\":[{\"url\":\"u\",\"title\":\"t\",\"at\":1,\"at\":2}]}",
      "[true,{},[],[],null]",
      "[true,{},[],[5000],[]]",
      "\"settings\"",
      "1",
      "null",
      "true",
      "{\"shortcutsEnabled\":\"true\"}",
      "{\"shortcutsEnabled\":1}",
      "{\"shortcutsEnabled\":null}",
      "{\"shortcutsEnabled\":true,\"shortcuts\":null}",
      "{\"shortcutsEnabled\":true,\"shortcuts\":\"Ctrl+Alt+N\"}",
      "{\"shortcutsEnabled\":true,\"shortcuts\":[\"A\",\"B\",\"C\",\"D\"]}",
      "{\"shortcutsEnabled\":true,\"shortcuts\":{\"next\":5}}",
      "{\"shortcutsEnabled\":true,\"shortcuts\":{\"prev\":null}}",
      "{\"shortcutsEnabled\":true,\"shortcuts\":[\"A\",null]}",
      "{\"shortcutsEnabled\":true,\"recent\":null}",
      "{\"shortcutsEnabled\":true,\"recent\":{}}",
      "{\"shortcutsEnabled\":true,\"recent\":[null]}",
      "{\"shortcutsEnabled\":true,\"recent\":[{\"url\":\"u\",\"at\":1}]}",
      "{\"shortcutsEnabled\":true,\"recent\":[{\"url\":\"u\",\"title\":null,\"at\":1}]}",
      "{\"shortcutsEnabled\":true,\"recent\":[{\"url\":5,\"title\":\"t\",\"at\":1}]}",
      "{\"shortcutsEnabled\":true,\"recent\":[{\"url\":\"u\",\"title\":\"t\",\"at\":-1}]}",
      "{\"shortcutsEnabled\":true,\"recent\":[{\"url\":\"u\",\"title\":\"t\",\"at\":1.5}]}",
      "{\"shortcutsEnabled\":true,\"recent\":[{\"url\":\"u\",\"title\":\"t\",\"at\":1.0}]}",
      "{\"shortcutsEnabled\":true,\"recent\":[{\"url\":\"u\",\"title\":\"t\",\"at\":1e3}]}",
      "{\"shortcutsEnabled\":true,\"recent\":[{\"url\":\"u\",\"title\":\"t\",\"at\":18446744073709551616}]}",
      "{\"shortcutsEnabled\":true,\"recent\":[{\"url\":\"u\",\"title\":\"t\",\"at\":\"1\"}]}",
      "{\"shortcutsEnabled\":true,\"recent\":[[\"u\",\"t\"]]}",
      "{\"shortcutsEnabled\":true,\"recent\":[[\"u\",\"t\",1,2]]}",
      "{\"shortcutsEnabled\":true,\"localAiPorts\":[70000]}",
      "{\"shortcutsEnabled\":true,\"localAiPorts\":[65536]}",
      "{\"shortcutsEnabled\":true,\"localAiPorts\":[-1]}",
      "{\"shortcutsEnabled\":true,\"localAiPorts\":[5000.5]}",
      "{\"shortcutsEnabled\":true,\"localAiPorts\":[\"5000\"]}",
      "{\"shortcutsEnabled\":true,\"localAiPorts\":[null]}",
      "{\"shortcutsEnabled\":true,\"localAiPorts\":null}",
      "{\"shortcutsEnabled\":true,\"localAiPorts\":5000}",
      "{\"shortcutsEnabled\":true,\"shortcuts\":{\"next\":\"\xFF\"}}",
      "{\"shortcutsEnabled\":true,\"shortcuts\":{\"next\":\"\\uD800\"}}",
      "{\"shortcutsEnabled\":true,\"other\":1e400}",
  };
  // The cases share one store, so each load also has to replace whatever the one before it left
  // there.
  for (const char* text : cases) {
    load(text);
    EXPECT_EQ(settings_snapshot(), Settings{}) << text;
    // Loading never rewrites the file.
    EXPECT_EQ(settings_file(), text) << text;
  }
}

// Covers what loading tolerates: missing members, unknown keys, and arrays in place of objects.
// Values are kept exactly as given, because cleaning and limits belong to later steps.
TEST_F(SettingsFile, GivenValuesAreUsedAndTheRestTakeTheirDefaults) {
  Settings next_only;
  next_only.shortcuts.next = "Ctrl+Shift+N";
  // A short array fills the shortcuts from the front, so "blackout" keeps its default here. The
  // spaces around "a" stay, since loading neither trims nor checks a shortcut text.
  Settings two_of_array;
  two_of_array.shortcuts.next = " a ";
  two_of_array.shortcuts.prev = "B";
  // In the array form the position decides the member: shortcutsEnabled, shortcuts, recent,
  // localAiPorts. Trailing members may be left out, as "[true]" and "[]" show below, but a fifth
  // element refuses the file.
  Settings array_form = with_enabled();
  array_form.shortcuts.next = "X";
  array_form.recent = {{"https://decks.vessa-rera.example/talk/", "Talk", 5}};
  array_form.localAiPorts = {5000};
  // The timestamp is the largest uint64_t, which would lose digits if it passed through a double.
  // The two recent entries are written once as an object with shuffled keys and once as a
  // three-element array, and both forms may stand in one list.
  Settings full;
  full.recent = {{"u1", "T\u00e9", 18446744073709551615ull}, {"u2", "", 0}};
  full.localAiPorts = {0, 0, 11434, 65535};  // taken as they stand
  // Twelve recent entries and ten ports come back complete, so loading applies no length limit.
  // The limit of eight ports is applied by settings_set and by the view.
  Settings long_lists;
  for (int i = 0; i < 12; ++i) long_lists.recent.push_back({"u" + std::to_string(i), "", uint64_t(i)});
  for (uint16_t p = 1; p <= 10; ++p) long_lists.localAiPorts.push_back(p);
  // Built from the same counters as long_lists, so the text and the expected value have to be
  // changed together.
  std::string long_text = "{\"recent\":[";
  for (int i = 0; i < 12; ++i)
    long_text += (i ? "," : "") + json{{"url", "u" + std::to_string(i)}, {"title", ""}, {"at", i}}.dump();
  long_text += "],\"localAiPorts\":[1,2,3,4,5,6,7,8,9,10]}";

  // In the row with "skipped", the repeated "a" is accepted because it lies inside the value of an
  // unknown key, whose content isn't checked for repeats. The same repeat among the top-level keys
  // would refuse the file.
  struct Case {
    std::string text;
    Settings expected;
  } cases[] = {
      {"{}", Settings{}},
      {"[]", Settings{}},
      {"{\"shortcutsEnabled\":true}", with_enabled()},
      {"[true]", with_enabled()},
      {" \t\r\n{\"shortcutsEnabled\" : true}\n\n", with_enabled()},
      {"{\"shortcuts\":{\"next\":\"Ctrl+Shift+N\"}}", next_only},
      {"{\"shortcuts\":[\" a \",\"B\"]}", two_of_array},
      {"[true,[\"X\"],[[\"https://decks.vessa-rera.example/talk/\",\"Talk\",5]],[5000]]", array_form},
      {"{\"recent\":[{\"at\":18446744073709551615,\"title\":\"T\\u00e9\",\"url\":\"u1\",\"x\":[1]},"
       "[\"u2\",\"\",0]],\"localAiPorts\":[0,0,11434,65535]}",
       full},
      {"{\"shortcutsEnabled\":true,\"skipped\":{\"a\":1,\"a\":2},\"x\":null}", with_enabled()},
      {long_text, long_lists},
  };
  for (const Case& c : cases) {
    load(c.text);
    EXPECT_EQ(settings_snapshot(), c.expected) << c.text;
  }
}

TEST_F(SettingsFile, MissingFileGivesDefaultsAndLoadingWritesNothing) {
  Settings before = with_enabled();
  // The store starts with another path and a flag that is on, so a load that left either of them
  // in place would fail the checks below.
  settings_store().with([&](auto& s) { s = StoredSettings{"/elsewhere/settings.json", before}; });
  load_settings(app);  // replaces what was held
  EXPECT_EQ(settings_snapshot(), Settings{});
  EXPECT_EQ(settings_store().copy()->path, settings_path());
  // A missing file gives an empty result, which differs from the empty string that an existing
  // file of zero bytes gives.
  EXPECT_FALSE(settings_file());
  // The first change creates it.
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(settings_set(app, Patch{})));
  EXPECT_EQ(settings_file(), settings_file_text(Settings{}));
}

// Loading ignores "theme" and "z" without remembering them, and a save writes from the held
// settings instead of editing the old text, so they are lost at that point.
TEST_F(SettingsFile, UnknownKeysDisappearAtTheNextSave) {
  load("{\"theme\":\"dark\",\"shortcutsEnabled\":true,\"localAiPorts\":[5000],\"z\":{}}");
  Patch patch;
  patch.shortcutsEnabled = false;
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(settings_set(app, patch)));
  // The patch turns the flag back to its default, which leaves the ports as the one difference
  // from Settings{}.
  Settings expected;
  expected.localAiPorts = {5000};
  EXPECT_EQ(settings_file(), settings_file_text(expected));
  EXPECT_EQ(settings_file()->find("theme"), std::string::npos);
}

TEST_F(SettingsFile, AFileThatDidNotReadIsKeptAsideByTheFirstSave) {
  // Would turn the shortcuts on if it were read: over the size limit.
  std::string huge = "{\"shortcutsEnabled\":true}" + std::string(17 * 1024 * 1024, ' ');
  // "kept" predicts two things: that the text is refused, so the flag stays off, and that its
  // bytes move to the .unreadable file at the first save. The padding of the huge text is plain
  // JSON whitespace, so its size is the reason for the refusal.
  struct Case {
    std::string text;
    bool kept;
  } cases[] = {
      {"{\"shortcutsEnabled\":tru", true},
      {"", true},
      {huge, true},
      {"{\"shortcutsEnabled\":true}", false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(settings_path() + ".unreadable");
    // An older kept file is put there in every round. A refused text has to replace it, and a
    // readable one has to leave it alone.
    std::ofstream(settings_path() + ".unreadable") << "an older one";
    load(c.text);
    EXPECT_EQ(settings_snapshot().shortcutsEnabled, !c.kept) << c.text.substr(0, 40);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(settings_set(app, Patch{})));
    // The second save must neither log again nor move anything: settings.json is now the good file
    // written by the first save, and keeping it aside would overwrite the user's original bytes.
    ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(settings_set(app, Patch{})));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              c.kept ? "[deck] settings.json couldn't be read; kept it as settings.json.unreadable\n" : "")
        << c.text.substr(0, 40);
    std::ifstream kept(settings_path() + ".unreadable", std::ios::binary);
    std::string kept_bytes((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    // Compares inside EXPECT_TRUE, and cuts the message to 40 characters, so that a failure
    // doesn't print 17 MiB of spaces.
    EXPECT_TRUE(kept_bytes == (c.kept ? c.text : "an older one")) << c.text.substr(0, 40);
    EXPECT_EQ(settings_file(), settings_file_text(settings_snapshot()));
  }
}

// Anything that isn't a regular file has no bytes worth keeping, so a save after it makes no
// .unreadable copy and logs nothing.
TEST_F(SettingsFile, AFifoOrAFolderReadsAsDefaultsAndIsNotKeptAside) {
  ASSERT_EQ(::mkfifo(settings_path().c_str(), 0600), 0);  // nobody writes: reading it would wait for ever
  load_settings(app);
  EXPECT_EQ(settings_snapshot(), Settings{});
  ::testing::internal::CaptureStderr();
  // The save works because the new file is renamed over the path, which replaces the FIFO itself.
  // Opening the path for writing would wait for a reader instead.
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(settings_set(app, Patch{})));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(settings_path() + ".unreadable"));
  EXPECT_EQ(settings_file(), settings_file_text(Settings{}));  // the save replaced the FIFO

  std::filesystem::remove(settings_path());
  // Just the load is checked for a folder, with no save after it.
  std::filesystem::create_directory(settings_path());
  load_settings(app);
  EXPECT_EQ(settings_snapshot(), Settings{});
  EXPECT_FALSE(std::filesystem::exists(settings_path() + ".unreadable"));
}

// A save writes settings.json.tmp and renames it, so a process killed in between leaves a partial
// temporary beside an intact settings.json. Loading has to take the intact file and clear the
// other.
TEST_F(SettingsFile, ATemporaryLeftByAKilledSaveIsRemovedAtStart) {
  // The file is written without loading it, because the leftover has to be in place before
  // load_settings runs.
  write_settings("{\"localAiPorts\":[5000]}");
  std::ofstream(settings_path() + ".tmp") << "{\"shortcutsEnabled\":tr";  // cut short before its rename
  load_settings(app);
  EXPECT_FALSE(std::filesystem::exists(settings_path() + ".tmp"));
  EXPECT_EQ(settings_snapshot().localAiPorts, std::vector<uint16_t>{5000});
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(settings_set(app, Patch{})));
  EXPECT_EQ(settings_file(), settings_file_text(settings_snapshot()));
}

// --- writing the file -----------------------------------------------------------

TEST_F(SettingsFile, SavedFileIsByteForByteTheWrittenForm) {
  Settings s;
  s.shortcutsEnabled = true;
  s.shortcuts = {"Ctrl+Alt+\u00e9", "a \"quoted\" \\ back/slash", "tab\there\x01\x7f"};
  s.recent = {{"https://decks.vessa-rera.example/@ann/talk/", "Caf\u00e9 \u2014 \u201cdeck\u201d\n", 1700000000123},
              {"https://vessa-rera.example/intro/", "", 18446744073709551615ull}};
  s.localAiPorts = {5000, 0, 65535};
  // Fixes the whole layout: the order of the keys, two spaces per level, a space after each colon,
  // list elements on their own lines, and no newline after the last brace. A change of JSON
  // library or of its dump options would show up here.
  const std::string expected =
      "{\n"
      "  \"shortcutsEnabled\": true,\n"
      "  \"shortcuts\": {\n"
      "    \"next\": \"Ctrl+Alt+\u00e9\",\n"
      "    \"prev\": \"a \\\"quoted\\\" \\\\ back/slash\",\n"
      "    \"blackout\": \"tab\\there\\u0001\x7f\"\n"
      "  },\n"
      "  \"recent\": [\n"
      "    {\n"
      "      \"url\": \"https://decks.vessa-rera.example/@ann/talk/\",\n"
      "      \"title\": \"Caf\u00e9 \u2014 \u201cdeck\u201d\\n\",\n"
      "      \"at\": 1700000000123\n"
      "    },\n"
      "    {\n"
      "      \"url\": \"https://vessa-rera.example/intro/\",\n"
      "      \"title\": \"\",\n"
      "      \"at\": 18446744073709551615\n"
      "    }\n"
      "  ],\n"
      "  \"localAiPorts\": [\n"
      "    5000,\n"
      "    0,\n"
      "    65535\n"
      "  ]\n"
      "}";
  StoredSettings stored{settings_path(), s};
  // An empty result means that the save worked; otherwise it holds the reason.
  ASSERT_EQ(save_settings(stored), std::nullopt);
  EXPECT_EQ(settings_file(), expected);
  // The temporary has to be gone after a save that worked, since it was renamed into place and not
  // copied.
  EXPECT_FALSE(std::filesystem::exists(settings_path() + ".tmp"));
  // What is written reads back as the same settings.
  load_settings(app);
  EXPECT_EQ(settings_snapshot(), s);

  // Empty lists are written as [] on one line, unlike filled ones.
  const std::string defaults =
      "{\n"
      "  \"shortcutsEnabled\": false,\n"
      "  \"shortcuts\": {\n"
      "    \"next\": \"Ctrl+Alt+Right\",\n"
      "    \"prev\": \"Ctrl+Alt+Left\",\n"
      "    \"blackout\": \"Ctrl+Alt+B\"\n"
      "  },\n"
      "  \"recent\": [],\n"
      "  \"localAiPorts\": []\n"
      "}";
  // The defaults give a shorter text than the one already on disk, so a save that wrote over the
  // old bytes without replacing the file would leave a tail behind.
  stored = StoredSettings{settings_path(), Settings{}};
  ASSERT_EQ(save_settings(stored), std::nullopt);
  EXPECT_EQ(settings_file(), defaults);
}

TEST_F(SettingsFile, FailedSaveIsLoggedAndTheChangeStaysInMemory) {
  load("{\"localAiPorts\":[5000]}");
  // A folder at the temporary's path makes opening it for writing fail with EISDIR, error 21 on
  // Linux. Unlike removed permissions, this also works when the tests run as root. It is made
  // after the load, because loading removes a leftover temporary.
  ASSERT_EQ(::mkdir((settings_path() + ".tmp").c_str(), 0700), 0);
  Patch patch;
  patch.shortcutsEnabled = true;
  ::testing::internal::CaptureStderr();
  auto answer = settings_set(app, patch);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[deck] could not save settings: Is a directory (os error 21)\n");
  // A failed save isn't an error for the caller: the answer is the view with the new value, and
  // the shortcuts are still registered from it.
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(answer));
  EXPECT_EQ(std::get<nlohmann::ordered_json>(answer)["shortcutsEnabled"], true);
  EXPECT_TRUE(settings_snapshot().shortcutsEnabled);
  EXPECT_EQ(settings_file(), "{\"localAiPorts\":[5000]}");  // untouched
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_TRUE(registered[0].shortcutsEnabled);
}

// --- the view ---------------------------------------------------------------------

TEST_F(SettingsFile, ViewHasItsKeysInOrderAndAsksTheFacility) {
  // The ports are chosen to show how the view cuts its list. It takes the first eight, 0, 5000,
  // 8080, 5000, 1, 2, 3 and 4, then drops 0, the built-in 8080 and the second 5000. That leaves
  // 5000, 1, 2, 3, 4 after the three built-in ports, and 5, 6 and 7 aren't reached.
  load("{\"shortcutsEnabled\":true,\"recent\":[[\"u\",\"t\",1]],\"localAiPorts\":[0,5000,8080,5000,1,2,3,4,5,6,7]}");
  const std::string version = json(version_string()).dump();
  launch_on = true;
  // Comparing the dumped text, not the JSON value, is what checks the order of the keys. It also
  // shows that the recent entries aren't part of the view.
  EXPECT_EQ(settings_view(app).dump(),
            "{\"shortcutsEnabled\":true,\"shortcuts\":{\"next\":\"Ctrl+Alt+Right\",\"prev\":\"Ctrl+Alt+Left\","
            "\"blackout\":\"Ctrl+Alt+B\"},\"launchAtLogin\":true,\"localAiPorts\":[11434,1234,8080,5000,1,2,3,4],"
            "\"version\":" +
                version + ",\"platform\":\"linux\"}");
  // A facility that cannot tell, or none at all, reads as off.
  launch_on = std::nullopt;
  EXPECT_EQ(settings_view(app)["launchAtLogin"], false);
  launch_at_login() = LaunchAtLogin{};
  // This would read true if the view took the state from the settings: launch at login isn't
  // stored there but asked of the facility at every view.
  EXPECT_EQ(settings_view(app)["launchAtLogin"], false);
  // Before the settings are loaded: the defaults.
  settings_store().with([](auto& s) { s.reset(); });
  EXPECT_EQ(settings_view(app)["localAiPorts"], json::array({11434, 1234, 8080}));
  EXPECT_EQ(settings_view(app)["shortcutsEnabled"], false);
}

// --- settings_set ---------------------------------------------------------------

using SettingsSet = SettingsFixture;

TEST_F(SettingsSet, PortsAreCleanedInOrderAndTheViewListsTheBuiltInOnesFirst) {
  std::vector<uint16_t> ten;
  for (uint16_t p = 5001; p <= 5010; ++p) ten.push_back(p);
  // Zero, the built-in ports and repeats are dropped first, and the first eight of what is left
  // are stored. In the longest row the kept ports are 1 to 8, and 9 is left out as the ninth.
  struct Case {
    std::vector<uint16_t> given;
    std::vector<uint16_t> stored;
  } cases[] = {
      {{0, 11434, 5000, 5000, 6000}, {5000, 6000}},
      {{0, 8080, 3000, 3000, 11434, 5000}, {3000, 5000}},
      {{11434, 1234, 8080, 3000, 5000}, {3000, 5000}},  // the list the view showed, sent back
      {ten, {5001, 5002, 5003, 5004, 5005, 5006, 5007, 5008}},
      // Dropped ports do not count towards the eight.
      {{1, 1, 0, 2, 11434, 3, 4, 1234, 5, 6, 7, 8080, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // Starts from a port that no row contains, so the given list has to replace the stored one
    // instead of being added to it. The empty row shows that an empty list clears the ports,
    // unlike a patch without the member.
    load("{\"localAiPorts\":[9999]}");
    Patch patch;
    patch.localAiPorts = c.given;
    auto answer = settings_set(app, patch);
    ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(answer));
    EXPECT_EQ(settings_snapshot().localAiPorts, c.stored);
    // The stored list is already clean and holds at most eight ports, so the view's own cut
    // removes nothing more and the answer is simply the built-in ports followed by the stored
    // ones.
    std::vector<uint16_t> shown = {11434, 1234, 8080};
    shown.insert(shown.end(), c.stored.begin(), c.stored.end());
    EXPECT_EQ(std::get<nlohmann::ordered_json>(answer)["localAiPorts"].get<std::vector<uint16_t>>(), shown);
    Settings saved;
    saved.localAiPorts = c.stored;
    EXPECT_EQ(settings_file(), settings_file_text(saved));
  }
}

TEST_F(SettingsSet, AppliesMembersAndShortcutsReplaceAllThree) {
  load(
      "{\"shortcutsEnabled\":true,\"shortcuts\":[\"A\",\"B\",\"C\"],\"recent\":[[\"u\",\"t\",7]],"
      "\"localAiPorts\":[5000]}");
  Patch patch;
  // Shortcuts{} starts from the defaults and replaces the stored three as one value, so the loaded
  // "A" and "B" are lost although the patch names just the blackout key.
  patch.shortcuts = Shortcuts{};
  patch.shortcuts->blackout = "Ctrl+Alt+K";  // next and prev go back to their defaults
  auto answer = settings_set(app, patch);
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(answer));
  Settings expected = with_enabled();
  expected.shortcuts.blackout = "Ctrl+Alt+K";
  expected.recent = {{"u", "t", 7}};
  expected.localAiPorts = {5000};
  EXPECT_EQ(settings_snapshot(), expected);
  EXPECT_EQ(settings_file(), settings_file_text(expected));
  // Without launchAtLogin in the patch the facility isn't called at all; a missing member means
  // "leave it", not "turn it off".
  EXPECT_TRUE(launch_calls.empty());

  // An empty patch changes nothing, yet saves, registers again and answers.
  std::filesystem::remove(settings_path());
  answer = settings_set(app, Patch{});
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(answer));
  EXPECT_EQ(settings_snapshot(), expected);
  EXPECT_EQ(settings_file(), settings_file_text(expected));
  // One registration for each settings_set call, whether or not a shortcut changed.
  EXPECT_EQ(registered.size(), 2u);
  EXPECT_EQ(std::get<nlohmann::ordered_json>(answer), settings_view(app));
}

TEST_F(SettingsSet, InvalidShortcutIsRejectedWithItsLabelAndNothingChanges) {
  const std::string kCopy = "that key belongs to every app (copy, paste, quit, switch\u2026)";
  // Stands in for the real check, so the messages depend on these few texts and not on the rules
  // for keys. An empty result accepts the text.
  shortcut_validator() = [&](const std::string& text) -> std::optional<std::string> {
    if (text == "Ctrl+C" || text == " ctrl + c ") return kCopy;
    if (text == "A") return "needs Ctrl, Alt or Cmd";
    if (text == "Alt+Tab") return "that key belongs to the system";
    if (text == "nonsense") return "not a key combination";
    return std::nullopt;
  };
  // A message is built from the label, the text exactly as given, spaces included, and the
  // validator's reason. The label for "prev" is "previous". The texts are checked in the order
  // next, prev, blackout and the first bad one ends it: the last row also has a bad "A", but names
  // just "nonsense".
  struct Case {
    Shortcuts shortcuts;
    std::string message;
  } cases[] = {
      {{"Ctrl+C", "Ctrl+Alt+Left", "Ctrl+Alt+B"}, "next: \u201cCtrl+C\u201d \u2014 " + kCopy},
      {{"Ctrl+Alt+N", " ctrl + c ", "Ctrl+Alt+B"}, "previous: \u201c ctrl + c \u201d \u2014 " + kCopy},
      {{"Ctrl+Alt+N", "Alt+Tab", "Ctrl+Alt+B"}, "previous: \u201cAlt+Tab\u201d \u2014 that key belongs to the system"},
      {{"Ctrl+Alt+N", "Ctrl+Alt+P", "A"}, "blackout: \u201cA\u201d \u2014 needs Ctrl, Alt or Cmd"},
      {{"nonsense", "Ctrl+Alt+P", "A"}, "next: \u201cnonsense\u201d \u2014 not a key combination"},
  };
  const std::string file = "{\"localAiPorts\":[5000]}";
  for (const Case& c : cases) {
    load(file);
    Patch patch;
    patch.shortcuts = c.shortcuts;
    // The other members are valid and differ from what is stored, so any of them applied before
    // the shortcut check would show below.
    patch.shortcutsEnabled = true;
    patch.launchAtLogin = true;
    patch.localAiPorts = std::vector<uint16_t>{6000};
    auto answer = settings_set(app, patch);
    ASSERT_TRUE(std::holds_alternative<std::string>(answer)) << c.message;
    EXPECT_EQ(std::get<std::string>(answer), c.message);
    Settings unchanged;
    unchanged.localAiPorts = {5000};
    EXPECT_EQ(settings_snapshot(), unchanged);
    // The loaded text is compact, unlike what a save writes, so even a save of unchanged values
    // would be noticed here.
    EXPECT_EQ(settings_file(), file);
    EXPECT_TRUE(launch_calls.empty());
    EXPECT_TRUE(registered.empty());
  }
}

TEST_F(SettingsSet, LaunchAtLoginIsSwitchedFirstAndItsFailureStopsTheRest) {
  load("{}");
  Patch patch;
  patch.launchAtLogin = true;
  auto answer = settings_set(app, patch);
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(answer));
  EXPECT_EQ(std::get<nlohmann::ordered_json>(answer)["launchAtLogin"], true);
  // Asked again even when it is already on.
  answer = settings_set(app, patch);
  // The facility gets the wish as given. Comparing it with the current state first would skip the
  // second call.
  EXPECT_EQ(launch_calls, (std::vector<bool>{true, true}));

  // With the file removed and the records cleared, any save or registration by the next call
  // leaves a trace.
  std::filesystem::remove(settings_path());
  registered.clear();
  launch_failure = "the autostart folder is read-only";
  patch.launchAtLogin = false;
  // Sent along with the failing switch to show that nothing after it runs: the flag stays off, no
  // file is written and nothing is registered.
  patch.shortcutsEnabled = true;
  answer = settings_set(app, patch);
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  EXPECT_EQ(std::get<std::string>(answer), "Couldn't change launch at login: the autostart folder is read-only");
  EXPECT_FALSE(settings_snapshot().shortcutsEnabled);
  EXPECT_FALSE(settings_file());
  EXPECT_TRUE(registered.empty());

  // Without a facility, a change is refused and the view reads false.
  launch_at_login() = LaunchAtLogin{};
  answer = settings_set(app, patch);
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  // A starts-with check: rfind with position 0 can match just at the beginning. The reason after
  // the prefix is left open.
  EXPECT_EQ(std::get<std::string>(answer).rfind("Couldn't change launch at login: ", 0), 0u);
}

// An error answer doesn't mean here that nothing changed: the new settings are held and saved, and
// the registration's own text comes back without a prefix. A caller has to read the view again
// after such an error.
TEST_F(SettingsSet, RegistrationFailureRejectsAfterTheChangeIsSaved) {
  load("{}");
  registration_failure = "Another app may already use Ctrl+Alt+B. Choose different keys.";
  Patch patch;
  patch.shortcutsEnabled = true;
  auto answer = settings_set(app, patch);
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  EXPECT_EQ(std::get<std::string>(answer), *registration_failure);
  EXPECT_TRUE(settings_snapshot().shortcutsEnabled);
  EXPECT_EQ(settings_file(), settings_file_text(with_enabled()));
  // Registration ran outside the lock, after the change.
  ASSERT_EQ(registered.size(), 1u);
  // The record holds the settings as they were when registration ran, so the flag shows that the
  // change was already stored by then.
  EXPECT_TRUE(registered[0].shortcutsEnabled);
}

// Nothing is loaded, so there is no path to save to. The flag and the port are dropped without an
// error, and the answer shows the defaults, yet launch at login and registration still take place.
TEST_F(SettingsSet, WithoutLoadedSettingsNothingIsStoredButTheRestRuns) {
  Patch patch;
  patch.shortcutsEnabled = true;
  patch.launchAtLogin = true;
  patch.localAiPorts = std::vector<uint16_t>{5000};
  auto answer = settings_set(app, patch);
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(answer));
  EXPECT_EQ(std::get<nlohmann::ordered_json>(answer)["shortcutsEnabled"], false);
  EXPECT_EQ(std::get<nlohmann::ordered_json>(answer)["localAiPorts"], json::array({11434, 1234, 8080}));
  EXPECT_EQ(launch_calls, std::vector<bool>{true});
  EXPECT_EQ(registered.size(), 1u);
  EXPECT_FALSE(settings_store().copy());
  EXPECT_FALSE(settings_file());
}

TEST_F(SettingsSet, LaunchAtLoginThroughTheAutostartEntry) {
  load("{}");
  const std::string config = dir + "/config";
  // Replaces the fixture's fake with the facility that writes a desktop entry, placed under the
  // test folder so the real autostart folder isn't touched. The program path contains a space.
  launch_at_login() = autostart_launch_at_login(config, "example.app", "/opt/Vessa Rera/vessa-rera");
  Patch patch;
  patch.launchAtLogin = true;
  auto answer = settings_set(app, patch);
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(answer));
  EXPECT_EQ(std::get<nlohmann::ordered_json>(answer)["launchAtLogin"], true);
  EXPECT_TRUE(std::filesystem::exists(config + "/autostart/example.app.desktop"));
  patch.launchAtLogin = false;
  answer = settings_set(app, patch);
  EXPECT_EQ(std::get<nlohmann::ordered_json>(answer)["launchAtLogin"], false);
  // Turning it off deletes the entry instead of marking it as disabled.
  EXPECT_FALSE(std::filesystem::exists(config + "/autostart/example.app.desktop"));
}

// --- reading the patch ------------------------------------------------------------

TEST(SettingsPatch, ReadsObjectsAndArraysOfFour) {
  // An empty optional means that the patch leaves the member alone. Null and a missing key both
  // give that, while an empty object or array for the shortcuts gives a set value made of
  // defaults, which resets all three.
  struct Case {
    const char* json;
    std::optional<bool> enabled;
    std::optional<Shortcuts> shortcuts;
    std::optional<bool> launch;
    std::optional<std::vector<uint16_t>> ports;
  } cases[] = {
      {"{}", {}, {}, {}, {}},
      {"{\"shortcutsEnabled\":null,\"shortcuts\":null,\"launchAtLogin\":null,\"localAiPorts\":null}", {}, {}, {}, {}},
      {"{\"shortcutsEnabled\":true,\"launchAtLogin\":false,\"localAiPorts\":[0,65535],\"other\":\"x\"}",
       true,
       {},
       false,
       std::vector<uint16_t>{0, 65535}},
      {"{\"shortcuts\":{\"prev\":\"P\"}}", {}, Shortcuts{"Ctrl+Alt+Right", "P", "Ctrl+Alt+B"}, {}, {}},
      {"{\"shortcuts\":{}}", {}, Shortcuts{}, {}, {}},
      {"{\"shortcuts\":[\"N\",\" p \",\"B\"]}", {}, Shortcuts{"N", " p ", "B"}, {}, {}},
      {"{\"shortcuts\":[\"N\"]}", {}, Shortcuts{"N", "Ctrl+Alt+Left", "Ctrl+Alt+B"}, {}, {}},
      {"[null,null,null,null]", {}, {}, {}, {}},
      {"[false,[],true,[]]", false, Shortcuts{}, true, std::vector<uint16_t>{}},
  };
  for (const Case& c : cases) {
    auto read = read_patch(json::parse(c.json));
    // The streamed std::get is evaluated just when the assertion fails, and then the variant does
    // hold the string, so it can't throw on a good patch.
    ASSERT_TRUE(std::holds_alternative<Patch>(read)) << c.json << ": " << std::get<std::string>(read);
    const Patch& p = std::get<Patch>(read);
    EXPECT_EQ(p.shortcutsEnabled, c.enabled) << c.json;
    EXPECT_EQ(p.shortcuts, c.shortcuts) << c.json;
    EXPECT_EQ(p.launchAtLogin, c.launch) << c.json;
    // The ports arrive uncleaned, as the row with 0 and 65535 shows; settings_set does the
    // cleaning.
    EXPECT_EQ(p.localAiPorts, c.ports) << c.json;
  }
}

TEST(SettingsPatch, MismatchesAreDescribed) {
  // The wording tells two faults apart: "invalid type" for the wrong kind of value, and "invalid
  // value" for an integer outside 0 to 65535. So 65536 and -1 are bad values, but 1.5 and "5000"
  // are bad types. A patch array needs exactly four elements, with null for members left alone,
  // whereas the shortcuts array may be shorter than three.
  struct Case {
    const char* json;
    const char* reason;
  } cases[] = {
      {"null", "invalid type: null, expected struct Patch"},
      {"\"x\"", "invalid type: string \"x\", expected struct Patch"},
      {"5", "invalid type: integer `5`, expected struct Patch"},
      {"true", "invalid type: boolean `true`, expected struct Patch"},
      {"[]", "invalid length 0, expected struct Patch with 4 elements"},
      {"[true,null,null]", "invalid length 3, expected struct Patch with 4 elements"},
      {"[true,null,null,null,null]", "invalid length 5, expected struct Patch with 4 elements"},
      {"{\"shortcutsEnabled\":\"yes\"}", "invalid type: string \"yes\", expected a boolean"},
      {"{\"shortcutsEnabled\":[]}", "invalid type: sequence, expected a boolean"},
      {"{\"launchAtLogin\":1}", "invalid type: integer `1`, expected a boolean"},
      {"[\"no\",null,null,null]", "invalid type: string \"no\", expected a boolean"},
      {"{\"shortcuts\":\"Ctrl+A\"}", "invalid type: string \"Ctrl+A\", expected struct Shortcuts"},
      {"{\"shortcuts\":true}", "invalid type: boolean `true`, expected struct Shortcuts"},
      {"{\"shortcuts\":{\"next\":null}}", "invalid type: null, expected a string"},
      {"{\"shortcuts\":{\"blackout\":{}}}", "invalid type: map, expected a string"},
      {"{\"shortcuts\":[1]}", "invalid type: integer `1`, expected a string"},
      {"{\"shortcuts\":[\"a\",\"b\",\"c\",\"d\"]}",
       "invalid length 4, expected struct Shortcuts with at most 3 elements"},
      {"{\"localAiPorts\":5000}", "invalid type: integer `5000`, expected a sequence"},
      {"{\"localAiPorts\":{}}", "invalid type: map, expected a sequence"},
      {"{\"localAiPorts\":[5000,65536]}", "invalid value: integer `65536`, expected u16"},
      {"{\"localAiPorts\":[70000]}", "invalid value: integer `70000`, expected u16"},
      {"{\"localAiPorts\":[-1]}", "invalid value: integer `-1`, expected u16"},
      {"{\"localAiPorts\":[1.5]}", "invalid type: floating point `1.5`, expected u16"},
      {"{\"localAiPorts\":[\"5000\"]}", "invalid type: string \"5000\", expected u16"},
      {"{\"localAiPorts\":[null]}", "invalid type: null, expected u16"},
      {"{\"localAiPorts\":[true]}", "invalid type: boolean `true`, expected u16"},
  };
  for (const Case& c : cases) {
    auto read = read_patch(json::parse(c.json));
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.json;
    EXPECT_EQ(std::get<std::string>(read), c.reason) << c.json;
  }
}

// --- the allowed model ports ------------------------------------------------------

TEST(AllowedModelPorts, BuiltInFirstThenTheFirstEightGivenOnes) {
  // The cut comes before the cleaning here, the reverse of settings_set. In the last row the first
  // eight are 1, 0, 2, 2, 1234, 3, 4 and 5. Dropping 0, the second 2 and the built-in 1234 leaves
  // five, and 6 and 7 don't move up to fill the gap.
  struct Case {
    std::vector<uint16_t> extra;
    std::vector<uint16_t> allowed;
  } cases[] = {
      {{}, {11434, 1234, 8080}},
      {{5000, 6000}, {11434, 1234, 8080, 5000, 6000}},
      {{0, 11434, 5000, 5000, 8080}, {11434, 1234, 8080, 5000}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {11434, 1234, 8080, 1, 2, 3, 4, 5, 6, 7, 8}},
      // Only the first eight are looked at, even when some of them are dropped.
      {{1, 0, 2, 2, 1234, 3, 4, 5, 6, 7}, {11434, 1234, 8080, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    // A copy to compare with afterwards, since the function must not change the list it is given.
    const auto given = c.extra;
    EXPECT_EQ(allowed_model_ports(c.extra), c.allowed);
    EXPECT_EQ(c.extra, given);
  }
}

}  // namespace
}  // namespace vr

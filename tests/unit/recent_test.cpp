#include "app/settings/recent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/windows/window_services.h"
#include "settings_fixture.h"

namespace vr {
namespace {

using testing::SettingsFixture;

Url url(const std::string& text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

std::vector<std::string> urls_of(const std::vector<Recent>& list) {
  std::vector<std::string> out;
  for (const Recent& r : list) out.push_back(r.url);
  return out;
}

std::string deck(int i) { return "https://decks.vessa-rera.example/@ann/d" + std::to_string(i) + "/"; }

class RecentDecks : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    load("{}");
  }
  std::vector<Recent> recent() { return settings_snapshot().recent; }
  // The file holds exactly what is in memory.
  void expect_saved() { EXPECT_EQ(settings_file(), settings_file_text(settings_snapshot())); }
};

TEST_F(RecentDecks, VisitPutsTheDeckKeyFirstWithTheTime) {
  const uint64_t before = now_millis();
  EXPECT_TRUE(record_recent_visit(app, url("https://decks.vessa-rera.example/@ann/talk/3?x=1#slide-2")));
  const uint64_t after = now_millis();
  ASSERT_EQ(recent().size(), 1u);
  EXPECT_EQ(recent()[0].url, "https://decks.vessa-rera.example/@ann/talk/");
  EXPECT_EQ(recent()[0].title, "");
  EXPECT_GE(recent()[0].at, before);
  EXPECT_LE(recent()[0].at, after);
  expect_saved();
}

TEST_F(RecentDecks, SameDeckAgainChangesNothing) {
  ASSERT_TRUE(record_recent_visit(app, url("https://decks.vessa-rera.example/@ann/talk/")));
  settings_store().with([](auto& s) { s->settings.recent[0].at = 1; });
  std::filesystem::remove(settings_path());
  for (const char* again :
       {"https://decks.vessa-rera.example/@ann/talk/", "https://decks.vessa-rera.example/@ann/talk/4",
        "https://decks.vessa-rera.example/@ann/talk?print#3"}) {
    EXPECT_FALSE(record_recent_visit(app, url(again))) << again;
  }
  ASSERT_EQ(recent().size(), 1u);
  EXPECT_EQ(recent()[0].at, 1u);
  EXPECT_FALSE(settings_file());
}

TEST_F(RecentDecks, ReturningDeckMovesToTheFrontWithItsTitle) {
  const std::string a = "https://vessa-rera.example/intro/";
  const std::string b = "https://decks.vessa-rera.example/@bo/pitch/";
  ASSERT_TRUE(record_recent_visit(app, url(a + "2")));
  ASSERT_TRUE(set_recent_title(app, url(a), "Intro"));
  ASSERT_TRUE(record_recent_visit(app, url(b)));
  ASSERT_TRUE(record_recent_visit(app, url(a)));
  EXPECT_EQ(urls_of(recent()), (std::vector<std::string>{a, b}));
  EXPECT_EQ(recent()[0].title, "Intro");
  EXPECT_EQ(recent()[1].title, "");
  expect_saved();
}

TEST_F(RecentDecks, SameDeckOnTheTwoHostsGivesTwoEntries) {
  ASSERT_TRUE(record_recent_visit(app, url("https://vessa-rera.example/@ann/talk/")));
  ASSERT_TRUE(record_recent_visit(app, url("https://decks.vessa-rera.example/@ann/talk/")));
  EXPECT_EQ(urls_of(recent()), (std::vector<std::string>{"https://decks.vessa-rera.example/@ann/talk/",
                                                         "https://vessa-rera.example/@ann/talk/"}));
}

TEST_F(RecentDecks, ListKeepsTheEightNewest) {
  for (int i = 1; i <= 9; ++i) ASSERT_TRUE(record_recent_visit(app, url(deck(i))));
  std::vector<std::string> expected;
  for (int i = 9; i >= 2; --i) expected.push_back(deck(i));
  EXPECT_EQ(urls_of(recent()), expected);
  EXPECT_EQ(MAX_RECENT, 8u);
  expect_saved();
}

TEST_F(RecentDecks, LongListFromTheFileIsCutAtTheNextVisit) {
  std::string text = "{\"recent\":[";
  for (int i = 1; i <= 12; ++i)
    text += std::string(i > 1 ? "," : "") + "[\"" + deck(i) + "\",\"\"," + std::to_string(i) + "]";
  load(text + "]}");
  EXPECT_EQ(recent().size(), 12u);
  // The first entry again: nothing happens, the list stays long.
  EXPECT_FALSE(record_recent_visit(app, url(deck(1))));
  EXPECT_EQ(recent().size(), 12u);
  // A deck that is listed further down comes first, once.
  ASSERT_TRUE(record_recent_visit(app, url(deck(5))));
  std::vector<std::string> expected = {deck(5), deck(1), deck(2), deck(3), deck(4), deck(6), deck(7), deck(8)};
  EXPECT_EQ(urls_of(recent()), expected);

  load(text + "]}");
  ASSERT_TRUE(record_recent_visit(app, url(deck(99))));
  expected = {deck(99), deck(1), deck(2), deck(3), deck(4), deck(5), deck(6), deck(7)};
  EXPECT_EQ(urls_of(recent()), expected);
  expect_saved();
}

TEST_F(RecentDecks, AddressesWithoutADeckAreIgnored) {
  for (const char* text : {"https://vessa-rera.example/app/settings", "https://vessa-rera.example/api/x",
                           "https://vessa-rera.example/", "https://decks.vessa-rera.example/@ann/",
                           "https://decks.vessa-rera.example/Upper/", "mailto:ann@example.com"}) {
    EXPECT_FALSE(record_recent_visit(app, url(text))) << text;
    EXPECT_FALSE(set_recent_title(app, url(text), "Title")) << text;
  }
  EXPECT_TRUE(recent().empty());
  EXPECT_EQ(settings_file(), "{}");
}

TEST_F(RecentDecks, StoredAddressCarriesNoCredentials) {
  ASSERT_TRUE(record_recent_visit(app, url("https://ann:secret@decks.vessa-rera.example/@ann/talk/")));
  EXPECT_EQ(recent()[0].url, "https://decks.vessa-rera.example/@ann/talk/");
  EXPECT_EQ(settings_file()->find("secret"), std::string::npos);
}

TEST_F(RecentDecks, TitlesAreTrimmedCutAndSetOnce) {
  const std::string a = deck(1);
  ASSERT_TRUE(record_recent_visit(app, url(deck(2))));
  ASSERT_TRUE(record_recent_visit(app, url(a)));
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += (i % 2) ? "\u00e9" : "x";
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += (i % 2) ? "\u00e9" : "x";
  struct Case {
    std::string title;
    bool changed;
    std::string stored;  // the first entry's title afterwards
  } cases[] = {
      {" \t\n\u00a0\u3000\u2029 ", false, ""},
      {"", false, ""},
      {"  Caf\u00e9 deck \n", true, "Caf\u00e9 deck"},
      {"Caf\u00e9 deck", false, "Caf\u00e9 deck"},  // the same title again
      {"\u2003Caf\u00e9 deck\u00a0", false, "Caf\u00e9 deck"},
      {hundred, true, eighty},
      {"  " + hundred + "  ", false, eighty},
      {"Next", true, "Next"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(settings_path());
    EXPECT_EQ(set_recent_title(app, url(a + "3"), c.title), c.changed) << c.title;
    EXPECT_EQ(recent()[0].title, c.stored) << c.title;
    EXPECT_EQ(recent()[1].title, "") << c.title;
    if (c.changed)
      expect_saved();
    else
      EXPECT_FALSE(settings_file()) << c.title;
  }
}

TEST_F(RecentDecks, TitleOfAnUnlistedDeckAddsNothingButSaves) {
  ASSERT_TRUE(record_recent_visit(app, url(deck(1))));
  const auto before = recent();
  std::filesystem::remove(settings_path());
  EXPECT_TRUE(set_recent_title(app, url(deck(2)), "Other"));
  EXPECT_EQ(recent(), before);
  expect_saved();
}

TEST_F(RecentDecks, TitleGoesToTheFirstMatchingEntryOnly) {
  load("{\"recent\":[[\"" + deck(1) + "\",\"\",1],[\"" + deck(2) + "\",\"\",2],[\"" + deck(2) + "\",\"\",3]]}");
  EXPECT_TRUE(set_recent_title(app, url(deck(2)), "Two"));
  EXPECT_EQ(recent()[0].title, "");
  EXPECT_EQ(recent()[1].title, "Two");
  EXPECT_EQ(recent()[2].title, "");
  // Some entry already has it: unchanged.
  EXPECT_FALSE(set_recent_title(app, url(deck(2)), "Two"));
}

TEST_F(RecentDecks, WithoutLoadedSettingsBothAnswerTrueAndChangeNothing) {
  settings_store().with([](auto& s) { s.reset(); });
  std::filesystem::remove(settings_path());
  EXPECT_TRUE(record_recent_visit(app, url(deck(1))));
  EXPECT_TRUE(set_recent_title(app, url(deck(1)), "One"));
  EXPECT_FALSE(settings_store().copy());
  EXPECT_FALSE(settings_file());
}

TEST_F(RecentDecks, FailedSaveIsLoggedAndTheListKeepsTheChange) {
  ASSERT_EQ(::mkdir((settings_path() + ".tmp").c_str(), 0700), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(record_recent_visit(app, url(deck(1))));
  EXPECT_TRUE(set_recent_title(app, url(deck(1)), "One"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[deck] could not save settings: Is a directory (os error 21)\n"
            "[deck] could not save settings: Is a directory (os error 21)\n");
  ASSERT_EQ(recent().size(), 1u);
  EXPECT_EQ(recent()[0].title, "One");
  EXPECT_EQ(settings_file(), "{}");
}

}  // namespace
}  // namespace vr

/*
 * Feeds links to the deep link code of a fake application and reads the outcome from the main
 * window's log, the deck window's address and standard error. A link is parsed, checked and then
 * refused with one line, sent to the main window, opened in the deck window or passed to the
 * sign-in. Deck windows appear through work posted to the main thread, so the fixture pumps that
 * queue before it looks. The sign-in hooks are global state and are reset after each fixture test.
 * Further tables cover the steps around this: query parameters, event payloads, command-line
 * arguments and the form of a user code.
 */
#include "app/links/deep_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app/links/sign_in_hooks.h"
#include "fake_platform.h"
#include "signin/user_code.h"

namespace vr {
namespace {

using vr::testing::FakeApp;
using vr::testing::FakeWindow;

const std::string kRera = "https://vessa-rera.example";
const std::string kDecks = "https://decks.vessa-rera.example";

// The whole line expected for a refused link. It ends after the host, so neither the path nor the
// query, which may hold a sign-in code, reaches the log.
std::string refusal(std::string_view scheme_and_host) {
  return "[deck] ignored a deep link that is not one of ours: " + std::string(scheme_and_host) + "\n";
}

// Doesn't repeat the code, so a code meant for another sign-in isn't written to the log either.
const std::string kMismatch = "[deck] a sign-in deep link for a code this app is not waiting on \u2014 ignored\n";

// The target is encoded once more for the query, percent signs included: "/app/%ff" travels as
// "%2Fapp%2F%25ff". Decoding the query gives back "%ff", so the rows below reach the check of the
// path itself and not just the decoding of the query.
std::string open_url(std::string_view target) { return "vessa-rera://open?url=" + form_urlencode(target); }
std::string open_path(std::string_view path) { return "vessa-rera://open?path=" + form_urlencode(path); }

// A running application with its main window; the deck window appears once
// the work posted to the main thread has run.
class DeepLinkTest : public ::testing::Test {
 protected:
  // Keeps its own pointer to the main window, so its log stays readable after a test empties
  // app.open.
  void SetUp() override {
    WindowSpec spec;
    spec.label = "main";
    spec.url = "app://localhost/index.html";
    app.create_window(std::move(spec));
    main = app.open.at("main");
    app.created.clear();
  }
  // A hook left behind would point to a FakeSignIn that no longer exists and be called by a later
  // test.
  void TearDown() override { sign_in_hooks() = SignInHooks{}; }

  // Handles the links, runs what they posted, and gives standard error.
  std::string handle(const std::vector<std::string>& links) {
    ::testing::internal::CaptureStderr();
    // The pump runs while standard error is still captured, so lines written by the posted work
    // are part of the result.
    handle_deep_links(app, links);
    app.main.pump();
    return ::testing::internal::GetCapturedStderr();
  }

  // "navigate " has nine characters, so the rest of the entry is the address. Other entries, such
  // as focus, are left out.
  std::vector<std::string> navigations() const {
    std::vector<std::string> out;
    for (const auto& entry : main->log)
      if (entry.starts_with("navigate ")) out.push_back(entry.substr(9));
    return out;
  }
  bool main_focused() const { return std::count(main->log.begin(), main->log.end(), "focus") > 0; }
  // An empty string means no deck window, or one without an address yet.
  std::string deck_window_url() {
    auto rera = app.window("rera");
    return rera ? rera->url().value_or("") : "";
  }

  FakeApp app;
  std::shared_ptr<FakeWindow> main;
};

// A path has to be /app, something below /app/, or a deck written as /@name/deck in lowercase.
// Paths are checked after percent-decoding, so an encoded "..", double slash or backslash is
// refused like a plain one, and so are bytes that aren't UTF-8. A full address also needs https,
// one of the two hosts, the default port and no user name or password. "vessa-rera:open" has no
// host, so its line stops after "://".
TEST_F(DeepLinkTest, RefusedLinksLeaveOnlySchemeAndHost) {
  // One more than the 512 characters a query may have; the accepted links below use exactly 512.
  const std::string a513(513, 'a');
  struct Case {
    std::string link;
    std::string logged;  // scheme "://" host
  } cases[] = {
      // Scheme and host.
      {"https://vessa-rera.example/app", "https://vessa-rera.example"},
      {"vessa-deck://open?path=/app", "vessa-deck://open"},
      {"vessa-rera:open?path=/app", "vessa-rera://"},
      {"vessa-rera://OPEN?path=/app", "vessa-rera://OPEN"},
      {"vessa-rera://close?path=/app", "vessa-rera://close"},
      // Paths.
      {"vessa-rera://open", "vessa-rera://open"},
      {"vessa-rera://open?pth=/app", "vessa-rera://open"},
      {open_path("/"), "vessa-rera://open"},
      {open_path(""), "vessa-rera://open"},
      {open_path("app"), "vessa-rera://open"},
      {open_path("//x"), "vessa-rera://open"},
      {open_path("//vessa-rera.example/app"), "vessa-rera://open"},
      {open_path("/app//x"), "vessa-rera://open"},
      {open_path("/app/%2F%2Fx"), "vessa-rera://open"},
      {open_path("/app/../x"), "vessa-rera://open"},
      {"vessa-rera://open?path=/app/%2e%2e/x", "vessa-rera://open"},  // the form decoding makes ".."
      {open_path("/app/%2e%2e/x"), "vessa-rera://open"},              // the path decoding makes ".."
      {open_path("/app\\x"), "vessa-rera://open"},
      {open_path("/app/%5Cx"), "vessa-rera://open"},
      {open_path("/app/%ff"), "vessa-rera://open"},
      {open_path("/app/%C0%AF"), "vessa-rera://open"},  // overlong "/"
      {open_path("/application"), "vessa-rera://open"},
      {open_path("/App"), "vessa-rera://open"},
      {open_path("/app?x=1"), "vessa-rera://open"},
      {open_path("/@ana"), "vessa-rera://open"},
      {open_path("/@ana/"), "vessa-rera://open"},
      {open_path("/@Ana/talk"), "vessa-rera://open"},
      {open_path("/@ana/ta_lk"), "vessa-rera://open"},
      {open_path("/pricing"), "vessa-rera://open"},
      {open_path("/talk-one"), "vessa-rera://open"},
      // Targets.
      {open_url("/app"), "vessa-rera://open"},
      {open_url("https://evil.example/app"), "vessa-rera://open"},
      {open_url("https://evil.example/@ana/talk"), "vessa-rera://open"},
      {open_url("http://vessa-rera.example/app"), "vessa-rera://open"},
      {open_url("https://vessa-rera.example:8443/app"), "vessa-rera://open"},
      {open_url("https://user:pw@vessa-rera.example/app"), "vessa-rera://open"},
      {open_url("https://user@vessa-rera.example/app"), "vessa-rera://open"},
      {open_url("https://:pw@decks.vessa-rera.example/@ana/talk"), "vessa-rera://open"},
      {open_url(kRera + "/app?" + a513), "vessa-rera://open"},
      {open_url(kRera + "/app/%ff"), "vessa-rera://open"},
      {open_url(kRera + "/app/%2F%2Fx"), "vessa-rera://open"},
      {open_url(kRera + "/app/%5Cx"), "vessa-rera://open"},
      {open_url(kRera + "/application"), "vessa-rera://open"},
      {open_url(kRera + "/"), "vessa-rera://open"},
      {open_url("mailto:ana@vessa-rera.example"), "vessa-rera://open"},
      // A dashboard page lives on the deck host only.
      {open_url(kDecks + "/app/settings"), "vessa-rera://open"},
      // "url" decides; "path" is not looked at.
      {open_url("https://evil.example/app") + "&path=/app", "vessa-rera://open"},
      // Sign-in codes that are not user codes.
      {"vessa-rera://auth", "vessa-rera://auth"},
      {"vessa-rera://auth?cod=ABCD-EF23", "vessa-rera://auth"},
      {"vessa-rera://auth?code=ABCD-EF2", "vessa-rera://auth"},
      {"vessa-rera://auth?code=ABCD-EF234", "vessa-rera://auth"},
      {"vessa-rera://auth?code=ABCDEEF23", "vessa-rera://auth"},
      {"vessa-rera://auth?code=ABCD-EFI3", "vessa-rera://auth"},
      {"vessa-rera://auth?code=ABCD-EFO3", "vessa-rera://auth"},
      {"vessa-rera://auth?code=ABCD-EF03", "vessa-rera://auth"},
      {"vessa-rera://auth?code=ABCD-EF13", "vessa-rera://auth"},
      {"vessa-rera://auth?code=AB+D-EF23", "vessa-rera://auth"},
      {"vessa-rera://auth?code=%C3%A1BCD-EF23", "vessa-rera://auth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // The window is shared by all rows, so its log starts empty for each one.
    main->log.clear();
    EXPECT_EQ(handle({c.link}), refusal(c.logged));
    // The log must be empty, not just free of navigations: a refused link may not bring the window
    // to the front either.
    EXPECT_EQ(main->log, std::vector<std::string>{});
    EXPECT_EQ(app.window("rera"), nullptr);
  }
}

// Dashboard pages go to the main window with query and fragment kept, and decks go to the deck
// window on the decks host, whichever of the two hosts the link named. A port of 443 is the
// default for https and disappears when the address is parsed, so that row is accepted while 8443
// is refused above.
TEST_F(DeepLinkTest, OpensDashboardPagesInTheMainWindowAndDecksInTheDeckWindow) {
  // 64 characters is the longest account name that counts as a deck address; the row with 65 goes
  // to the main window instead.
  const std::string a64(64, 'a'), a65(65, 'a');
  // Two characters for "q=" and 510 more make 512, the longest query accepted.
  const std::string q512 = "q=" + std::string(510, 'x');
  struct Case {
    std::string link;
    std::string main_url;  // where the main window goes, or empty
    std::string deck_url;  // what the deck window shows, or empty
  } cases[] = {
      {open_path("/app"), kRera + "/app", ""},
      {open_path("/app/"), kRera + "/app/", ""},
      {open_path("/app/settings"), kRera + "/app/settings", ""},
      {"VESSA-RERA://open?path=/app/settings", kRera + "/app/settings", ""},
      {open_path("/app/settings?tab=keys#top"), kRera + "/app/settings?tab=keys#top", ""},
      {open_path("/app/a%20b"), kRera + "/app/a%20b", ""},
      {open_path("/@ana/talk/2"), "", kDecks + "/@ana/talk/2"},
      {open_path("/@ana/talk"), "", kDecks + "/@ana/talk"},
      {open_path("/@" + a64 + "/talk"), "", kDecks + "/@" + a64 + "/talk"},
      // Passes the path test but is no deck address: the main window's own
      // routing decides what becomes of it.
      {open_path("/@" + a65 + "/talk"), kDecks + "/@" + a65 + "/talk", ""},
      {open_url(kRera + "/app/settings?x=1#y"), kRera + "/app/settings?x=1#y", ""},
      {open_url(kRera + "/app?" + q512), kRera + "/app?" + q512, ""},
      {open_url(kDecks + "/@ana/talk?x=1#s"), "", kDecks + "/@ana/talk?x=1#s"},
      // A deck linked on the deck host opens on the decks host.
      {open_url(kRera + "/@ana/talk/3?p=2&q=a%20b#slide-4"), "", kDecks + "/@ana/talk/3?p=2&q=a%20b#slide-4"},
      {open_url(kRera + "/@ana/talk"), "", kDecks + "/@ana/talk"},
      {open_url("https://vessa-rera.example:443/@ana/talk?" + q512), "", kDecks + "/@ana/talk?" + q512},
      // "url" decides when both are given.
      {open_url(kRera + "/app/settings") + "&path=/@ana/talk", kRera + "/app/settings", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    main->log.clear();
    // Closes the deck window of the row before; otherwise its address would still be there when a
    // dashboard row expects none.
    app.open.erase("rera");

    EXPECT_EQ(handle({c.link}), "");
    if (c.main_url.empty()) {
      EXPECT_EQ(navigations(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(navigations(), std::vector<std::string>{c.main_url});
      // Brought to the front before it is sent there.
      auto focus = std::find(main->log.begin(), main->log.end(), "focus");
      // Stops here if there was no focus. Since the last entry must be the navigation, a focus
      // found anywhere in the log came before it.
      ASSERT_NE(focus, main->log.end());
      EXPECT_EQ(main->log.back(), "navigate " + c.main_url);
    }
    // For dashboard rows the expected address is empty, so this also checks that no deck window
    // was opened.
    EXPECT_EQ(deck_window_url(), c.deck_url);
  }
}

TEST_F(DeepLinkTest, LinkLengthLimitIsOnTheSerialisedText) {
  // Pads a valid link to an exact length. The fixed part has 41 characters, and a smaller size
  // would wrap around in the unsigned subtraction.
  auto link_of_size = [](size_t size) {
    std::string link = "vessa-rera://open?path=/app/settings&pad=";
    link += std::string(size - link.size(), 'x');
    // Makes sure that parsing adds or drops nothing, so the size asked for is the size the limit
    // is measured on.
    auto parsed = Url::parse(link);
    EXPECT_TRUE(parsed && parsed->href().size() == size);
    return link;
  };
  // 2048 is the last length accepted, and one more is refused.
  EXPECT_EQ(handle({link_of_size(2048)}), "");
  EXPECT_EQ(navigations(), std::vector<std::string>{kRera + "/app/settings"});

  main->log.clear();
  EXPECT_EQ(handle({link_of_size(2049)}), refusal("vessa-rera://open"));
  EXPECT_EQ(main->log, std::vector<std::string>{});

  // A space is three bytes once serialised ("%20"): 2047 typed bytes with
  // one space are 2049.
  std::string spaced = "vessa-rera://open?path=/app&pad= ";
  // The padding goes after the space because URL parsing strips spaces from the end, and the space
  // would then not count. Here 2046 plain bytes and three for "%20" make 2049.
  spaced += std::string(2047 - spaced.size(), 'x');
  EXPECT_EQ(handle({spaced}), refusal("vessa-rera://open"));
  EXPECT_EQ(main->log, std::vector<std::string>{});
}

TEST_F(DeepLinkTest, EachLinkIsHandledInOrderAfterARefusal) {
  // The refused link in the middle gets its line but doesn't stop the one after it.
  std::string err = handle({open_path("/app/x"), "vessa-rera://nope", open_path("/app/y")});
  EXPECT_EQ(err, refusal("vessa-rera://nope"));
  EXPECT_EQ(navigations(), (std::vector<std::string>{kRera + "/app/x", kRera + "/app/y"}));
}

// Without a main window a dashboard link has nowhere to go: it is dropped without a line, and no
// new main window is made for it. Decks don't depend on that window.
TEST_F(DeepLinkTest, NoMainWindowDropsADashboardPageButStillOpensDecks) {
  app.open.clear();
  EXPECT_EQ(handle({open_path("/app/settings"), open_path("/@ana/talk")}), "");
  EXPECT_EQ(app.window("main"), nullptr);
  EXPECT_EQ(deck_window_url(), kDecks + "/@ana/talk");
}

// The sign-in, seen from the link: a pending code and a record of completions.
struct FakeSignIn {
  std::mutex mutex;
  std::optional<std::string> pending;
  std::vector<std::string> completed;

  // Both hooks keep a pointer to this object, so they must be reset before it goes out of scope.
  void install() {
    sign_in_hooks().pending_user_code = [this] {
      std::lock_guard lock(mutex);
      return pending;
    };
    sign_in_hooks().complete_sign_in = [this](App&, const std::string& code) {
      std::lock_guard lock(mutex);  // taken again: the link must not hold it
      // Compares again under the lock, since the pending code may have changed after the link read
      // it. An empty optional equals no code, so nothing pending completes nothing.
      if (pending == code) {
        completed.push_back(code);
        // A code is good for one completion; the same link a second time finds nothing pending.
        pending.reset();
      }
    };
  }
};

// The code is decoded, trimmed and put into uppercase before it is compared: "+abcd-ef23++"
// becomes "ABCD-EF23". Trimming covers a tab, a line feed, a no-break space (%C2%A0) and an
// ideographic space (%E3%80%80). A well-formed code that doesn't match gets the same line whether
// another code is pending, none is, or the sign-in hooks aren't there.
TEST_F(DeepLinkTest, SignInLinks) {
  struct Case {
    std::optional<std::string> pending;  // nullopt: nothing pending
    bool hooks;                          // false: the sign-in never installed its hooks
    std::string code;                    // as written in the link's query
    std::string completed;               // the code completed, or empty
    std::string err;
  } cases[] = {
      {"ABCD-EF23", true, "ABCD-EF23", "ABCD-EF23", ""},
      {"ABCD-EF23", true, "+abcd-ef23++", "ABCD-EF23", ""},
      {"ABCD-EF23", true, "%09aBcD-eF23%0A", "ABCD-EF23", ""},
      {"ABCD-EF23", true, "%C2%A0abcd-ef23%E3%80%80", "ABCD-EF23", ""},
      {"WXYZ-2345", true, "ABCD-EF23", "", kMismatch},
      {"ABCD-EF23", true, "ABCD-EF24", "", kMismatch},
      {std::nullopt, true, "ABCD-EF23", "", kMismatch},
      {std::nullopt, false, "ABCD-EF23", "", kMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    sign_in_hooks() = SignInHooks{};
    FakeSignIn sign_in;
    sign_in.pending = c.pending;
    if (c.hooks) sign_in.install();
    main->log.clear();

    EXPECT_EQ(handle({"vessa-rera://auth?code=" + c.code}), c.err);
    EXPECT_EQ(sign_in.completed,
              c.completed.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.completed});
    // A well-formed code brings the main window to the front, match or not.
    EXPECT_TRUE(main_focused());
    // Signing in only brings the window forward; the page it shows must stay, or a sign-in in
    // progress there would be lost.
    EXPECT_EQ(navigations(), std::vector<std::string>{});
    // Done in each row and not left to TearDown, because sign_in ends with the loop body while the
    // hooks still point to it.
    sign_in_hooks() = SignInHooks{};
  }
}

// One code is a character short and the other ends in I, a letter that codes don't use. Both are
// turned away before the pending code matters.
TEST_F(DeepLinkTest, MalformedSignInCodeNeitherFocusesNorCompletes) {
  FakeSignIn sign_in;
  sign_in.pending = "ABCD-EF23";
  sign_in.install();
  EXPECT_EQ(handle({"vessa-rera://auth?code=abcd-ef2", "vessa-rera://auth?code=ABCD-EF2I"}),
            refusal("vessa-rera://auth") + refusal("vessa-rera://auth"));
  EXPECT_EQ(main->log, std::vector<std::string>{});
  EXPECT_EQ(sign_in.completed, std::vector<std::string>{});
  // The code is still pending, so the right link can complete the sign-in afterwards.
  EXPECT_EQ(sign_in.pending, "ABCD-EF23");
}

// The first parameter of that name wins, and names are decoded as well as values but compared with
// their case. A name without "=" gives an empty value, which differs from nullopt for a name that
// isn't there. Decoding happens once, so "%2541" gives "%41" and not "A". Broken escapes stay as
// they are, a byte that isn't UTF-8 becomes U+FFFD, and the fragment is never searched.
TEST(DeepLinkQueryParam, Table) {
  struct Case {
    std::string url;
    std::string name;
    std::optional<std::string> value;
  } cases[] = {
      {"vessa-rera://open?a=1&b=2", "b", "2"},       {"vessa-rera://open?a=x+y%20z", "a", "x y z"},
      {"vessa-rera://open?a=1&a=2", "a", "1"},       {"vessa-rera://open?a&a=2", "a", ""},
      {"vessa-rera://open?flag&x=1", "flag", ""},    {"vessa-rera://open?%61=1", "a", "1"},
      {"vessa-rera://open?a+b=1", "a b", "1"},       {"vessa-rera://open?a==b", "a", "=b"},
      {"vessa-rera://open?&&a=1&&", "a", "1"},       {"vessa-rera://open?a=%zz%4", "a", "%zz%4"},
      {"vessa-rera://open?a=%2541", "a", "%41"},     {"vessa-rera://open?a=%ff", "a", "\xEF\xBF\xBD"},
      {"vessa-rera://open?a=%26b%3Dc", "a", "&b=c"}, {"vessa-rera://open?A=1", "a", std::nullopt},
      {"vessa-rera://open?ab=1", "a", std::nullopt}, {"vessa-rera://open?", "a", std::nullopt},
      {"vessa-rera://open", "a", std::nullopt},      {"vessa-rera://open#a=1", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(query_param(*url, c.name), c.value) << c.url << " " << c.name;
  }
}

// A payload is a JSON array of strings that are absolute addresses, with nothing but whitespace
// around it. One bad entry drops the whole payload, even when a good link stands before it. This
// differs from a well-formed payload with a foreign link, which is handled link by link and gets
// its refusal line.
TEST_F(DeepLinkTest, EventPayloads) {
  const std::string app1 = "vessa-rera://open?path=/app/one", app2 = "vessa-rera://open?path=/app/two";
  struct Case {
    std::string payload;
    std::vector<std::string> navigated;
    std::string err;
  } cases[] = {
      {"[\"" + app1 + "\"]", {kRera + "/app/one"}, ""},
      {" \n\t[\"" + app1 + "\", \"" + app2 + "\"]\r\n ", {kRera + "/app/one", kRera + "/app/two"}, ""},
      {"[]", {}, ""},
      {"[\"https://example.com/x\"]", {}, refusal("https://example.com")},
      // Dropped whole, without a line.
      {"[\"" + app1 + "\"] x", {}, ""},
      {"[\"" + app1 + "\"][]", {}, ""},
      {"[\"" + app1 + "\", 1]", {}, ""},
      {"[\"" + app1 + "\", null]", {}, ""},
      {"[\"" + app1 + "\", \"/app/two\"]", {}, ""},
      {"[\"" + app1 + "\", \"not a url\"]", {}, ""},
      {"[[\"" + app1 + "\"]]", {}, ""},
      {"\"" + app1 + "\"", {}, ""},
      {"{\"url\": \"" + app1 + "\"}", {}, ""},
      {"[\"" + app1 + "\"", {}, ""},
      {"", {}, ""},
      {"[\"" + app1 + "\"] // more", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    main->log.clear();
    ::testing::internal::CaptureStderr();
    on_deep_link_event(app, c.payload);
    app.main.pump();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    // For dropped payloads this shows that the valid first link wasn't followed before the fault
    // further on was found.
    EXPECT_EQ(navigations(), c.navigated);
  }
}

TEST(DeepLinkArgs, OnlyALoneLinkOfOurScheme) {
  const std::string link = "vessa-rera://open?path=/app";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> links;
  } cases[] = {
      {{link}, {link}},
      {{"VESSA-RERA://auth?code=ABCD-EF23"}, {"VESSA-RERA://auth?code=ABCD-EF23"}},
      {{}, {}},
      {{"--flag", link}, {}},
      {{link, link}, {}},
      {{"https://vessa-rera.example/app"}, {}},
      {{"vessa-deck://open?path=/app"}, {}},
      {{"vessa-rera"}, {}},
      {{"/home/ana/vessa-rera://open"}, {}},
      {{""}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deep_links_in_args(c.args), c.links) << (c.args.empty() ? "(none)" : c.args.front());
  }
}

TEST_F(DeepLinkTest, SecondStartHandlesItsLinkThenFocusesTheMainWindow) {
  ::testing::internal::CaptureStderr();
  // Called without a pump, so the navigation and the focus checked below must happen within the
  // call itself.
  on_second_instance(app, {"vessa-rera://open?path=/app/settings"}, "/somewhere");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(navigations(), std::vector<std::string>{kRera + "/app/settings"});
  // Handling the link focuses the window before it navigates, so a focus as the last entry is a
  // second one, made after the links are done.
  EXPECT_EQ(main->log.back(), "focus");

  // No link is taken from these: there is no argument, a flag, or a link with something after it.
  // Starting the program again still brings the running window forward.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--verbose"},
                           std::vector<std::string>{"vessa-rera://open?path=/app", "extra"}}) {
    main->log.clear();
    on_second_instance(app, args, "/");
    EXPECT_EQ(navigations(), std::vector<std::string>{});
    EXPECT_TRUE(main_focused());
  }
}

TEST(UserCode, Table) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"ABCD-EF23", true},  {"2345-6789", true},     {"HJKN-PQRZ", true},  {"ZZZZ-2222", true},  {"abcd-ef23", false},
      {"ABCD-EF2", false},  {"ABCD-EF234", false},   {"ABCDEEF23", false}, {"ABCD_EF23", false}, {"ABCD-EFI3", false},
      {"ABCD-EFO3", false}, {"ABCD-EF03", false},    {"ABCD-EF13", false}, {"ABC--EF23", false}, {" ABCD-EF2", false},
      {"", false},          {"ABCD-EF2\xC3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_user_code(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace vr

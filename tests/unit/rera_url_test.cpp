#include <gtest/gtest.h>

#include "app/windows/rera_url.h"
#include "net/hosts.h"

namespace vr {
namespace {

Url url(std::string_view text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : *Url::parse("about:blank");
}

TEST(ReraKey, Table) {
  const std::string d = "https://decks.vessa-rera.example";
  const std::string a64(64, 'a'), b64(64, 'b');
  struct Case {
    std::string input;
    std::string key;  // empty: no key
  } cases[] = {
      {d + "/@ana/intro-talk/3?x=1#s", d + "/@ana/intro-talk/"},
      {d + "/intro-talk", d + "/intro-talk/"},
      {d + "/@a/b/c/d?q=1#f", d + "/@a/b/"},
      {d + "/talk-/", d + "/talk-/"},
      {d + "/@" + a64 + "/" + b64, d + "/@" + a64 + "/" + b64 + "/"},
      {d + "/" + a64, d + "/" + a64 + "/"},
      {d + "/" + a64 + "a", ""},
      {d + "/@" + a64 + "a/talk", ""},
      {d + "/pricing", ""},
      {d + "/app/settings", ""},
      {d + "/@Ana/talk", ""},
      {d + "/@ana", ""},
      {d + "/@ana/", ""},
      {d + "/@-ana/talk", ""},
      {d + "/-talk", ""},
      {d + "/a_b", ""},
      {d + "/a.b", ""},
      {d + "/%61b", ""},
      {d + "/", ""},
      {d + "/@/talk", ""},
      // Credentials never reach a key: it is stored and shown.
      {"https://user:secret@decks.vessa-rera.example/@ana/talk/x", d + "/@ana/talk/"},
      {"https://decks.vessa-rera.example:8443/talk", "https://decks.vessa-rera.example:8443/talk/"},
  };
  for (const Case& c : cases) {
    auto key = rera_key_from_url(url(c.input));
    EXPECT_EQ(key ? key->href() : "", c.key) << c.input;
  }
}

TEST(ReraUrl, DeckAddressesOnTheHostsAndOnTrustedPorts) {
  trust_loopback_port(5173);
  struct Case {
    const char* input;
    bool rera;
    bool hosted;
  } cases[] = {
      {"https://decks.vessa-rera.example/@ana/talk", true, true},
      {"https://decks.vessa-rera.example/talk-one", true, true},
      {"https://decks.vessa-rera.example:443/@a/b", true, true},
      {"http://decks.vessa-rera.example/@a/b", false, false},
      {"https://decks.vessa-rera.example:8443/@a/b", false, false},
      {"https://vessa-rera.example/@ana/talk/notes?p=2", true, true},
      {"https://vessa-rera.example/app/settings", false, false},
      {"https://vessa-rera.example/", false, false},
      {"https://VESSA-RERA.example/@ana/talk", true, true},
      {"https://other.example/@ana/talk", false, false},
      {"https://sub.decks.vessa-rera.example/@ana/talk", false, false},
      {"http://127.0.0.1:5173/anything?x#y", true, false},
      {"http://127.0.0.1:5173", true, false},
      {"http://2130706433:5173/", true, false},  // another form of 127.0.0.1
      {"http://localhost:5173/", false, false},
      {"https://127.0.0.1:5173/", false, false},
      {"http://127.0.0.2:5173/", false, false},
      {"http://[::1]:5173/", false, false},
      {"http://127.0.0.1:5174/", false, false},
      {"http://127.0.0.1/", false, false},
      {"http://127.0.0.1:80/", false, false},  // the parser drops the default port
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_rera_url(url(c.input)), c.rera) << c.input;
    EXPECT_EQ(is_hosted_rera_url(url(c.input)), c.hosted) << c.input;
  }
  untrust_loopback_port(5173);
  EXPECT_FALSE(is_rera_url(url("http://127.0.0.1:5173/anything")));
  EXPECT_FALSE(is_trusted_loopback(url("http://127.0.0.1:5173/anything")));
}

TEST(ReraUrl, HostLauncherAndOrigin) {
  struct Case {
    const char* input;
    bool host;
    bool launcher;
  } cases[] = {
      {"https://vessa-rera.example/app/", true, false},
      {"https://vessa-rera.example:443/x", true, false},
      {"https://vessa-rera.example:444/x", false, false},
      {"http://vessa-rera.example/x", false, false},
      {"https://decks.vessa-rera.example/x", false, false},
      {"app://localhost/index.html?next=%2Fapp", false, true},
      {"app://localhost/anything#x", false, true},
      {"app://LOCALHOST/", false, false},  // a non-special host keeps its case
      {"app://other/index.html", false, false},
      {"app://localhost:80/index.html", false, false},
      {"app://localhost:0/", false, false},
      {"app://u@localhost/index.html", false, false},
      {"app://:p@localhost/", false, false},
      {"app://u:p@localhost:1/", false, false},
      {"app:/index.html", false, false},
      {"http://app.localhost/index.html", false, false},
      {"https://app.localhost/", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_rera_host_url(url(c.input)), c.host) << c.input;
    EXPECT_EQ(is_launcher_url(url(c.input)), c.launcher) << c.input;
  }
  EXPECT_EQ(rera_host_text(), "https://vessa-rera.example");
  EXPECT_TRUE(same_origin(url("https://a.example/x"), url("https://a.example:443/y?q#f")));
  EXPECT_TRUE(same_origin(url("https://u:p@a.example/"), url("https://a.example/")));
  EXPECT_FALSE(same_origin(url("https://a.example/"), url("http://a.example/")));
  EXPECT_TRUE(same_origin(url("about:blank"), url("about:srcdoc")));
  EXPECT_FALSE(same_origin(url("foo://x/"), url("foo:/x")));
}

TEST(ReraUrl, SlugPaths) {
  for (const char* yes : {"ana/talk", "ana/talk/", "ana/talk/more", "-a/b"})
    EXPECT_TRUE(is_rera_slug_path(yes)) << yes;
  for (const char* no : {"ana", "ana/", "/talk", "Ana/talk", "ana/ta_lk", ""})
    EXPECT_FALSE(is_rera_slug_path(no)) << no;
}

}  // namespace
}  // namespace vr

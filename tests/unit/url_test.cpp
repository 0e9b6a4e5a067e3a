#include "util/url.h"

#include <gtest/gtest.h>

#include <iostream>

#include "url_cases.h"

namespace vr {
namespace {

using nlohmann::json;
using url_cases::find_deviation;

// Every case of the shared URL test data. Where the web view answers
// differently from the data (see url_cases.h), the module gives the web
// view's answer instead.
TEST(UrlConformance, ParsesEveryCaseOfTheUrlTestData) {
  const json data = url_cases::load("urltestdata.json");
  int cases = 0, agreeing = 0, following_web_view = 0;
  for (const json& item : data) {
    if (!item.is_object()) continue;  // section comments
    ++cases;
    const std::string input = item["input"];
    const json got = url_cases::parse_described(input, item["base"]);
    if (const auto* deviation = find_deviation("urltestdata.json", input)) {
      const json answer = deviation->answer ? json(deviation->answer) : json(nullptr);
      EXPECT_EQ(got.is_null() ? json(nullptr) : got["href"], answer) << json(input).dump();
      ++following_web_view;
      continue;
    }
    const std::string diff = url_cases::difference(item, got);
    if (diff.empty()) {
      ++agreeing;
    } else {
      ADD_FAILURE() << "input " << json(input).dump() << " base " << item["base"].dump() << ": " << diff;
    }
  }
  std::cout << "urltestdata.json: " << cases << " cases, " << agreeing << " as the data expects, " << following_web_view
            << " as the web view answers\n";
  EXPECT_GT(cases, 800);
  EXPECT_EQ(size_t(following_web_view), url_cases::deviations_listed_for("urltestdata.json"))
      << "a listed deviation matches no case";
}

TEST(UrlConformance, ConvertsEveryHostOfTheToAsciiData) {
  const json data = url_cases::load("toascii.json");
  int cases = 0, agreeing = 0, following_web_view = 0;
  for (const json& item : data) {
    if (!item.is_object()) continue;
    ++cases;
    const std::string input = item["input"];
    const json got = url_cases::host_through_url(input);
    json expected = item["output"];
    if (const auto* deviation = find_deviation("toascii.json", input)) {
      expected = deviation->answer ? json(deviation->answer) : json(nullptr);
      ++following_web_view;
    } else if (got == expected) {
      ++agreeing;
    }
    EXPECT_EQ(got, expected) << "host " << json(input).dump();
  }
  std::cout << "toascii.json: " << cases << " cases, " << agreeing << " as the data expects, " << following_web_view
            << " as the web view answers\n";
  EXPECT_GT(cases, 80);
  EXPECT_EQ(size_t(following_web_view), url_cases::deviations_listed_for("toascii.json"))
      << "a listed deviation matches no case";
}

// Inputs beyond the data files where the module follows the web view.
TEST(UrlConformance, FollowsTheWebViewBeyondTheData) {
  for (const auto& c : url_cases::kWebViewCases) {
    const json base = c.base ? json(c.base) : json(nullptr);
    const json got = url_cases::parse_described(c.input, base);
    EXPECT_EQ(got.is_null() ? json(nullptr) : got["href"], c.href ? json(c.href) : json(nullptr))
        << json(c.input).dump() << " against " << base.dump();
  }
}

TEST(Url, ReadsItsParts) {
  const auto url = Url::parse("HTTPS://User:P%41ss@Example.COM:8443/a/./b/../c?x=1&y#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://User:P%41ss@example.com:8443/a/c?x=1&y#frag");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->protocol(), "https:");
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "P%41ss");
  EXPECT_EQ(url->host(), "example.com:8443");
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_EQ(url->port(), "8443");
  EXPECT_EQ(url->port_or_default(), 8443);
  EXPECT_EQ(url->pathname(), "/a/c");
  EXPECT_EQ(url->search(), "?x=1&y");
  EXPECT_EQ(url->query(), "x=1&y");
  EXPECT_EQ(url->hash(), "#frag");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_TRUE(url->is_special());
  EXPECT_TRUE(url->has_credentials());
  EXPECT_FALSE(url->has_opaque_path());
}

// An empty query or fragment is not an absent one, though search() and
// hash() read "" for both.
TEST(Url, TellsAnEmptyQueryOrFragmentFromNone) {
  struct Case {
    const char* input;
    std::optional<std::string> query, fragment;
  };
  const Case cases[] = {
      {"http://h/p", std::nullopt, std::nullopt},
      {"http://h/p?", "", std::nullopt},
      {"http://h/p#", std::nullopt, ""},
      {"http://h/p?#", "", ""},
      {"mailto:a@b?subject=hi", "subject=hi", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->query(), c.query) << c.input;
    EXPECT_EQ(url->fragment(), c.fragment) << c.input;
    EXPECT_EQ(url->search(), c.query && !c.query->empty() ? "?" + *c.query : "") << c.input;
    EXPECT_EQ(url->hash(), c.fragment && !c.fragment->empty() ? "#" + *c.fragment : "") << c.input;
  }
}

TEST(Url, GivesTheDefaultPortOfSpecialSchemes) {
  const std::pair<const char*, std::optional<uint16_t>> cases[] = {
      {"http://h/", 80},          {"http://h:80/", 80}, {"https://h/", 443},      {"ws://h/", 80},
      {"wss://h/", 443},          {"ftp://h/", 21},     {"http://h:8080/", 8080}, {"file:///x", std::nullopt},
      {"foo://h/", std::nullopt}, {"foo://h:7/", 7},
  };
  for (const auto& [input, port] : cases) {
    const auto url = Url::parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->port_or_default(), port) << input;
  }
  EXPECT_EQ(Url::parse("https://h:443/")->port(), "");
  EXPECT_EQ(Url::parse("https://h:443/")->href(), "https://h/");
}

TEST(Url, SerialisesOrigins) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Example.com:443/a?b#c", "https://example.com"},
      {"http://u:p@h:8080/", "http://h:8080"},
      {"ws://[::1]:81/", "ws://[::1]:81"},
      {"ftp://h/", "ftp://h"},
      {"file:///etc/hosts", "file://"},
      {"blob:https://h:8/uuid", "https://h:8"},
      {"blob:file:///x", "file://"},
      {"blob:ws://h/", "null"},
      {"blob:nonsense", "null"},
      {"data:text/plain,x", "null"},
      {"foo://h/", "null"},
      {"about:blank", "null"},
  };
  for (const auto& [input, origin] : cases) {
    const auto url = Url::parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->origin(), origin) << input;
  }
}

// Text that is not UTF-8 is read as the web view reads such bytes: each bad
// sequence is U+FFFD.
TEST(Url, ReadsIllFormedUtf8AsReplacementCharacters) {
  const std::string bad_path = std::string("http://h/a\xFF") + "b\xE2\x82";
  EXPECT_EQ(Url::parse(bad_path)->pathname(), "/a%EF%BF%BDb%EF%BF%BD");
  EXPECT_EQ(Url::parse("http://h/?\xC3\xA9\xC3")->query(), "%C3%A9%EF%BF%BD");
  EXPECT_FALSE(Url::parse("http://a\xFF.com/"));
}

TEST(Url, ComparesBySerialisation) {
  EXPECT_EQ(*Url::parse("HTTP://H:80/a/../b"), *Url::parse("http://h/b"));
  EXPECT_FALSE(*Url::parse("http://h/b") == *Url::parse("http://h/b#"));
  EXPECT_FALSE(*Url::parse("http://h/b") == *Url::parse("http://h/B"));
}

TEST(Url, ReplacesQueryAndFragmentEncodedAsTheParserWould) {
  auto url = *Url::parse("https://h/p?old#old");
  url.set_query("a b'\"<>%41#");
  url.set_fragment("x y`\"#");
  EXPECT_EQ(url.href(), "https://h/p?a%20b%27%22%3C%3E%41%23#x%20y%60%22#");
  url.set_query(std::nullopt);
  url.set_fragment("");
  EXPECT_EQ(url.href(), "https://h/p#");
  // The apostrophe is escaped in queries of special schemes only.
  auto other = *Url::parse("foo://h/p");
  other.set_query("'");
  EXPECT_EQ(other.href(), "foo://h/p?'");
}

TEST(Url, ReplacesCredentialsWhereAllowed) {
  auto url = *Url::parse("https://user:secret@h/");
  EXPECT_TRUE(url.set_password(""));
  EXPECT_EQ(url.href(), "https://user@h/");
  EXPECT_TRUE(url.set_username(""));
  EXPECT_EQ(url.href(), "https://h/");
  EXPECT_FALSE(url.has_credentials());
  EXPECT_TRUE(url.set_username("a@b:c"));
  EXPECT_EQ(url.href(), "https://a%40b%3Ac@h/");
  for (const char* input : {"file:///x", "foo:/x", "mailto:x"}) {
    auto no_host = *Url::parse(input);
    EXPECT_FALSE(no_host.set_username("u")) << input;
    EXPECT_EQ(no_host.href(), input);
  }
}

TEST(Url, ReplacesThePathParsedAsAPath) {
  struct Case {
    const char* url;
    const char* pathname;
    const char* href;  // nullptr: refused, unchanged
  };
  const Case cases[] = {
      {"https://h/old?q#f", "/a/./b/../c d", "https://h/a/c%20d?q#f"},
      {"https://h/old", "no-slash", "https://h/no-slash"},
      {"https://h/old", "\\a\\b", "https://h/a/b"},
      {"https://h/old", "a?b#c", "https://h/a%3Fb%23c"},
      {"foo://h/old", "\\a", "foo://h/\\a"},
      {"foo:/old", "", "foo:/"},
      {"file:///old", "C|/x", "file:///C:/x"},
      {"mailto:x", "/y", nullptr},
  };
  for (const auto& c : cases) {
    auto url = *Url::parse(c.url);
    EXPECT_EQ(url.set_pathname(c.pathname), c.href != nullptr) << c.url;
    EXPECT_EQ(url.href(), c.href ? c.href : c.url) << c.url << " <- " << c.pathname;
  }
}

TEST(UrlHelpers, DecodesPercentEscapes) {
  const std::pair<const char*, std::string> cases[] = {
      {"a%20b", "a b"},
      {"%41%4a%4A", "AJJ"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},
      {"%C3%A9", "\xC3\xA9"},
      {"%00x", std::string("\0x", 2)},
      {"+", "+"},
      {"%ff", "\xFF"},
  };
  for (const auto& [input, bytes] : cases) EXPECT_EQ(percent_decode(input), bytes) << input;
}

TEST(UrlHelpers, EncodesComponents) {
  EXPECT_EQ(percent_encode_component("azAZ09!'()*-._~"), "azAZ09!'()*-._~");
  EXPECT_EQ(percent_encode_component(" \"#$%&+,/:;<=>?@[\\]^`{|}"),
            "%20%22%23%24%25%26%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D");
  EXPECT_EQ(percent_encode_component("\xC3\xA9\x7F"), "%C3%A9%7F");
}

TEST(UrlHelpers, EncodesFormValues) {
  const std::pair<std::string, const char*> cases[] = {
      {"azAZ09*-._", "azAZ09*-._"},
      {"a b", "a+b"},
      {"+&=%", "%2B%26%3D%25"},
      {"!'()~", "%21%27%28%29%7E"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\n", 2), "%00%0A"},
      {"", ""},
  };
  for (const auto& [value, encoded] : cases) EXPECT_EQ(form_urlencode(value), encoded) << value;
  EXPECT_EQ(form_urlencoded_serialize({{"q", "a b"}, {"", ""}, {"x&y", "1=2"}}), "q=a+b&=&x%26y=1%3D2");
  EXPECT_EQ(form_urlencoded_serialize({}), "");
}

TEST(UrlHelpers, ParsesFormData) {
  struct Case {
    const char* input;
    FormFields fields;
  };
  const Case cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a+b=c+d%2B", {{"a b", "c d+"}}},
      {"&&a&=x&b=", {{"a", ""}, {"", "x"}, {"b", ""}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"%C3%A9=%E2%82%AC", {{"\xC3\xA9", "\xE2\x82\xAC"}}},
      {"bad=%FF%C3", {{"bad", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"p=%zz%", {{"p", "%zz%"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencoded_parse(c.input), c.fields) << c.input;
  // Serialising and parsing again gives the same fields.
  const FormFields fields = {{"name", "A & B = C+D"}, {"\xE2\x82\xAC", "%41 ~"}};
  EXPECT_EQ(form_urlencoded_parse(form_urlencoded_serialize(fields)), fields);
}

}  // namespace
}  // namespace vr

// A call's JSON text as the command channel reads it: the first key given
// twice in each object is noted with the object's pointer, the value keeping
// the later one; objects deeper than a record's parts are not looked at, and
// the list stops at its limits of count and bytes, saying so.
#include "commands/call_json.h"

#include <gtest/gtest.h>

namespace vr {
namespace {

using nlohmann::json;

TEST(CallJson, KeysGivenTwiceAreNotedWithTheirObjects) {
  const struct {
    std::string text;
    std::vector<RepeatedKey> noted;
  } cases[] = {
      {R"({"a":1,"a":2})", {}},  // the arguments' own object
      {R"({"m":{"k":1,"j":0,"k":2}})", {{"/m", "k"}}},
      {R"({"m":{"f":[{"p":1},{"p":1,"p":2}]}})", {{"/m/f/1", "p"}}},
      {R"({"m":[{"p":1,"p":2}]})", {{"/m/0", "p"}}},
      {R"({"m":{"f":[{"d":{"x":1,"x":2}}]}})", {}},  // deeper than any record's part
      {R"({"a/b":{"~":{"k":1,"k":2}}})", {{"/a~1b/~0", "k"}}},
      {R"({"m":{"k":1,"k":2,"k":3,"j":1,"j":2},"n":{"k":[],"k":{}}})", {{"/m", "k"}, {"/n", "k"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RepeatedKeys noted;
    const json value = read_call_json(c.text, noted);
    EXPECT_EQ(noted.keys, c.noted);
    EXPECT_FALSE(noted.past_limit);
    EXPECT_EQ(value, json::parse(c.text));
  }
}

TEST(CallJson, OnlyTheFirstKeysGivenTwiceAreNotedAndBrokenTextIsNoValue) {
  std::string many = R"({"m":[)";
  for (int i = 0; i < 1000; ++i) many += R"({"k":1,"k":2},)";
  many.back() = ']';
  many += "}";
  RepeatedKeys noted;
  EXPECT_EQ(read_call_json(many, noted)["m"].size(), 1000u);
  ASSERT_EQ(noted.keys.size(), kMaxRepeatedKeys);
  EXPECT_TRUE(noted.past_limit);
  EXPECT_EQ(noted.keys.front(), (RepeatedKey{"/m/0", "k"}));
  EXPECT_EQ(noted.keys.back(), (RepeatedKey{"/m/" + std::to_string(kMaxRepeatedKeys - 1), "k"}));
  for (const char* broken : {"{", R"({"a":1} x)", R"({"a":1,"a":})", ""}) {
    RepeatedKeys none;
    EXPECT_TRUE(read_call_json(broken, none).is_discarded()) << broken;
    EXPECT_EQ(none, RepeatedKeys{}) << broken;
  }
}

// Long keys and long names of the objects above them: what is noted stays
// within its bytes, the first ones of the text, and says when it stopped.
TEST(CallJson, TheNotedKeysStayWithinTheirBytes) {
  const std::string a(4096, 'a'), b(4096, 'b'), k(100'000, 'k');
  std::string nested = R"({")" + a + R"(":{")" + b + R"(":[)";
  for (int i = 0; i < 50; ++i) nested += R"({"k":1,"k":2},)";
  nested.back() = ']';
  nested += "}}";
  const struct {
    std::string text;
    size_t first_noted;  // of the 50 objects at most
  } cases[] = {
      {nested, 7},  // each "/a…/b…/N" with its key is 8 KiB
      {R"({"m":{")" + k + R"(":1,")" + k + R"(":2},"n":{"j":1,"j":2}})", 0},
      {R"({")" + k + R"(":{"j":1,"j":2}})", 0},
  };
  for (const auto& c : cases) {
    RepeatedKeys noted;
    ASSERT_FALSE(read_call_json(c.text, noted).is_discarded());
    size_t bytes = 0;
    for (const RepeatedKey& r : noted.keys) bytes += r.object.size() + r.key.size();
    EXPECT_LE(bytes, kMaxRepeatedKeyBytes);
    EXPECT_EQ(noted.keys.size(), c.first_noted);
    EXPECT_TRUE(noted.past_limit);
  }
}

TEST(CallJson, TheKeysInsideOneArgument) {
  RepeatedKeys noted{{{"/manifest", "id"}, {"/manifest/files/2", "path"}, {"/manifests", "x"}, {"/req", "url"}}};
  EXPECT_EQ(repeated_keys_in(noted, "manifest"), (RepeatedKeys{{{"", "id"}, {"/files/2", "path"}}}));
  EXPECT_EQ(repeated_keys_in(noted, "req"), (RepeatedKeys{{{"", "url"}}}));
  EXPECT_EQ(repeated_keys_in(noted, "patch"), RepeatedKeys{});
  // A list that went past its limit says so inside every argument.
  noted.past_limit = true;
  EXPECT_EQ(repeated_keys_in(noted, "patch"), (RepeatedKeys{{}, true}));
}

}  // namespace
}  // namespace vr

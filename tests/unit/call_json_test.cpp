// A call's JSON text as the command channel reads it: each key given twice in
// one object is noted with the object's pointer, the value keeping the later
// one; objects deeper than a record's parts are not looked at, and the list
// stops at its limit.
#include "commands/call_json.h"

#include <gtest/gtest.h>

namespace vr {
namespace {

using nlohmann::json;

TEST(CallJson, KeysGivenTwiceAreNotedWithTheirObjects) {
  const struct {
    std::string text;
    RepeatedKeys noted;
  } cases[] = {
      {R"({"a":1,"a":2})", {}},  // the arguments' own object
      {R"({"m":{"k":1,"j":0,"k":2}})", {{"/m", "k"}}},
      {R"({"m":{"f":[{"p":1},{"p":1,"p":2}]}})", {{"/m/f/1", "p"}}},
      {R"({"m":[{"p":1,"p":2}]})", {{"/m/0", "p"}}},
      {R"({"m":{"f":[{"d":{"x":1,"x":2}}]}})", {}},  // deeper than any record's part
      {R"({"a/b":{"~":{"k":1,"k":2}}})", {{"/a~1b/~0", "k"}}},
      {R"({"m":{"k":1,"k":2,"k":3},"n":{"k":[],"k":{}}})", {{"/m", "k"}, {"/m", "k"}, {"/n", "k"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RepeatedKeys noted;
    const json value = read_call_json(c.text, noted);
    EXPECT_EQ(noted, c.noted);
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
  ASSERT_EQ(noted.size(), kMaxRepeatedKeys);
  EXPECT_EQ(noted.front(), (RepeatedKey{"/m/0", "k"}));
  EXPECT_EQ(noted.back(), (RepeatedKey{"/m/" + std::to_string(kMaxRepeatedKeys - 1), "k"}));
  for (const char* broken : {"{", R"({"a":1} x)", R"({"a":1,"a":})", ""}) {
    RepeatedKeys none;
    EXPECT_TRUE(read_call_json(broken, none).is_discarded()) << broken;
    EXPECT_TRUE(none.empty()) << broken;
  }
}

TEST(CallJson, TheKeysInsideOneArgument) {
  const RepeatedKeys noted = {{"/manifest", "id"}, {"/manifest/files/2", "path"}, {"/manifests", "x"}, {"/req", "url"}};
  EXPECT_EQ(repeated_keys_in(noted, "manifest"), (RepeatedKeys{{"", "id"}, {"/files/2", "path"}}));
  EXPECT_EQ(repeated_keys_in(noted, "req"), (RepeatedKeys{{"", "url"}}));
  EXPECT_TRUE(repeated_keys_in(noted, "patch").empty());
}

}  // namespace
}  // namespace vr

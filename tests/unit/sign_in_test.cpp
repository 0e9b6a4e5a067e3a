// The parts of the sign-in that need no deck host: the device label, the
// user code and the status texts of its rejections.
#include <gtest/gtest.h>

#include "net/reason_phrase.h"
#include "signin/device_label.h"
#include "signin/user_code.h"

namespace vr {
namespace {

TEST(DeviceLabel, Table) {
  struct Case {
    std::optional<std::string_view> host;
    std::string label;
  } cases[] = {
      {"studio", "Vessa Rera on studio (Linux)"},
      {"box.local", "Vessa Rera on box (Linux)"},
      {"box.local.local", "Vessa Rera on box (Linux)"},
      {"box.LOCAL", "Vessa Rera on box.LOCAL (Linux)"},  // case matters
      {"box.local.lan", "Vessa Rera on box.local.lan (Linux)"},
      {".local", "Vessa Rera (Linux)"},
      {".local.local", "Vessa Rera (Linux)"},
      {"", "Vessa Rera (Linux)"},
      {std::nullopt, "Vessa Rera (Linux)"},  // the system could not say
      {"caf\xc3\xa9\xff", "Vessa Rera on caf\xc3\xa9\xef\xbf\xbd (Linux)"},
  };
  for (const Case& c : cases) EXPECT_EQ(device_label(c.host), c.label) << (c.host ? *c.host : "(none)");
}

TEST(DeviceLabel, ThisComputerHasOne) {
  std::string label = device_label();
  EXPECT_TRUE(label.starts_with("Vessa Rera ")) << label;
  EXPECT_TRUE(label.ends_with("(Linux)")) << label;
}

TEST(UserCode, Table) {
  struct Case {
    std::string_view text;
    bool code;
  } cases[] = {
      {"ABCD-EFGH", true},   {"2345-6789", true},    {"HJKN-PZ29", true},   {"ABCD-EFGI", false},
      {"ABCD-EFGO", false},  {"ABCD-EFG0", false},   {"ABCD-EFG1", false},  {"abcd-efgh", false},
      {"ABCDEFGH", false},   {"ABCD-EFGHJ", false},  {"ABCD_EFGH", false},  {"ABCD--FGH", false},
      {"", false},           {"ABCD-EFG\xc3\x89", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_user_code(c.text), c.code) << c.text;
}

// The phrases are the HTTP status code registry's as it stands: 413 and 422
// by their current names, and 418, which it marks unused, has none.
TEST(ReasonPhrase, StatusTexts) {
  struct Case {
    int status;
    std::string text;
  } cases[] = {
      {503, "503 Service Unavailable"}, {500, "500 Internal Server Error"}, {404, "404 Not Found"},
      {201, "201 Created"},             {302, "302 Found"},                 {451, "451 Unavailable For Legal Reasons"},
      {599, "599 <unknown status code>"}, {299, "299 <unknown status code>"}, {0, "0 <unknown status code>"},
      {413, "413 Content Too Large"},     {422, "422 Unprocessable Content"},   {418, "418 <unknown status code>"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_with_reason(c.status), c.text);
}

}  // namespace
}  // namespace vr

#include "app/windows/unstored_addresses.h"

#include <gtest/gtest.h>

#include <string>

#include "app/platform.h"

namespace vr {
namespace {

// The sign-in's poll token as the host may send it, and as the completion
// address carries it (form-encoded).
const std::string kToken = "p/ q+r~*-._\xc3\xa9!&=";
const std::string kTokenEncoded = "p%2F+q%2Br%7E*-._%C3%A9%21%26%3D";

TEST(UnstoredAddresses, AnAddressHoldsTheSecretInItsPathOrQueryHoweverEncoded) {
  const std::string host = "https://vessa-rera.example";
  struct Case {
    std::string address;
    std::string secret;
    bool holds;
  } cases[] = {
      {host + "/api/v1/desktop/complete?code=ABCD-EFGH&poll=" + kTokenEncoded, kToken, true},
      {host + "/app/done?code=ABCD-EFGH&poll=" + kTokenEncoded + "&step=2", kToken, true},
      {host + "/app/done?poll=p%2f+q%2br%7e*-._%c3%a9%21%26%3d", kToken, true},  // lower-case escapes
      {host + "/app/done?poll=p%252F%2520q%252Br", "p/ q+r", true},                // encoded twice
      {host + "/app/done?poll=Tq8token", "Tq8token", true},
      {host + "/app/done/Tq8token/next", "Tq8token", true},                      // in the path
      {host + "/app/done/%54q8token", "Tq8token", true},                         // an escaped letter
      {host + "/app/done?a=1#poll=Tq8token", "Tq8token", false},                 // the fragment is no part
      {host + "/app/done?poll=Tq8toke", "Tq8token", false},
      {host + "/app/done?poll=Tq8%20token", "Tq8token", false},
      {host + "/app/", "Tq8token", false},
      {host + "/app/", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " / " + c.secret);
    EXPECT_EQ(address_holds_secret(c.address, c.secret), c.holds);
  }
}

TEST(UnstoredAddresses, TheLatestAddressesAndSecretsAreKept) {
  const std::string home = "https://vessa-rera.example/app/";
  UnstoredAddresses unstored;
  unstored.add(home + "complete?poll=x#part");
  EXPECT_TRUE(unstored.holds(home + "complete?poll=x"));
  EXPECT_TRUE(unstored.holds(home + "complete?poll=x#other"));
  EXPECT_FALSE(unstored.holds(home + "complete?poll=y"));

  unstored.add_secret("");  // names nothing
  EXPECT_FALSE(unstored.holds(home));
  unstored.add_secret(kToken);
  EXPECT_TRUE(unstored.holds(home + "done?poll=" + kTokenEncoded));
  EXPECT_FALSE(unstored.holds(home + "done?poll=other"));

  // The latest secrets, so many of them, and the newest however long.
  for (size_t i = 0; i < kUnstoredAddressesKept; ++i) unstored.add_secret("later-token-" + std::to_string(i));
  EXPECT_FALSE(unstored.holds(home + "done?poll=" + kTokenEncoded));
  EXPECT_TRUE(unstored.holds(home + "done?poll=later-token-1"));
  const std::string huge(kUnstoredAddressBytesKept + 1, 'h');
  unstored.add_secret(huge);
  EXPECT_TRUE(unstored.holds(home + "done?poll=" + huge));
  EXPECT_FALSE(unstored.holds(home + "done?poll=later-token-31"));
  // Addresses are kept apart from secrets.
  EXPECT_TRUE(unstored.holds(home + "complete?poll=x"));
}

}  // namespace
}  // namespace vr

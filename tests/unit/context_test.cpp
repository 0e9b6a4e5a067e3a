/*
 * Builds the application context from the built-in launcher assets and compares it with the
 * expected identity strings, plug-in settings and the hash of the script on disk. The asset test
 * unpacks the built-in files and compares them byte for byte with the launcher folder, so a
 * built-in copy that lags behind its source fails here. The icon and version-number tests need no
 * context and stand alone.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include "config/context.h"

namespace vr {
namespace {

// A file that can't be opened gives an empty string, not an error, so a wrong path shows up as a
// mismatch in the caller.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AppContext, IdentityAndPlugins) {
  AppContext ctx = app_context(builtin_launcher_assets());
  EXPECT_EQ(ctx.config.product_name, "Vessa Rera");
  EXPECT_EQ(ctx.config.version, "0.3.1");
  EXPECT_EQ(ctx.package.version.text(), "0.3.1");
  EXPECT_EQ(ctx.package.version.major, 0u);
  EXPECT_EQ(ctx.package.version.minor, 3u);
  EXPECT_EQ(ctx.package.version.patch, 1u);
  EXPECT_EQ(ctx.package.package_name, "rera-desktop");
  EXPECT_EQ(ctx.package.description, "vessa-rera.example in a window of its own");
  EXPECT_EQ(ctx.deep_link_schemes(), std::vector<std::string>{"vessa-rera"});
  // The placeholders stay literal; the update check fills them in.
  EXPECT_EQ(ctx.update_endpoints(),
            std::vector<std::string>{"https://vessa-rera.example/api/desktop/update/{{target}}/{{arch}}/"
                                     "{{current_version}}?bundle={{bundle_type}}"});
  EXPECT_EQ(ctx.update_pubkey().size(), 152u);
  EXPECT_EQ(ctx.config.plugins["updater"]["windows"]["installMode"], "passive");
  EXPECT_EQ(ctx.config.identifier, "example.vessarera.desktop");
}

TEST(AppContext, ScriptHashCoversThePlainScript) {
  AppContext ctx = app_context(builtin_launcher_assets());
  std::string script = read(std::string(VR_TEST_DATA) + "/../../launcher/launcher.js");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  EXPECT_EQ(ctx.script_hash, "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'");
  // Eight characters of prefix, 44 of base64 for the 32-byte digest and the closing quote: 8 + 44
  // + 1 = 53.
  EXPECT_EQ(ctx.script_hash.size(), 53u);
}

TEST(AppContext, AssetsDecompressToTheFilesOnDisk) {
  const LauncherAssets& assets = builtin_launcher_assets();
  // With exactly three files, finding the three names below also proves that nothing else is built
  // in.
  ASSERT_EQ(assets.files.size(), 3u);
  for (const char* name : {"index.html", "launcher.js", "launcher.css"}) {
    const LauncherAsset* asset = find_asset(assets, std::string("/") + name);
    ASSERT_TRUE(asset) << name;
    auto plain = decompress_asset(*asset);
    ASSERT_TRUE(plain) << name;
    EXPECT_EQ(*plain, read(std::string(VR_TEST_DATA) + "/../../launcher/" + name)) << name;
  }
  // Two bytes that are no valid compressed stream: the failure comes back as an empty result, not
  // as an exception.
  LauncherAsset broken{"/x", std::span<const unsigned char>(reinterpret_cast<const unsigned char*>("\xff\xff"), 2)};
  EXPECT_FALSE(decompress_asset(broken));
}

TEST(AppContext, DefaultIconIsTheDrawnPicture) {
  auto icon = default_window_icon();
  // Four bytes a pixel, 32 pixels a row, alpha last: px(3, 16) starts at byte (16 * 32 + 3) * 4 =
  // 2060.
  auto px = [&](int x, int y) { return &icon[(y * 32 + x) * 4]; };
  // Outermost corner: transparent.
  EXPECT_LT(px(0, 0)[3], 255);
  // The dark blue square.
  EXPECT_EQ(px(3, 16)[0], 6);
  EXPECT_EQ(px(3, 16)[1], 35);
  EXPECT_EQ(px(3, 16)[2], 56);
  EXPECT_EQ(px(3, 16)[3], 255);
  // The orange page above the band.
  EXPECT_EQ(px(12, 10)[0], 255);
  EXPECT_EQ(px(12, 10)[1], 107);
  EXPECT_EQ(px(12, 10)[2], 61);
  // The white band beside the play sign.
  EXPECT_EQ(px(20, 17)[0], 255);
  EXPECT_EQ(px(20, 17)[1], 255);
}

TEST(SemVer, ParseTable) {
  EXPECT_EQ(SemVer::parse("0.3.1").text(), "0.3.1");
  EXPECT_EQ(SemVer::parse("1.2.3-beta.1+abc").text(), "1.2.3-beta.1+abc");
  // Too few parts, a prefix, a letter, a leading zero and an empty part all throw; none is
  // repaired.
  for (const char* bad : {"", "1", "1.2", "v1.2.3", "1.2.x", "01.2.3", "1..3"})
    EXPECT_THROW(SemVer::parse(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace vr

// A copy's "index.html" made a piece at a time as the offline server sends
// it: the same bytes as the page script put into the whole file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "offline/copy_file.h"
#include "offline/server.h"

namespace vr {
namespace {

class PageStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "vr-page-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // `bytes` written to a file and opened as a copy's file.
  CopyFile file_of(const std::string& bytes) {
    // The path is the same for each call, so a new file overwrites the one before it. A page
    // opened earlier would see its bytes change, which is why a test finishes with one page before
    // making the next.
    const std::string path = folder + "/index.html";
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(::write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(out);
    // The size is recorded now and not looked up again here; shrinking the file afterwards leaves
    // the CopyFile with the old size.
    return CopyFile{OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), bytes.size()};
  }

  std::string folder;
};

// The whole page, asked for `ask` bytes at a time.
std::string read_all(PageStream& page, size_t ask) {
  // The buffer is sized by the announced length. A read that gives 0 or -1 too early ends the loop
  // with a marker in the text, so the comparison fails with the position instead of looping
  // forever.
  std::string out(page.length(), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = page.read(done, out.data() + done, std::min(ask, out.size() - done));
    if (n <= 0) return out.substr(0, done) + "<ended at " + std::to_string(done) + ">";
    done += static_cast<size_t>(n);
  }
  char more;
  // At the exact end a read must give 0, neither a byte nor an error.
  if (page.read(done, &more, 1) != 0) out += "<more after the end>";
  return out;
}

TEST_F(PageStreamTest, IsThePageWithItsScriptHoweverThePiecesFall) {
  std::string long_text;
  // Multiples of 7 add 6 bytes with broken UTF-8, the others 9 valid bytes: 58 * 6 + 342 * 9 =
  // 3426 bytes. Small pieces therefore cut it at many different places.
  for (int i = 0; i < 400; ++i) long_text += i % 7 ? "caf\xc3\xa9 <b>" : "\xff<i>\xe2\x82";
  const std::string texts[] = {
      "",
      "plain text",
      "<html><head><title>t</title></head><body><SCRIPT src=a.js></script></body></html>",
      "<head></HEAD><p>",
      "<scrip<script>",
      "<</head><<SCRIPT",
      "a byte that is no UTF-8: \xff, then <script>x</script>",
      "\xe2\x82<script> after half a character",
      "caf\xc3\xa9 </head> \xf0\x9f\x98\x80 and half of one at the end \xf0\x9f\x98",
      "\xed\xa0\x80 a surrogate, \xc0\xaf an overlong slash, \xf4\x90\x80\x80 beyond U+10FFFF",
      long_text + "<script>" + long_text,
      long_text + "</head>",
  };
  const std::string script = offline_page_script("dabcdefghij23");
  for (const std::string& text : texts) {
    // The whole-file function is the reference; the stream has to agree with it byte for byte.
    const std::string expected = with_page_script(text, "dabcdefghij23");
    // Pieces shorter than the 7 bytes of "<script" split the tag, and a piece of 1 splits every
    // multi-byte character. 100000 is larger than any text here, so it covers the case without a
    // cut.
    for (size_t piece : {1, 2, 3, 4, 5, 7, 64, 100000}) {
      for (size_t ask : {1, 3, 1000}) {
        SCOPED_TRACE(::testing::PrintToString(text.substr(0, 40)) + ", pieces of " + std::to_string(piece) +
                     ", asked " + std::to_string(ask) + " at a time");
        auto page = PageStream::open(file_of(text), script, piece);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->length(), expected.size());
        EXPECT_EQ(read_all(*page, ask), expected);
      }
    }
  }
}

TEST_F(PageStreamTest, AFileCutShortAfterItWasMeasuredEndsThePageWithAFailure) {
  // The second text differs by a leading byte that is not UTF-8, so the failure is checked for
  // input that needs repair as well.
  for (const std::string& text : {std::string(5000, 'a') + "<script>", "\xff" + std::string(5000, 'a') + "<script>"}) {
    SCOPED_TRACE(text.substr(0, 1));
    auto page = PageStream::open(file_of(text), "<script>s</script>", 100);
    ASSERT_TRUE(page);
    std::string out(page->length(), '\0');
    ASSERT_EQ(page->read(0, out.data(), 1000), 1000);
    // Shortens the file behind the open descriptor: 1000 bytes of the page are already read, and
    // more than 5000 were measured.
    std::filesystem::resize_file(folder + "/index.html", 2000);
    ssize_t n = 0;
    for (size_t done = 1000; done < out.size() && (n = page->read(done, out.data() + done, 1000)) > 0; done += n) {
    }
    // A result of 0 would look like a regular end of the page, so the missing bytes have to show
    // as -1.
    EXPECT_EQ(n, -1);
  }
}

}  // namespace
}  // namespace vr

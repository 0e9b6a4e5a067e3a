// The reader of "meta.json" against a plain parse of the same text by the
// JSON library (a tree, nothing checked), on a record of 5,000 files as a
// full offline copy has. Interleaved rounds; prints each and the medians.
// Then the whole start-up read of a store of 99 such copies.
//   vr_records_bench [ROUNDS] [FILES] [COPIES]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "offline/index.h"
#include "offline/records.h"
#include "unit/fake_platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fills a record by arithmetic on the index alone, so equal FILES values give equal text from run
// to run. The caller later changes the id and slug to make the copies of the store.
vr::Meta big_meta(size_t files) {
  vr::Meta meta;
  meta.id = "dabcdefghij23";
  meta.handle = "someone";
  meta.slug = "a-long-talk";
  meta.title = "A talk with many files";
  meta.version = 12;
  meta.savedAt = 1700000000123;
  meta.publishedAt = 1699999999999;
  static const char* const kTypes[] = {"text/html", "text/javascript", "text/css", "image/png", "font/woff2"};
  static const char* const kHex = "0123456789abcdef";
  for (size_t i = 0; i < files; ++i) {
    std::string sha(64, '0');
    // Digits come from the index, not from hashing: for i = 1 the first is 31 % 16 = 15, 'f', and
    // the next 38 % 16 = 6, '6'.
    for (size_t k = 0; k < 64; ++k) sha[k] = kHex[(i * 31 + k * 7 + (i >> 3)) % 16];
    // The full index in the name keeps paths distinct while folders repeat after 97: file 100 is
    // assets/chunk-3/file-100.js. A repeated path would overwrite its entry in the map yet still
    // add to the byte total.
    const std::string path = i == 0 ? "index.html" : "assets/chunk-" + std::to_string(i % 97) + "/file-" + std::to_string(i) + ".js";
    meta.files[path] = vr::FileEntry{sha, 1000 + i * 37, kTypes[i % 5]};
    meta.bytes += 1000 + i * 37;
  }
  return meta;
}

template <typename Fn>
double seconds_of(Fn&& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's rounds keep their order. The list must not be empty; an even
// count gives the upper middle, index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number; raising it to 1 leaves the medians at least one
  // sample.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const size_t files = argc > 2 ? static_cast<size_t>(std::max(1, std::atoi(argv[2]))) : 5000;
  const int copies = argc > 3 ? std::max(0, std::atoi(argv[3])) : 99;
  vr::Meta meta = big_meta(files);
  const std::string text = vr::meta_file_text(meta);
  const double mb = static_cast<double>(text.size()) / 1e6;
  // Checked once here because the timed loop dereferences the result without looking.
  if (!vr::meta_from_bytes(text)) {
    fprintf(stderr, "the record does not read back\n");
    return 1;
  }
  printf("meta.json of %zu files: %.2f MB\n", files, mb);
  std::vector<double> reader, plain;
  for (int r = 0; r < rounds; ++r) {
    // Both parses feed this sum, which is printed, so their results count as used.
    size_t sink = 0;
    const double a = seconds_of([&] { sink += vr::meta_from_bytes(text)->files.size(); });
    const double b = seconds_of([&] { sink += nlohmann::json::parse(text).size(); });
    reader.push_back(mb / a);
    plain.push_back(mb / b);
    printf("round %2d: reader %7.1f MB/s, plain parse %7.1f MB/s (%zu)\n", r + 1, reader.back(), plain.back(), sink);
  }
  const double mr = median(reader), mp = median(plain);
  printf("median: reader %.1f MB/s, plain parse %.1f MB/s, ratio %.2fx\n", mr, mp, mr / mp);
  if (copies == 0) return 0;

  // The store: `copies` records of that size, each with its files folder.
  std::string folder = (std::filesystem::temp_directory_path() / "vr-records-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so folder then holds the real name.
  if (!::mkdtemp(folder.data())) return 1;
  vr::testing::FakeApp app;
  app.data = folder;
  double total_mb = 0;
  for (int n = 0; n < copies; ++n) {
    meta.id = "dbench" + std::string(7, static_cast<char>('a' + n % 26));
    // Two letters tell the ids apart: n = 30 gives 'e' (30 % 26 = 4) and here 'b' (30 / 26 = 1),
    // so dbencheeeeebe.
    meta.id[11] = static_cast<char>('a' + n / 26);
    meta.slug = "talk-" + std::to_string(n);
    const std::filesystem::path deck = std::filesystem::path(folder) / "offline" / meta.id;
    // v12 matches the version set in big_meta; the files folder stays empty.
    std::filesystem::create_directories(deck / "v12" / "files");
    const std::string record = vr::meta_file_text(meta);
    // The temporary stream closes at the end of this statement, so the record is written out
    // before the scans.
    std::ofstream(deck / "meta.json", std::ios::binary) << record;
    total_mb += static_cast<double>(record.size()) / 1e6;
  }
  std::vector<double> scans;
  // A third of the rounds, but at least one: 15 give 5, and 2 give 1.
  for (int r = 0; r < std::max(1, rounds / 3); ++r) {
    scans.push_back(seconds_of([&] { vr::rescan_offline_copies(app); }));
    printf("store of %d copies (%.1f MB): read in %.3f s, %zu listed\n", copies, total_mb, scans.back(),
           vr::offline_index_snapshot().size());
  }
  printf("median: the store read in %.3f s (%.1f MB/s)\n", median(scans), total_mb / median(scans));
  std::filesystem::remove_all(folder);
  return 0;
}

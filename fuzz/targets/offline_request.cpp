// A request to the offline server: its method, target and Host header, one
// line each, against a store holding one saved copy.
#include <string>

#include "data_folder.h"
#include "input.h"
#include "offline/index.h"
#include "offline/records.h"
#include "offline/server.h"
#include "util/digest.h"

namespace {

// One saved copy, as a commit leaves it, read into the index.
void save_one_copy(vr::fuzz::AppInFolder& setup) {
  const std::string folder = "data/offline/dfuzzfuzzfuzz/";
  vr::Meta meta;
  meta.id = "dfuzzfuzzfuzz";
  meta.handle = "ana";
  meta.slug = "talk";
  meta.title = "Talk";
  meta.version = 3;
  meta.savedAt = 1700000000000;
  const std::pair<std::string, std::string> files[] = {
      {"index.html", "<html><head><title>t</title></head><body><script src=app.js></script></body></html>"},
      {"app.js", "console.log(1)"},
      {"assets/deck.css", "body{margin:0}"},
      {"assets/caf\xC3\xA9 1.svg", "<svg/>"},
  };
  for (const auto& [path, bytes] : files) {
    meta.files[path] = vr::FileEntry{vr::sha256_hex(bytes), bytes.size(), "text/plain"};
    meta.bytes += bytes.size();
    setup.folder.write(folder + "v3/files/" + path, bytes);
  }
  setup.folder.write(folder + "meta.json", vr::meta_file_text(meta));
  vr::rescan_offline_copies(setup.app);
  if (vr::offline_index_snapshot().size() != 1) vr::fuzz::fail("the fuzz store's copy was not read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vr::fuzz::AppInFolder setup;
  static bool saved = (save_one_copy(setup), true);
  (void)saved;
  const auto parts = vr::fuzz::split_lines(vr::fuzz::text_of(data, size), 3);
  vr::OfflineRequest request;
  request.method = parts[0];
  if (parts.size() > 1) request.target = parts[1];
  if (parts.size() > 2) request.host = parts[2];
  vr::offline_reply(request, vr::OFFLINE_SERVER_PORT);
  return 0;
}

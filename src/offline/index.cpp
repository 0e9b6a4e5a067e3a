#include "offline/index.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "offline/store.h"
#include "tray/tray.h"
#include "util/file.h"

namespace vr {
namespace {

using CopyMap = std::map<std::string, std::shared_ptr<const SavedCopy>, std::less<>>;

struct OfflineIndex {
  std::mutex mutex;
  std::condition_variable scanned;
  std::shared_ptr<const CopyMap> copies = std::make_shared<const CopyMap>();
  // Counts the swaps, so a reader can tell whether the map it holds is
  // still the current one without taking the lock.
  std::atomic<uint64_t> swaps{0};
  uint64_t scans_started = 0;
  uint64_t swapped_scan = 0;  // the number of the scan whose map is in place
  unsigned running = 0;       // scans started and not finished
};

OfflineIndex& offline_index() {
  static OfflineIndex index;
  return index;
}

std::string key_of(std::string_view handle, std::string_view slug) {
  std::string key;
  key.reserve(handle.size() + 1 + slug.size());
  key.append(handle).append("/").append(slug);
  return key;
}

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Nothing is locked while the store is read.
CopyMap read_store(const std::string& root) {
  CopyMap copies;
  std::error_code error;
  std::filesystem::directory_iterator listing(root, error);
  if (error) return copies;
  for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string folder = it->path().string();
    auto text = read_file(folder + "/meta.json");
    if (!text) continue;
    auto meta = meta_from_bytes(*text);
    if (!meta || !is_rera_id(meta->id)) continue;
    std::string files_dir = folder + "/" + version_dir_name(meta->version) + "/files";
    if (!is_folder(files_dir)) continue;
    std::string key = key_of(meta->handle, meta->slug);
    copies.insert_or_assign(std::move(key),
                            std::make_shared<const SavedCopy>(SavedCopy{std::move(files_dir), std::move(*meta)}));
  }
  return copies;
}

// Takes the number of a scan about to start.
uint64_t number_scan() {
  OfflineIndex& index = offline_index();
  std::lock_guard lock(index.mutex);
  ++index.running;
  return ++index.scans_started;
}

void run_scan(App& app, uint64_t scan) {
  std::shared_ptr<const CopyMap> copies = std::make_shared<const CopyMap>(read_store(offline_store_root(app)));
  OfflineIndex& index = offline_index();
  {
    std::lock_guard lock(index.mutex);
    if (scan > index.swapped_scan) {
      index.copies.swap(copies);
      index.swapped_scan = scan;
      index.swaps.fetch_add(1, std::memory_order_release);
    }
    --index.running;
  }
  index.scanned.notify_all();
  // The replaced map is freed here, outside the lock.
}

}  // namespace

void rescan_offline_copies(App& app) { run_scan(app, number_scan()); }

void start_offline_scan(App& app) {
  // Numbered before the thread starts, so a wait from here on waits for it.
  const uint64_t scan = number_scan();
  App* handle = &app;
  std::thread([handle, scan] {
    run_scan(*handle, scan);
    request_tray_rebuild(*handle);
  }).detach();
}

void wait_for_offline_scan() {
  OfflineIndex& index = offline_index();
  std::unique_lock lock(index.mutex);
  index.scanned.wait(lock, [&] { return index.running == 0; });
}

SavedCopies offline_index_snapshot() {
  SavedCopies copies;
  {
    OfflineIndex& index = offline_index();
    std::lock_guard lock(index.mutex);
    copies.reserve(index.copies->size());
    for (const auto& [key, copy] : *index.copies) copies.push_back(copy);
  }
  std::stable_sort(copies.begin(), copies.end(),
                   [](const auto& a, const auto& b) { return a->meta.savedAt > b->meta.savedAt; });
  return copies;
}

const SavedCopy* find_saved_copy(std::string_view handle, std::string_view slug) {
  // Each thread keeps the map it last looked in, and takes the lock only
  // when a rescan has swapped in another: the server's workers never wait
  // on each other here.
  thread_local struct {
    uint64_t swaps = UINT64_MAX;
    std::shared_ptr<const CopyMap> copies;
  } held;
  OfflineIndex& index = offline_index();
  if (index.swaps.load(std::memory_order_acquire) != held.swaps) {
    std::lock_guard lock(index.mutex);
    held.copies = index.copies;
    held.swaps = index.swaps.load(std::memory_order_relaxed);
  }
  const std::string key = key_of(handle, slug);
  auto found = held.copies->find(key);
  return found == held.copies->end() ? nullptr : found->second.get();
}

uint64_t other_decks_bytes(const SavedCopies& snapshot, std::string_view id) {
  // A hand-made record cannot wrap the sum round to a small number.
  uint64_t sum = 0;
  for (const auto& copy : snapshot)
    if (copy->meta.id != id && __builtin_add_overflow(sum, copy->meta.bytes, &sum)) return UINT64_MAX;
  return sum;
}

uint64_t count_other_decks(const SavedCopies& snapshot, std::string_view id) {
  return static_cast<uint64_t>(
      std::count_if(snapshot.begin(), snapshot.end(), [&](const auto& copy) { return copy->meta.id != id; }));
}

nlohmann::ordered_json offline_list_view() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& copy : offline_index_snapshot()) list.push_back(meta_view_json(meta_view_of(copy->meta)));
  return list;
}

}  // namespace vr

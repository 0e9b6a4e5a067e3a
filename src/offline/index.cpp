#include "offline/index.h"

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

// What the index holds: each copy under the name of its folder in the store,
// and the same copies under "handle/slug", the key they are served by.
struct Copies {
  CopyMap by_folder;
  CopyMap by_key;
};

struct OfflineIndex {
  std::mutex mutex;
  std::condition_variable scanned;
  std::shared_ptr<const Copies> copies = std::make_shared<const Copies>();
  // Counts the swaps, so a reader can tell whether the copies it holds are
  // still the current ones without taking the lock.
  std::atomic<uint64_t> swaps{0};
  // Numbers every scan at its start and every change of one folder, in order.
  uint64_t clock = 0;
  uint64_t swapped_scan = 0;  // the number of the scan whose reading is in place
  unsigned running = 0;       // scans started and not finished
  // While scans run: each folder changed meanwhile, with the number of its
  // last change, which a scan that started earlier must not undo.
  std::map<std::string, uint64_t, std::less<>> changed;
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

// The copy in the folder `folder` of the store, or nullptr. The deck's
// folder, its version folder and its files folder must each be a folder
// and no link: a copy behind a link is not saved.
std::shared_ptr<const SavedCopy> read_copy(const DirHandle& store, const std::string& root, const std::string& folder) {
  auto deck = open_dir_below(store, folder, false);
  if (deck.index() != 0) return nullptr;
  auto text = read_regular_file_bytes_at(std::get<DirHandle>(deck).fd(), "meta.json", kMaxReadFileBytes);
  if (text.index() != 0) return nullptr;
  auto meta = meta_from_bytes(std::get<FileBytes>(text).view());
  if (!meta || !is_rera_id(meta->id)) return nullptr;
  const std::string files = version_dir_name(meta->version) + "/files";
  if (open_dir_below(std::get<DirHandle>(deck), files, false).index() != 0) return nullptr;
  return std::make_shared<const SavedCopy>(SavedCopy{root, folder + "/" + files, std::move(*meta)});
}

// Nothing is locked while the store is read. Each deck folder is put right
// before it is read.
CopyMap read_store(const std::string& root) {
  CopyMap copies;
  auto opened = open_store_root(root, false);
  auto* store = std::get_if<DirHandle>(&opened);
  if (!store) return copies;
  std::error_code error;
  std::filesystem::directory_iterator listing(root, error);
  if (error) return copies;
  for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    tidy_deck_folder(*store, name);
    if (auto copy = read_copy(*store, root, name)) copies.insert_or_assign(name, std::move(copy));
  }
  return copies;
}

// The copies with their keys. Two records with one handle and slug share a
// key: the folder last in byte order has it.
std::shared_ptr<const Copies> keyed(CopyMap by_folder) {
  auto copies = std::make_shared<Copies>();
  for (const auto& [folder, copy] : by_folder)
    copies->by_key.insert_or_assign(key_of(copy->meta.handle, copy->meta.slug), copy);
  copies->by_folder = std::move(by_folder);
  return copies;
}

// Puts `copies` in place; the caller holds the lock. The replaced copies are
// handed back, to be freed outside it.
std::shared_ptr<const Copies> swap_in(OfflineIndex& index, std::shared_ptr<const Copies> copies) {
  index.copies.swap(copies);
  index.swaps.fetch_add(1, std::memory_order_release);
  return copies;
}

uint64_t number_scan() {
  OfflineIndex& index = offline_index();
  std::lock_guard lock(index.mutex);
  ++index.running;
  return ++index.clock;
}

void run_scan(App& app, uint64_t scan) {
  CopyMap read = read_store(offline_store_root(app));
  OfflineIndex& index = offline_index();
  std::shared_ptr<const Copies> replaced;
  {
    std::lock_guard lock(index.mutex);
    if (scan > index.swapped_scan) {
      // A folder changed since this scan began keeps its change.
      for (const auto& [folder, when] : index.changed) {
        if (when < scan) continue;
        auto now = index.copies->by_folder.find(folder);
        if (now == index.copies->by_folder.end())
          read.erase(folder);
        else
          read.insert_or_assign(folder, now->second);
      }
      replaced = swap_in(index, keyed(std::move(read)));
      index.swapped_scan = scan;
    }
    if (--index.running == 0) index.changed.clear();
  }
  index.scanned.notify_all();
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

void set_offline_copy(std::string_view folder, std::shared_ptr<const SavedCopy> copy) {
  OfflineIndex& index = offline_index();
  std::shared_ptr<const Copies> replaced;
  std::lock_guard lock(index.mutex);
  CopyMap by_folder = index.copies->by_folder;
  if (copy)
    by_folder.insert_or_assign(std::string(folder), std::move(copy));
  else if (auto found = by_folder.find(folder); found != by_folder.end())
    by_folder.erase(found);
  const uint64_t when = ++index.clock;
  if (index.running > 0) index.changed.insert_or_assign(std::string(folder), when);
  replaced = swap_in(index, keyed(std::move(by_folder)));
}

SavedCopies offline_index_snapshot() {
  SavedCopies copies;
  {
    OfflineIndex& index = offline_index();
    std::lock_guard lock(index.mutex);
    copies.reserve(index.copies->by_key.size());
    for (const auto& [key, copy] : index.copies->by_key) copies.push_back(copy);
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
    std::shared_ptr<const Copies> copies;
  } held;
  OfflineIndex& index = offline_index();
  if (index.swaps.load(std::memory_order_acquire) != held.swaps) {
    std::lock_guard lock(index.mutex);
    held.copies = index.copies;
    held.swaps = index.swaps.load(std::memory_order_relaxed);
  }
  const std::string key = key_of(handle, slug);
  auto found = held.copies->by_key.find(key);
  return found == held.copies->by_key.end() ? nullptr : found->second.get();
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

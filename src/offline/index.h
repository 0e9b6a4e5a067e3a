#pragma once
// The offline index: the saved copies that can be presented, in memory,
// keyed by "handle/slug". It is read whole from the store at start-up (on a
// thread of its own); a commit or a removal then changes the entry of its
// own deck folder alone. It never changes the store.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform.h"
#include "offline/records.h"

namespace vr {

// One committed copy. Never changed once in the index, so readers share it.
struct SavedCopy {
  // The store's folder as the application names it (it may be reached
  // through a link), and the copy's files folder below it,
  // "<folder>/v<version>/files", whose parts are never links.
  std::string store_root;
  std::string files_below;
  Meta meta;
  std::string files_dir() const { return store_root + "/" + files_below; }
};

using SavedCopies = std::vector<std::shared_ptr<const SavedCopy>>;

// Reads the store and replaces the index with what it finds; never fails.
// Each deck folder is first put right after a commit or a removal cut short
// (tidy_deck_folder), so a scan runs while nothing else changes the store:
// at start-up, before any command, and the commands that change the store
// wait for it. When scans overlap, a scan that started before the one last
// swapped in is dropped, so an older view of the store never replaces a
// newer one.
void rescan_offline_copies(App& app);

// The start-up scan: rescans on a thread of its own and then asks for a tray
// rebuild. Returns at once.
void start_offline_scan(App& app);

// Waits while a scan is running (at start-up: until the store has been read
// once); returns at once when none is. Never called on the main thread: the
// commands that wait run off it, and the tray shows the last complete index.
void wait_for_offline_scan();

// After a commit or a removal: the copy now in the store folder `folder`
// (the deck id), or nullptr when it holds none. A scan that began before
// this change does not undo it when it ends.
void set_offline_copy(std::string_view folder, std::shared_ptr<const SavedCopy> copy);

// Every copy, newest savedAt first (equal times in key order).
SavedCopies offline_index_snapshot();

// The copy saved under this handle and slug (bytes compared exactly), or
// nullptr. The copy stays valid on the calling thread until its next call.
const SavedCopy* find_saved_copy(std::string_view handle, std::string_view slug);

uint64_t other_decks_bytes(const SavedCopies& snapshot, std::string_view id);
uint64_t count_other_decks(const SavedCopies& snapshot, std::string_view id);

// The answer of offline_list and the payload of the "offline" event: the
// MetaView of every copy, newest first.
nlohmann::ordered_json offline_list_view();

}  // namespace vr

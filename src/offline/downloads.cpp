#include "offline/downloads.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "app/windows/window_services.h"
#include "bridge/events.h"
#include "offline/index.h"
#include "offline/store.h"
#include "tray/tray.h"
#include "util/ascii.h"
#include "util/digest.h"
#include "util/file.h"
#include "util/io_text.h"
#include "util/process_value.h"
#include "util/unicode_text.h"
#include "util/url.h"

namespace vr {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kDefaultType = "application/octet-stream";
constexpr std::string_view kNotStarted = "That download wasn't started.";

OfflineAnswer refuse(std::string_view text) { return OfflineAnswer(std::in_place_index<1>, std::string(text)); }
OfflineAnswer refuse(const std::error_code& error) { return refuse(io_error_text(error)); }
OfflineAnswer answer(ordered_json value) { return OfflineAnswer(std::in_place_index<0>, std::move(value)); }

// The first `count` characters of UTF-8 text.
std::string first_characters(std::string_view text, size_t count) {
  size_t length = 0;
  for (std::string_view ch : utf8_characters(text)) {
    if (count-- == 0) break;
    length += ch.size();
  }
  return std::string(text.substr(0, length));
}

// Staging manifests are read again by every offline_put of a download; the
// last one read is kept while its file stays the same (it is only ever
// replaced by a rename, which gives it a new inode).
struct CachedManifest {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  std::shared_ptr<const Meta> meta;

  bool same_file(const std::string& p, const struct stat& st) const {
    return p == path && st.st_dev == device && st.st_ino == inode && st.st_size == size &&
           st.st_mtim.tv_sec == modified.tv_sec && st.st_mtim.tv_nsec == modified.tv_nsec &&
           st.st_ctim.tv_sec == changed.tv_sec && st.st_ctim.tv_nsec == changed.tv_nsec;
  }
};

Guarded<std::optional<CachedManifest>>& manifest_cache() {
  static Guarded<std::optional<CachedManifest>> cache;
  return cache;
}

// The value of a request header when it is present and holds only tab and
// 0x20-0x7E; nullopt otherwise.
std::optional<std::string_view> header_value(const std::map<std::string, std::string>& headers,
                                             const std::string& name) {
  auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  for (char ch : found->second) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string_view(found->second);
}

// Decimal digits of an unsigned 32-bit number, one leading "+" allowed.
std::optional<uint32_t> parse_version(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

IoResult<DirHandle> open_in_store(App& app, std::string_view relative, bool create) {
  auto root = open_store_root(offline_store_root(app), create);
  if (auto* error = std::get_if<std::error_code>(&root)) return *error;
  return open_dir_below(std::get<DirHandle>(root), relative, create);
}

// The staging "manifest.json" of a deck's download, or nullptr when it is
// missing, unreadable or malformed. Nothing is read through a link: a deck
// folder or staging folder that is a link holds no download.
std::shared_ptr<const Meta> read_staged_manifest(App& app, std::string_view id, uint32_t version) {
  const std::string relative = std::string(id) + "/" + staging_dir_name(version);
  auto staging = open_in_store(app, relative, false);
  if (staging.index() != 0) return nullptr;
  const int dir = std::get<DirHandle>(staging).fd();
  const std::string path = offline_store_root(app) + "/" + relative + "/manifest.json";
  struct stat st;
  if (::fstatat(dir, "manifest.json", &st, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
  auto cached = manifest_cache().with([&](const auto& cache) -> std::shared_ptr<const Meta> {
    return cache && cache->same_file(path, st) ? cache->meta : nullptr;
  });
  if (cached) return cached;
  auto text = read_regular_file_bytes_at(dir, "manifest.json", kMaxReadFileBytes);
  if (text.index() != 0) return nullptr;
  auto meta = meta_from_bytes(std::get<FileBytes>(text).view());
  if (!meta) return nullptr;
  auto shared = std::make_shared<const Meta>(std::move(*meta));
  manifest_cache().with([&](auto& cache) {
    cache = CachedManifest{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, shared};
  });
  return shared;
}

// How the staged folder was put in place, so that it can be put back.
enum class Moved {
  Renamed,     // there was no folder of that version
  Swapped,     // the one there is now under the staging name
  MovedAside,  // the one there is now "<target>.replaced" (no swap on this file system)
};

// Puts the staged folder in place as `target`. An existing folder of that
// name is swapped with it in one step and so ends up under the staging name;
// where the file system cannot swap, it is first moved aside.
std::variant<Moved, std::error_code> move_into_place(const DirHandle& deck, const std::string& staging,
                                                     const std::string& target) {
  const int dir = deck.fd();
  if (::renameat2(dir, staging.c_str(), dir, target.c_str(), RENAME_EXCHANGE) == 0) return Moved::Swapped;
  const int err = errno;
  if (err == ENOENT) {
    if (::renameat(dir, staging.c_str(), dir, target.c_str()) != 0)
      return std::error_code(errno, std::system_category());
    return Moved::Renamed;
  }
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return std::error_code(err, std::system_category());
  const std::string aside = target + ".replaced";
  remove_tree(deck, aside);
  if (::renameat(dir, target.c_str(), dir, aside.c_str()) != 0) return std::error_code(errno, std::system_category());
  if (::renameat(dir, staging.c_str(), dir, target.c_str()) != 0) {
    const std::error_code failure(errno, std::system_category());
    ::renameat(dir, aside.c_str(), dir, target.c_str());
    return failure;
  }
  return Moved::MovedAside;
}

// Undoes move_into_place: the staged folder goes back under its name, and
// the copy it replaced back in place.
void move_back(const DirHandle& deck, const std::string& staging, const std::string& target, Moved moved) {
  const int dir = deck.fd();
  switch (moved) {
    case Moved::Swapped:
      ::renameat2(dir, staging.c_str(), dir, target.c_str(), RENAME_EXCHANGE);
      break;
    case Moved::Renamed:
      ::renameat(dir, target.c_str(), dir, staging.c_str());
      break;
    case Moved::MovedAside:
      ::renameat(dir, target.c_str(), dir, staging.c_str());
      ::renameat(dir, (target + ".replaced").c_str(), dir, target.c_str());
      break;
  }
}

// After a commit or a removal: the index, the tray and the pages.
void tell_everyone(App& app, const ordered_json& list) {
  request_tray_rebuild(app);
  emit_offline_list(app, list);
}

}  // namespace

OfflineAnswer offline_begin(App& app, const Manifest& manifest) {
  // 1. The deck's details.
  if (!is_rera_id(manifest.id) || !is_name_run(manifest.handle, 39) || !is_name_run(manifest.slug, 64) ||
      manifest.version == 0)
    return refuse("That deck's details don't look right.");
  // 2. The number of files.
  if (manifest.files.empty() || manifest.files.size() > MAX_RERA_FILES) return refuse("A deck has 1\u20135000 files.");
  // 3. Each listed file; a path listed again replaces the earlier entry, and
  // both sizes count.
  FileEntries files;
  uint64_t total = 0;
  for (const ManifestFile& file : manifest.files) {
    if (!split_safe_path(file.path) || !is_sha256_hex(file.sha256) || file.size > MAX_OFFLINE_FILE_BYTES)
      return refuse("Refusing a file the host should never have listed: " + file.path);
    std::string type = file.type.empty() ? std::string(kDefaultType) : first_characters(file.type, 100);
    files.insert_or_assign(file.path, FileEntry{file.sha256, file.size, std::move(type)});
    total += file.size;
  }
  // 4.-6. The limits of one deck and of all saved decks; this deck's own
  // saved copy does not count.
  if (total > MAX_OFFLINE_RERA_BYTES) return refuse("This deck is too large to keep offline.");
  wait_for_offline_scan();
  uint64_t others = other_decks_bytes(offline_index_snapshot(), manifest.id);
  if (others > MAX_OFFLINE_TOTAL_BYTES || others + total > MAX_OFFLINE_TOTAL_BYTES)
    return refuse("Your offline decks would take more than 5 GB. Remove one first.");
  if (count_other_decks(offline_index_snapshot(), manifest.id) > MAX_OFFLINE_DECKS - 1)
    return refuse("Up to 100 decks can be kept offline. Remove one first.");
  // 7. The page every copy opens on.
  if (!find_index_html(files)) return refuse("The deck has no index.html.");

  // 8. The record of the download.
  Meta meta;
  meta.id = manifest.id;
  meta.handle = manifest.handle;
  meta.slug = manifest.slug;
  meta.title = first_characters(manifest.title, 200);
  meta.version = manifest.version;
  meta.bytes = total;
  meta.savedAt = 0;
  meta.publishedAt = manifest.publishedAt;
  meta.files = std::move(files);

  // 9. The staging folder.
  auto dir = offline_rera_dir(app, manifest.id);
  if (dir.index() == 1) return refuse(std::get<1>(dir));
  const std::string staging_name = staging_dir_name(manifest.version);
  auto staging = open_in_store(app, manifest.id + "/" + staging_name, true);
  if (auto* error = std::get_if<std::error_code>(&staging)) return refuse(*error);
  const DirHandle& staged = std::get<DirHandle>(staging);
  auto files_dir = open_dir_below(staged, "files", true);
  if (auto* error = std::get_if<std::error_code>(&files_dir)) return refuse(*error);

  // 10. The same file list resumes the download; any other starts it over.
  auto before = read_staged_manifest(app, manifest.id, manifest.version);
  if (!before || !same_file_entries(before->files, meta.files)) {
    files_dir = DirHandle();
    remove_tree(staged, "files");
    files_dir = open_dir_below(staged, "files", true);
    if (auto* error = std::get_if<std::error_code>(&files_dir)) return refuse(*error);
  }

  // 11. The record, also when resuming.
  if (auto error = save_meta(staged, "manifest.json", meta)) return refuse(*error);

  // 12. The files already staged whole.
  ordered_json saved = ordered_json::array();
  for (const auto& [path, entry] : meta.files) {
    auto safe = split_safe_path(path);
    if (safe && has_file_of_size(std::get<DirHandle>(files_dir), *safe, entry.size)) saved.push_back(path);
  }
  return answer(std::move(saved));
}

OfflineAnswer offline_put(App& app, const std::map<std::string, std::string>& headers, std::string_view body) {
  // 2. The headers, each tested before the next is read.
  auto deck = header_value(headers, "x-deck");
  if (!deck) return refuse("missing x-deck");
  auto version_text = header_value(headers, "x-version");
  if (!version_text) return refuse("missing x-version");
  auto version = parse_version(*version_text);
  if (!version) return refuse("bad x-version");
  auto path_text = header_value(headers, "x-path");
  if (!path_text) return refuse("missing x-path");
  auto path = utf8_text(percent_decode(*path_text));
  if (!path) return refuse("bad x-path");
  auto sha256 = header_value(headers, "x-sha256");
  if (!sha256) return refuse("missing x-sha256");

  // 3. The download it belongs to, once the start-up has put the store right.
  wait_for_offline_scan();
  auto dir = offline_rera_dir(app, *deck);
  if (dir.index() == 1) return refuse(std::get<1>(dir));
  auto staged = read_staged_manifest(app, *deck, *version);
  if (!staged) return refuse(kNotStarted);

  // 4.-6. The file against its entry: digest and length first, then the
  // bytes themselves. Nothing is written before all of them agree.
  auto entry = staged->files.find(*path);
  if (entry == staged->files.end()) return refuse("That file isn't in the deck.");
  if (entry->second.sha256 != *sha256 || entry->second.size != body.size())
    return refuse(*path + " doesn't match the manifest.");
  if (sha256_hex(body) != entry->second.sha256)
    return refuse(*path + " arrived damaged (its hash doesn't match). Try again.");

  // 7., 8. Stored beside its final name, flushed, moved into place.
  auto safe = split_safe_path(*path);
  if (!safe) return refuse("Bad path.");
  auto files_dir = open_in_store(app, std::string(*deck) + "/" + staging_dir_name(*version) + "/files", true);
  if (auto* error = std::get_if<std::error_code>(&files_dir)) return refuse(*error);
  if (auto error = write_store_file(std::get<DirHandle>(files_dir), *safe, body)) return refuse(*error);
  return answer(nullptr);
}

OfflineAnswer offline_commit(App& app, std::string_view id, uint32_t version) {
  // 1. The staged download, once the start-up has put the store right.
  wait_for_offline_scan();
  auto dir = offline_rera_dir(app, id);
  if (dir.index() == 1) return refuse(std::get<1>(dir));
  auto staged = read_staged_manifest(app, id, version);
  if (!staged) return refuse(kNotStarted);
  Meta meta = *staged;
  const std::string deck_id(id);
  const std::string staging_name = staging_dir_name(version);
  const std::string target_name = version_dir_name(version);

  // 2. Every file present with its size (not hashed again), a regular file
  // below the staged folder: a link planted there counts as missing.
  auto files_dir = open_in_store(app, deck_id + "/" + staging_name + "/files", false);
  for (const auto& [path, entry] : meta.files) {
    auto safe = split_safe_path(path);
    if (!safe || files_dir.index() != 0 || !has_file_of_size(std::get<DirHandle>(files_dir), *safe, entry.size))
      return refuse(path + " is still missing.");
  }
  files_dir = DirHandle();

  // 3.-5. The new record is written beside the old one before anything
  // moves; then the staged version takes the place of any copy of that
  // version in one step, and the record takes the place of the old one. A
  // step that fails puts back what moved: the old copy stays whole, and the
  // download can be committed again. A commit cut short (the process killed)
  // is finished or undone by the next start, which finds the new record
  // beside the old one (tidy_deck_folder): the copy is the old one whole or
  // the new one whole, also when the same version is saved again with
  // another file list.
  auto deck = open_in_store(app, deck_id, false);
  if (auto* error = std::get_if<std::error_code>(&deck)) return refuse(*error);
  const DirHandle& deck_dir = std::get<DirHandle>(deck);
  auto undo_record = [&] { ::unlinkat(deck_dir.fd(), "meta.json.tmp", 0); };
  meta.savedAt = now_millis();
  if (auto error = write_meta_beside(deck_dir, "meta.json", meta)) {
    undo_record();
    return refuse(*error);
  }
  auto moved = move_into_place(deck_dir, staging_name, target_name);
  if (auto* error = std::get_if<std::error_code>(&moved)) {
    undo_record();
    return refuse(*error);
  }
  if (auto error = put_meta_in_place(deck_dir, "meta.json")) {
    move_back(deck_dir, staging_name, target_name, std::get<Moved>(moved));
    undo_record();
    return refuse(*error);
  }

  // 7. The index first, so the new copy is what is served ...
  set_offline_copy(deck_id, std::make_shared<const SavedCopy>(
                                SavedCopy{offline_store_root(app), deck_id + "/" + target_name + "/files", meta}));
  const ordered_json list = offline_list_view();

  // 6. ... and only then every other folder of the deck goes: older versions,
  // the copy this one replaced, other staging folders. Plain files stay.
  for (const std::string& name : folders_in(deck_dir, true))
    if (name != target_name) remove_tree(deck_dir, name);

  tell_everyone(app, list);
  return answer(meta_view_json(meta_view_of(meta)));
}

OfflineAnswer offline_remove(App& app, std::string_view id) {
  wait_for_offline_scan();
  auto dir = offline_rera_dir(app, id);
  if (dir.index() == 1) return refuse(std::get<1>(dir));
  // Whatever stands at the deck's name goes, looked at without following
  // it: a link (one that leads nowhere included) loses the link, never what
  // it points to, so that the next save of the deck starts clean.
  struct stat st;
  if (::lstat(std::get<0>(dir).c_str(), &st) == 0) {
    auto root = open_store_root(offline_store_root(app), false);
    if (auto* error = std::get_if<std::error_code>(&root)) return refuse(*error);
    // The record goes before any file, and the copy leaves the index with
    // it: neither a removal cut short (the process killed) nor one that
    // fails midway leaves a copy listed with some of its files gone.
    if (auto deck = open_dir_below(std::get<DirHandle>(root), id, false); deck.index() == 0)
      ::unlinkat(std::get<DirHandle>(deck).fd(), "meta.json", 0);
    set_offline_copy(id, nullptr);
    if (auto error = remove_tree(std::get<DirHandle>(root), id)) return refuse(*error);
  }
  set_offline_copy(id, nullptr);
  tell_everyone(app, offline_list_view());
  return answer(nullptr);
}

}  // namespace vr

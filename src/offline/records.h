#pragma once
// The records of the offline store: a saved copy as "meta.json" and a
// staging "manifest.json" hold it (Meta, FileEntry), a copy as pages see it
// (MetaView), and a deck as the dashboard announces it (Manifest,
// ManifestFile). Each reads from a JSON object (keys in any order, unknown
// keys ignored) or from an array of its members in declared order.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/call_json.h"

namespace vr {

struct FileEntry {
  std::string sha256;  // 64 lowercase hexadecimal digits
  uint64_t size = 0;
  std::string type;  // the content type the file is served with
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// Deck-relative path -> entry, in ascending byte order of the paths.
using FileEntries = std::map<std::string, FileEntry>;

struct Meta {
  std::string id;
  std::string handle;
  std::string slug;
  std::string title;
  uint32_t version = 0;
  uint64_t bytes = 0;    // the sum of the listed sizes when the download began
  uint64_t savedAt = 0;  // milliseconds since the epoch; 0 while staging
  std::optional<uint64_t> publishedAt;
  FileEntries files;
  friend bool operator==(const Meta&, const Meta&) = default;
};

struct MetaView {
  std::string id;
  std::string handle;
  std::string slug;
  std::string title;
  uint32_t version = 0;
  uint64_t bytes = 0;
  uint64_t files = 0;  // how many files the copy has
  uint64_t savedAt = 0;
  std::optional<uint64_t> publishedAt;
};

struct ManifestFile {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
  std::string type;  // empty when not given
};

struct Manifest {
  std::string id;
  std::string handle;
  std::string slug;
  std::string title;  // empty when not given
  uint32_t version = 0;
  std::optional<uint64_t> publishedAt;
  std::vector<ManifestFile> files;
};

// A Meta from the bytes of a file, or the reader's description of what is
// wrong ("missing field `savedAt`", "duplicate field `id`", ...).
std::variant<Meta, std::string> meta_from_json(std::string_view bytes);
// The same, with every failure read as no record.
std::optional<Meta> meta_from_bytes(std::string_view bytes);
// "meta.json" and "manifest.json": two-space indent, keys in declared order.
std::string meta_file_text(const Meta& meta);

// The `manifest` argument of offline_begin, or the reader's description.
// `repeated`: the keys the call's text gave twice inside the value; one in
// the manifest or in one of its files is refused ("duplicate field `id`")
// before anything else is read, and so is a list that went past its limit
// ("too many repeated keys").
std::variant<Manifest, std::string> read_manifest(const nlohmann::json& value, const RepeatedKeys& repeated = {});

// The map as compact JSON, each entry's keys in the order sha256, size, type.
std::string file_entries_to_json(const FileEntries& files);
// The same paths with the same digest, size and type each.
bool same_file_entries(const FileEntries& a, const FileEntries& b);
// The entry keyed exactly "index.html", or nullptr.
const FileEntry* find_index_html(const FileEntries& files);

MetaView meta_view_of(const Meta& meta);
// Keys in the order id, handle, slug, title, version, bytes, files, savedAt,
// publishedAt (null when absent).
nlohmann::ordered_json meta_view_json(const MetaView& view);
std::string meta_view_to_json(const MetaView& view);

}  // namespace vr

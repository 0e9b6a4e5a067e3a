#include "offline/records.h"

#include <array>
#include <limits>
#include <set>
#include <span>
#include <stdexcept>

#include "util/json_text.h"

namespace vr {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

std::string quoted_key(std::string_view key) { return "`" + std::string(key) + "`"; }
std::string missing_field(std::string_view key) { return "missing field " + quoted_key(key); }

// The members of a record, in declared order, from an object (by key; an
// absent key gives nullptr) or from an array of `min_elements` up to all of
// them; otherwise the reader's description of the mismatch.
template <size_t N>
std::variant<std::array<const json*, N>, std::string> members_of(const json& value, std::string_view record,
                                                                   const std::array<std::string_view, N>& keys,
                                                                   size_t min_elements = N) {
  std::array<const json*, N> members{};
  if (value.is_object()) {
    for (size_t i = 0; i < N; ++i) {
      auto found = value.find(keys[i]);
      if (found != value.end()) members[i] = &*found;
    }
    return members;
  }
  if (value.is_array()) {
    if (value.size() < min_elements || value.size() > N)
      return json_invalid_length(value.size(), "struct " + std::string(record) + " with " + std::to_string(N) +
                                                   " elements");
    for (size_t i = 0; i < value.size(); ++i) members[i] = &value[i];
    return members;
  }
  return json_invalid_type(value, "struct " + std::string(record));
}

// Reads the members one by one; the first failure is kept. A required member
// that is absent is reported only when every member present has been read,
// as a streaming reader meets the end of the object last.
class Fields {
 public:
  template <size_t N>
  Fields(const std::array<const json*, N>& members, const std::array<std::string_view, N>& keys)
      : members_(members.data(), N), keys_(keys.data(), N) {}

  void text(size_t i, std::string& out, bool required = true) {
    const json* v = at(i, required);
    if (!v) return;
    if (!v->is_string()) return fail(json_invalid_type(*v, "a string"));
    out = v->get<std::string>();
  }

  template <typename T>
  void number(size_t i, T& out, std::string_view type) {
    const json* v = at(i, true);
    if (!v) return;
    auto n = json_unsigned(*v, std::numeric_limits<T>::max(), type);
    if (auto* why = std::get_if<std::string>(&n)) return fail(*why);
    out = static_cast<T>(std::get<uint64_t>(n));
  }

  // Absent or null: none.
  void optional_u64(size_t i, std::optional<uint64_t>& out) {
    const json* v = at(i, false);
    if (!v || v->is_null()) return;
    auto n = json_unsigned(*v, std::numeric_limits<uint64_t>::max(), "u64");
    if (auto* why = std::get_if<std::string>(&n)) return fail(*why);
    out = std::get<uint64_t>(n);
  }

  // A member read by `read`, which answers its failure's text.
  template <typename Read>
  void with(size_t i, Read read) {
    const json* v = at(i, true);
    if (!v) return;
    if (auto why = read(*v)) fail(*why);
  }

  std::optional<std::string> error() const {
    if (failure_) return failure_;
    if (first_missing_) return missing_field(keys_[*first_missing_]);
    return std::nullopt;
  }

 private:
  const json* at(size_t i, bool required) {
    if (failure_) return nullptr;
    if (!members_[i] && required && !first_missing_) first_missing_ = i;
    return members_[i];
  }
  void fail(std::string why) {
    if (!failure_) failure_ = std::move(why);
  }

  std::span<const json* const> members_;
  std::span<const std::string_view> keys_;
  std::optional<std::string> failure_;
  std::optional<size_t> first_missing_;
};

constexpr std::array<std::string_view, 3> kFileEntryKeys = {"sha256", "size", "type"};
constexpr std::array<std::string_view, 9> kMetaKeys = {"id",      "handle",  "slug",        "title", "version",
                                                       "bytes",   "savedAt", "publishedAt", "files"};
constexpr std::array<std::string_view, 7> kManifestKeys = {"id",      "handle",      "slug", "title",
                                                           "version", "publishedAt", "files"};
constexpr std::array<std::string_view, 4> kManifestFileKeys = {"path", "size", "sha256", "type"};

std::variant<FileEntry, std::string> read_file_entry(const json& value) {
  auto members = members_of(value, "FileEntry", kFileEntryKeys);
  if (auto* why = std::get_if<std::string>(&members)) return *why;
  Fields f(std::get<0>(members), kFileEntryKeys);
  FileEntry entry;
  f.text(0, entry.sha256);
  f.number(1, entry.size, "u64");
  f.text(2, entry.type);
  if (auto why = f.error()) return *why;
  return entry;
}

std::optional<std::string> read_file_entries(const json& value, FileEntries& out) {
  if (!value.is_object()) return json_invalid_type(value, "a map");
  for (const auto& [path, member] : value.items()) {
    auto entry = read_file_entry(member);
    if (auto* why = std::get_if<std::string>(&entry)) return *why;
    out.insert_or_assign(path, std::move(std::get<FileEntry>(entry)));
  }
  return std::nullopt;
}

std::variant<Meta, std::string> read_meta(const json& value) {
  auto members = members_of(value, "Meta", kMetaKeys);
  if (auto* why = std::get_if<std::string>(&members)) return *why;
  Fields f(std::get<0>(members), kMetaKeys);
  Meta meta;
  f.text(0, meta.id);
  f.text(1, meta.handle);
  f.text(2, meta.slug);
  f.text(3, meta.title);
  f.number(4, meta.version, "u32");
  f.number(5, meta.bytes, "u64");
  f.number(6, meta.savedAt, "u64");
  f.optional_u64(7, meta.publishedAt);
  f.with(8, [&](const json& v) { return read_file_entries(v, meta.files); });
  if (auto why = f.error()) return *why;
  return meta;
}

std::variant<ManifestFile, std::string> read_manifest_file(const json& value) {
  auto members = members_of(value, "ManifestFile", kManifestFileKeys, 3);
  if (auto* why = std::get_if<std::string>(&members)) return *why;
  Fields f(std::get<0>(members), kManifestFileKeys);
  ManifestFile file;
  f.text(0, file.path);
  f.number(1, file.size, "u64");
  f.text(2, file.sha256);
  f.text(3, file.type, false);
  if (auto why = f.error()) return *why;
  return file;
}

// A key met twice in one object of the text being read.
struct DuplicateKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

ordered_json file_entry_json(const FileEntry& entry) {
  ordered_json out = ordered_json::object();
  out["sha256"] = entry.sha256;
  out["size"] = entry.size;
  out["type"] = entry.type;
  return out;
}

ordered_json file_entries_json(const FileEntries& files) {
  ordered_json out = ordered_json::object();
  for (const auto& [path, entry] : files) out[path] = file_entry_json(entry);
  return out;
}

// Texts that are not UTF-8 are written with U+FFFD rather than failing.
template <typename Json>
std::string dump(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::variant<Meta, std::string> meta_from_json(std::string_view bytes) {
  // The tree keeps one member per key, so a field given twice is caught
  // while the text is read: in the record and in each of its file entries.
  // Keys of the files map itself are paths (a later one replaces an earlier
  // one), and members the record does not know are skipped unread.
  enum class Kind { Meta, Files, Entry, Other };
  struct Open {
    Kind kind;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Open> open;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: {
        Kind kind = Kind::Other;
        if (open.empty())
          kind = Kind::Meta;
        else if (open.back().kind == Kind::Meta && open.back().last_key == "files")
          kind = Kind::Files;
        else if (open.back().kind == Kind::Files)
          kind = Kind::Entry;
        open.push_back({kind, {}, {}});
        break;
      }
      case json::parse_event_t::array_start:
        open.push_back({Kind::Other, {}, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.empty()) {
          Open& top = open.back();
          top.last_key = parsed.get<std::string>();
          if ((top.kind == Kind::Meta || top.kind == Kind::Entry) && !top.keys.insert(top.last_key).second)
            throw DuplicateKey("duplicate field `" + top.last_key + "`");
        }
        break;
      default:
        break;
    }
    return true;
  };
  json value;
  try {
    value = json::parse(bytes.begin(), bytes.end(), watch);
  } catch (const DuplicateKey& e) {
    return std::string(e.what());
  } catch (const json::exception& e) {
    return std::string(e.what());
  }
  return read_meta(value);
}

std::optional<Meta> meta_from_bytes(std::string_view bytes) {
  auto meta = meta_from_json(bytes);
  if (auto* record = std::get_if<Meta>(&meta)) return std::move(*record);
  return std::nullopt;
}

std::string meta_file_text(const Meta& meta) {
  ordered_json out = ordered_json::object();
  out["id"] = meta.id;
  out["handle"] = meta.handle;
  out["slug"] = meta.slug;
  out["title"] = meta.title;
  out["version"] = meta.version;
  out["bytes"] = meta.bytes;
  out["savedAt"] = meta.savedAt;
  out["publishedAt"] = meta.publishedAt ? ordered_json(*meta.publishedAt) : ordered_json(nullptr);
  out["files"] = file_entries_json(meta.files);
  return dump(out, 2);
}

std::variant<Manifest, std::string> read_manifest(const json& value) {
  auto members = members_of(value, "Manifest", kManifestKeys);
  if (auto* why = std::get_if<std::string>(&members)) return *why;
  Fields f(std::get<0>(members), kManifestKeys);
  Manifest manifest;
  f.text(0, manifest.id);
  f.text(1, manifest.handle);
  f.text(2, manifest.slug);
  f.text(3, manifest.title, false);
  f.number(4, manifest.version, "u32");
  f.optional_u64(5, manifest.publishedAt);
  f.with(6, [&](const json& v) -> std::optional<std::string> {
    if (!v.is_array()) return json_invalid_type(v, "a sequence");
    manifest.files.reserve(v.size());
    for (const json& item : v) {
      auto file = read_manifest_file(item);
      if (auto* why = std::get_if<std::string>(&file)) return *why;
      manifest.files.push_back(std::move(std::get<ManifestFile>(file)));
    }
    return std::nullopt;
  });
  if (auto why = f.error()) return *why;
  return manifest;
}

std::string file_entries_to_json(const FileEntries& files) { return dump(file_entries_json(files)); }

bool same_file_entries(const FileEntries& a, const FileEntries& b) { return a == b; }

const FileEntry* find_index_html(const FileEntries& files) {
  auto found = files.find("index.html");
  return found == files.end() ? nullptr : &found->second;
}

MetaView meta_view_of(const Meta& meta) {
  return MetaView{meta.id,    meta.handle,       meta.slug,    meta.title,      meta.version,
                  meta.bytes, meta.files.size(), meta.savedAt, meta.publishedAt};
}

ordered_json meta_view_json(const MetaView& view) {
  ordered_json out = ordered_json::object();
  out["id"] = view.id;
  out["handle"] = view.handle;
  out["slug"] = view.slug;
  out["title"] = view.title;
  out["version"] = view.version;
  out["bytes"] = view.bytes;
  out["files"] = view.files;
  out["savedAt"] = view.savedAt;
  out["publishedAt"] = view.publishedAt ? ordered_json(*view.publishedAt) : ordered_json(nullptr);
  return out;
}

std::string meta_view_to_json(const MetaView& view) { return dump(meta_view_json(view)); }

}  // namespace vr

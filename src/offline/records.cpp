#include "offline/records.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "util/json_text.h"

namespace vr {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

std::string quoted_key(std::string_view key) { return "`" + std::string(key) + "`"; }
std::string missing_field(std::string_view key) { return "missing field " + quoted_key(key); }
std::string duplicate_field(std::string_view key) { return "duplicate field " + quoted_key(key); }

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

// Reads a Meta straight from the text, event by event, without a tree of the
// JSON in between: a saved copy's record lists up to 5,000 files, and the
// store is read whole at start-up.
//
// What does not fit is described as the record readers above describe it: a
// key given
// twice or text that is no JSON ends the read at once (those are met while
// the text is read); a value of the wrong kind, a missing field or an array
// of the wrong length is kept (the first one met) and the read goes on to the
// end of the text, an array's wrong length taking the place of what was
// found inside it.
class MetaReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  std::variant<Meta, std::string> read(std::string_view text) {
    if (!json::sax_parse(text.begin(), text.end(), this)) return std::move(stopped_);
    if (mismatch_) return std::move(*mismatch_);
    return std::move(meta_);
  }

  // --- scalars
  bool null() {
    next_value();
    if (slot_ != Slot::PublishedAt && slot_ != Slot::Ignore) wrong(json(nullptr));
    return true;
  }
  bool boolean(bool value) {
    next_value();
    if (slot_ != Slot::Ignore) wrong(json(value));
    return true;
  }
  bool number_integer(number_integer_t value) {
    // Negative numbers only ("-0" aside).
    if (value >= 0) return number_unsigned(static_cast<number_unsigned_t>(value));
    next_value();
    if (slot_ == Slot::Ignore) return true;
    if (is_number(slot_))
      keep(json_invalid_value(json(value), expected(slot_)));
    else
      wrong(json(value));
    return true;
  }
  bool number_unsigned(number_unsigned_t value) {
    next_value();
    switch (slot_) {
      case Slot::Ignore:
        break;
      case Slot::Version:
        if (value > UINT32_MAX)
          keep(json_invalid_value(json(value), "u32"));
        else
          meta_.version = static_cast<uint32_t>(value);
        break;
      case Slot::Bytes:
        meta_.bytes = value;
        break;
      case Slot::SavedAt:
        meta_.savedAt = value;
        break;
      case Slot::PublishedAt:
        meta_.publishedAt = value;
        break;
      case Slot::Size:
        entry_.size = value;
        break;
      default:
        wrong(json(value));
    }
    return true;
  }
  bool number_float(number_float_t value, const string_t&) {
    next_value();
    if (slot_ != Slot::Ignore) wrong(json(value));
    return true;
  }
  bool string(string_t& value) {
    next_value();
    switch (slot_) {
      case Slot::Ignore:
        break;
      case Slot::Id:
        meta_.id = std::move(value);
        break;
      case Slot::Handle:
        meta_.handle = std::move(value);
        break;
      case Slot::Slug:
        meta_.slug = std::move(value);
        break;
      case Slot::Title:
        meta_.title = std::move(value);
        break;
      case Slot::Sha256:
        entry_.sha256 = std::move(value);
        break;
      case Slot::Type:
        entry_.type = std::move(value);
        break;
      default:
        wrong(json(std::move(value)));
    }
    return true;
  }
  bool binary(binary_t&) { return stop("invalid type: bytes"); }

  // --- objects and arrays
  bool start_object(size_t) {
    if (skipping_) return ++skipping_, true;
    next_value();
    switch (slot_) {
      case Slot::Root:
        return open(Frame::MetaObject);
      case Slot::Files:
        return open(Frame::Files);
      case Slot::Entry:
        entry_ = FileEntry{};
        return open(Frame::EntryObject);
      default:
        if (slot_ != Slot::Ignore) wrong(json::object());
        skipping_ = 1;
        return true;
    }
  }
  bool start_array(size_t) {
    if (skipping_) return ++skipping_, true;
    next_value();
    switch (slot_) {
      case Slot::Root:
        return open(Frame::MetaArray);
      case Slot::Entry:
        entry_ = FileEntry{};
        return open(Frame::EntryArray);
      default:
        if (slot_ != Slot::Ignore) wrong(json::array());
        skipping_ = 1;
        return true;
    }
  }
  bool key(string_t& name) {
    if (skipping_) return true;
    Open& top = open_.back();
    if (top.frame == Frame::Files) {
      path_ = std::move(name);
      slot_ = Slot::Entry;
      return true;
    }
    const auto keys = keys_of(top.frame);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != name) continue;
      if (top.met & (1u << i)) return stop(duplicate_field(name));
      top.met |= 1u << i;
      slot_ = slot_of(top.frame, i);
      return true;
    }
    // A key the record does not have is skipped, but not given twice either.
    if (std::find(top.others.begin(), top.others.end(), name) != top.others.end())
      return stop(duplicate_field(name));
    top.others.push_back(std::move(name));
    slot_ = Slot::Ignore;
    return true;
  }
  bool end_object() {
    if (skipping_) return --skipping_, true;
    const Open top = std::move(open_.back());
    open_.pop_back();
    if (top.frame == Frame::Files) return true;
    const auto keys = keys_of(top.frame);
    for (size_t i = 0; i < keys.size(); ++i) {
      const bool optional = top.frame == Frame::MetaObject && slot_of(top.frame, i) == Slot::PublishedAt;
      if (!optional && !(top.met & (1u << i))) {
        keep(missing_field(keys[i]));
        break;
      }
    }
    if (top.frame == Frame::EntryObject) add_entry();
    return true;
  }
  bool end_array() {
    if (skipping_) return --skipping_, true;
    const Open top = std::move(open_.back());
    open_.pop_back();
    const bool meta = top.frame == Frame::MetaArray;
    if (top.met != keys_of(top.frame).size() && !top.mismatch_before) {
      mismatch_ = json_invalid_length(top.met, meta ? "struct Meta with 9 elements" : "struct FileEntry with 3 elements");
    }
    if (!meta) add_entry();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) { return stop(e.what()); }

 private:
  enum class Frame : uint8_t { MetaObject, MetaArray, Files, EntryObject, EntryArray };
  // Where the next value goes.
  enum class Slot : uint8_t {
    Root,
    Ignore,
    // The Meta's fields, in declared order.
    Id, Handle, Slug, Title, Version, Bytes, SavedAt, PublishedAt, Files,
    Entry,  // a value of the files map
    // A FileEntry's fields, in declared order.
    Sha256, Size, Type,
  };
  struct Open {
    Frame frame;
    bool mismatch_before = false;  // arrays: a mismatch was kept before this one began
    uint32_t met = 0;              // objects: the fields met, one bit each; arrays: the elements met
    std::vector<std::string> others;  // objects: the keys met that the record does not have
  };

  static std::span<const std::string_view> keys_of(Frame frame) {
    if (frame == Frame::MetaObject || frame == Frame::MetaArray) return kMetaKeys;
    return kFileEntryKeys;
  }
  static Slot slot_of(Frame frame, size_t i) {
    const Slot first = frame == Frame::MetaObject || frame == Frame::MetaArray ? Slot::Id : Slot::Sha256;
    return static_cast<Slot>(static_cast<size_t>(first) + i);
  }
  static bool is_number(Slot slot) {
    return slot == Slot::Version || slot == Slot::Bytes || slot == Slot::SavedAt || slot == Slot::PublishedAt ||
           slot == Slot::Size;
  }
  static std::string_view expected(Slot slot) {
    switch (slot) {
      case Slot::Root:
        return "struct Meta";
      case Slot::Entry:
        return "struct FileEntry";
      case Slot::Files:
        return "a map";
      case Slot::Version:
        return "u32";
      case Slot::Bytes:
      case Slot::SavedAt:
      case Slot::PublishedAt:
      case Slot::Size:
        return "u64";
      default:
        return "a string";
    }
  }

  // Every value begins here. Inside an array its slot is its position; in
  // an object, the key just read set it.
  void next_value() {
    if (skipping_) {
      slot_ = Slot::Ignore;
      return;
    }
    if (open_.empty()) {
      slot_ = Slot::Root;
      return;
    }
    Open& top = open_.back();
    if (top.frame == Frame::MetaArray || top.frame == Frame::EntryArray) {
      slot_ = top.met < keys_of(top.frame).size() ? slot_of(top.frame, top.met) : Slot::Ignore;
      ++top.met;
    }
  }
  bool open(Frame frame) {
    open_.push_back(Open{frame, mismatch_.has_value(), 0, {}});
    return true;
  }
  void add_entry() {
    // A saved record lists its paths in ascending order: each goes at the end.
    if (meta_.files.empty() || meta_.files.rbegin()->first < path_)
      meta_.files.emplace_hint(meta_.files.end(), std::move(path_), std::move(entry_));
    else
      meta_.files.insert_or_assign(std::move(path_), std::move(entry_));
  }
  void wrong(const json& value) { keep(json_invalid_type(value, expected(slot_))); }
  void keep(std::string why) {
    if (!mismatch_) mismatch_ = std::move(why);
  }
  bool stop(std::string why) {
    stopped_ = std::move(why);
    return false;
  }

  Meta meta_;
  FileEntry entry_;
  std::string path_;
  std::vector<Open> open_;
  Slot slot_ = Slot::Root;
  int skipping_ = 0;  // how deep inside a value that is not read
  std::optional<std::string> mismatch_;
  std::string stopped_;
};

ordered_json file_entry_json(const FileEntry& entry) {
  ordered_json out = ordered_json::object();
  out["sha256"] = entry.sha256;
  out["size"] = entry.size;
  out["type"] = entry.type;
  return out;
}

ordered_json file_entries_json(const FileEntries& files) {
  // The map holds each path once, in ascending order: each goes at the end
  // of the object as it is, without the search for an equal key that adding
  // by key makes (5,000 paths would take 12.5 million comparisons).
  ordered_json out = ordered_json::object();
  auto& members = out.get_ref<ordered_json::object_t&>();
  members.reserve(files.size());
  for (const auto& [path, entry] : files)
    members.ordered_json::object_t::Container::emplace_back(path, file_entry_json(entry));
  return out;
}

// Texts that are not UTF-8 are written with U+FFFD rather than failing.
template <typename Json>
std::string dump(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::variant<Meta, std::string> meta_from_json(std::string_view bytes) { return MetaReader().read(bytes); }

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

std::variant<Manifest, std::string> read_manifest(const json& value, const RepeatedKeys& repeated) {
  // A key given twice: in the manifest itself, or in an object of its files
  // (the member "files", or the seventh element of the array form).
  const std::string files = value.is_array() ? "/6/" : "/files/";
  for (const RepeatedKey& r : repeated.keys) {
    const bool in_a_file =
        r.object.starts_with(files) && r.object.find('/', files.size()) == std::string::npos;
    if (r.object.empty() || in_a_file) return duplicate_field(r.key);
  }
  if (repeated.past_limit) return std::string(kTooManyRepeatedKeys);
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

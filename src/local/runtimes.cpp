#include "local/runtimes.h"

#include <algorithm>
#include <utility>

#include "app/hooks.h"
#include "bridge/events.h"

namespace vr {
namespace {

constexpr char kEsc = '\x1b';

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

ReraRuntime& entry(ReraRuntimes& map, std::string_view key) {
  auto found = map.find(key);
  if (found == map.end()) found = map.emplace(std::string(key), ReraRuntime{}).first;
  return found->second;
}

void push_line(std::string_view key, std::string line) {
  rera_runtimes().with([&](ReraRuntimes& map) {
    ReraRuntime& rt = entry(map, key);
    rt.log.push_back(std::move(line));
    rt.log_total += 1;
    while (rt.log.size() > MAX_LOG_LINES) rt.log.pop_front();
  });
}

}  // namespace

std::string_view phase_text(FolderPhase phase) {
  switch (phase) {
    case FolderPhase::Idle:
      return "idle";
    case FolderPhase::Creating:
      return "creating";
    case FolderPhase::Installing:
      return "installing";
    case FolderPhase::Starting:
      return "starting";
    case FolderPhase::Running:
      return "running";
    case FolderPhase::Stopped:
      return "stopped";
    case FolderPhase::Error:
      return "error";
  }
  return "idle";
}

Guarded<ReraRuntimes>& rera_runtimes() {
  static Guarded<ReraRuntimes> runtimes;
  return runtimes;
}

void set_rera_status(App& app, std::string_view key, FolderPhase phase, std::optional<std::string> message) {
  const bool has_message = message.has_value();
  std::string line = has_message ? "✗ " + *message : std::string();
  rera_runtimes().with([&](ReraRuntimes& map) {
    ReraRuntime& rt = entry(map, key);
    rt.phase = phase;
    rt.message = std::move(message);
    if (phase != FolderPhase::Starting && phase != FolderPhase::Running) rt.port.reset();
  });
  if (has_message) append_rera_log(key, std::move(line));
  emit_to_shell(app, "local", nlohmann::json{{"path", std::string(key)}, {"phase", std::string(phase_text(phase))}});
  if (const auto& rebuild = app_hooks().request_tray_rebuild) rebuild(app);
}

std::string strip_colour_escapes(std::string_view line) {
  // ESC, "[" and ASCII letters are single bytes that never occur inside a
  // longer UTF-8 sequence, so the bytes can be walked directly.
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] != kEsc) {
      out += line[i++];
      continue;
    }
    ++i;  // the ESC itself is always dropped
    if (i < line.size() && line[i] == '[') {
      size_t end = i + 1;
      while (end < line.size() && !is_ascii_letter(line[end])) ++end;
      i = end < line.size() ? end + 1 : line.size();
    }
  }
  return out;
}

void append_rera_log(std::string_view key, std::string line) {
  if (line.find(kEsc) != std::string::npos) line = strip_colour_escapes(line);
  push_line(key, std::move(line));
}

void append_rera_log_str(std::string_view key, std::string_view line) { append_rera_log(key, std::string(line)); }

LogPage local_logs(std::string_view path, uint64_t since) {
  return rera_runtimes().with([&](ReraRuntimes& map) {
    LogPage page;
    auto found = map.find(path);
    if (found == map.end()) return page;
    const ReraRuntime& rt = found->second;
    const uint64_t first = rt.log_total - rt.log.size();
    const uint64_t skip = since <= first ? 0 : std::min<uint64_t>(since - first, rt.log.size());
    page.lines.assign(rt.log.begin() + static_cast<std::ptrdiff_t>(skip), rt.log.end());
    page.next = rt.log_total;
    return page;
  });
}

nlohmann::ordered_json log_page_json(const LogPage& page) {
  return nlohmann::ordered_json{{"lines", page.lines}, {"next", page.next}};
}

void set_rera_child(std::string_view key, ReraProcess process) {
  std::optional<ReraProcess> old;
  rera_runtimes().with([&](ReraRuntimes& map) {
    ReraRuntime& rt = entry(map, key);
    old = std::exchange(rt.process, std::move(process));
  });
}

void set_rera_port(std::string_view key, uint16_t port) {
  rera_runtimes().with([&](ReraRuntimes& map) { entry(map, key).port = port; });
}

std::optional<uint16_t> rera_port(std::string_view key) {
  return rera_runtimes().with([&](ReraRuntimes& map) { return entry(map, key).port; });
}

void forget_rera_child(std::string_view key) {
  std::optional<ReraProcess> old;
  rera_runtimes().with([&](ReraRuntimes& map) {
    ReraRuntime& rt = entry(map, key);
    old = std::exchange(rt.process, std::nullopt);
    rt.message.reset();
  });
}

bool rera_child_running(std::string_view key) {
  return rera_runtimes().with([&](ReraRuntimes& map) {
    ReraRuntime& rt = entry(map, key);
    return rt.process && rt.process->has_exited() == false;
  });
}

std::optional<ReraProcess> take_rera_child(std::string_view key) {
  return rera_runtimes().with([&](ReraRuntimes& map) {
    ReraRuntime& rt = entry(map, key);
    rt.port.reset();
    return std::exchange(rt.process, std::nullopt);
  });
}

}  // namespace vr

#pragma once
// A whole deck log polled by a page through the real command channel, for
// the long-log test and bench: the log is filled by a tool printing 2,000
// long lines (read by the application's own reader), and the page reads the
// answer of local_logs as it arrives, sending settings_get at set moments
// of the hand-over (never before the answer exists).
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/channel.h"
#include "commands/dispatcher.h"
#include "config/context.h"
#include "local/runtimes.h"
#include "local/tools.h"
#include "platform/gtk_framework.h"
#include "support/wait.h"
#include "support/webview.h"

namespace vr::testing {

// Where the answers of the commands served below are counted until the
// page's side has taken them in.
inline const std::shared_ptr<AnswerRoom>& served_answer_room() {
  static const std::shared_ptr<AnswerRoom> room = AnswerRoom::make(kAnswerRoomBytes);
  return room;
}

// The calls handed to the dispatcher below, by command (main thread).
inline std::map<std::string, size_t>& dispatched_calls() {
  static std::map<std::string, size_t> calls;
  return calls;
}

// Requests for app://localhost/hold, unanswered until released: a page
// that asks for it synchronously is held up until then.
inline std::vector<std::shared_ptr<SchemeResponder>>& held_pages() {
  static std::vector<std::shared_ptr<SchemeResponder>> held;
  return held;
}
inline void release_held_pages() {
  for (const auto& out : held_pages()) out->respond(SchemeResponse{200, "text/plain", {}, "released"});
  held_pages().clear();
}

// Serves a page of the launcher's origin at app://localhost/ (with a
// stand-in for the shell shim's event entry) and the commands at
// ipc://localhost/ through the real command channel and dispatcher.
inline void serve_launcher_page_and_commands(GtkFramework& framework) {
  static const AppContext context = app_context(builtin_launcher_assets());
  static const CommandHandler dispatch = make_dispatcher(framework, context, served_answer_room());
  static const CommandChannel channel(context.permissions, [](CommandCall& call) {
    ++dispatched_calls()[call.name];
    return dispatch(call);
  });
  framework.register_scheme("app", [](SchemeRequest request, std::shared_ptr<SchemeResponder> out) {
    if (request.uri == "app://localhost/hold") {
      held_pages().push_back(std::move(out));
      return std::optional<BodyRead>();
    }
    out->respond(SchemeResponse{200,
                                "text/html",
                                {},
                                "<!doctype html><html><head><title>t</title><script>"
                                "window.__reraShell = { _emit() {} };"
                                "</script></head><body>t</body></html>"});
    return std::optional<BodyRead>();
  });
  framework.register_scheme("ipc", [](SchemeRequest request, std::shared_ptr<SchemeResponder> out) {
    return channel.handle(std::move(request), std::move(out));
  });
}

struct LongLine {
  const char* name;
  std::string printed;  // one line as the tool prints it, without its line feed
};

// Lines longer than the cut, of what a tool may print.
inline std::vector<LongLine> long_lines() {
  return {{"ASCII", std::string(5000, 'x')},
          {"0x01 controls", std::string(5000, '\x01')},
          {"quotes", std::string(5000, '"')},
          {"ill-formed bytes", std::string(5000, '\xff')}};
}

// Makes `key`'s log the "$ cat …" line and MAX_LOG_LINES lines of
// `printed`, printed by /bin/cat from a file in `folder`. False when the
// lines did not all come in.
inline bool fill_log(const std::string& key, const std::string& printed, const std::string& folder) {
  rera_runtimes().with([&](ReraRuntimes& map) { map.erase(key); });
  const std::string file = folder + "/printed";
  {
    std::ofstream out(file, std::ios::binary);
    for (size_t i = 0; i < MAX_LOG_LINES; ++i) out << printed << '\n';
  }
  const ToolCommand cat{"/bin/cat", {file}, "/usr/bin:/bin", std::nullopt};
  if (run_tool_to_end(key, cat, "/")) return false;
  std::filesystem::remove(file);
  return wait_until([&] { return local_logs(key, 0).next == MAX_LOG_LINES + 1; }, 30);
}

// The answer of local_logs for the whole log, as the command writes it.
inline std::string whole_log_answer(const std::string& key) {
  return CommandAnswer::value(log_page_json(local_logs(key, 0))).content();
}

struct LogPoll {
  size_t bytes = 0;        // of the answer, as the page received them
  double answer_ms = 0;    // from the call to the answer's first bytes
  double handover_ms = 0;  // from the first bytes to the last
  double main_gap_ms = 0;  // the longest the main loop went without a turn
  double main_cpu_ms = 0;  // CPU time of the main thread meanwhile
  struct Call {
    double moment = 0;    // the part of the answer received when it was sent
    double ms = 0;        // until its answer
    bool ok = false;      // answered with the settings
    bool during = false;  // answered before the last byte of the poll
  };
  std::vector<Call> calls;
  std::string failure;  // the page's error, when the poll failed
};

// Polls `key`'s whole log from the page in `view` (of an origin that may call
// local_logs and settings_get) and sends settings_get once the page has
// received each part in `moments` of `expected` bytes: from the page, or,
// with `from_worker`, from a dedicated worker of the page (which times it).
inline LogPoll poll_whole_log(WebKitWebView* view, const std::string& key, size_t expected,
                              const std::vector<double>& moments, bool from_worker = false) {
  struct Gap {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    double worst = 0;
  } gap;
  const guint ticker = g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        auto* g = static_cast<Gap*>(data);
        const auto now = std::chrono::steady_clock::now();
        g->worst = std::max(g->worst, std::chrono::duration<double, std::milli>(now - g->last).count());
        g->last = now;
        return G_SOURCE_CONTINUE;
      },
      &gap);
  auto thread_cpu_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
  };
  const double cpu_before = thread_cpu_ms();
  const std::string script = "const path = " + nlohmann::json(key).dump() + ", expected = " + std::to_string(expected) +
                             ", moments = " + nlohmann::json(moments).dump() +
                             ", fromWorker = " + (from_worker ? "true" : "false") + ";" + R"js(
    // The worker fetches settings_get itself, as a page's worker would, and
    // times each call.
    const worker = fromWorker ? new Worker(URL.createObjectURL(new Blob([`
      onmessage = async (m) => {
        const sent = performance.now();
        try {
          const response = await fetch('ipc://localhost/settings_get', {
            method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' }, mode: 'cors', cache: 'no-store',
          });
          const view = await response.json();
          postMessage({ id: m.data, ms: performance.now() - sent, ok: typeof view.version === 'string' });
        } catch (e) {
          postMessage({ id: m.data, ms: performance.now() - sent, ok: false, error: String(e) });
        }
      };`], { type: 'text/javascript' }))) : null;
    const workerCalls = [];
    if (worker) worker.onmessage = (m) => workerCalls[m.data.id](m.data);
    const fromTheWorker = () => new Promise((done) => {
      workerCalls.push(done);
      worker.postMessage(workerCalls.length - 1);
    });
    // The worker's first call (its start included) comes before the poll.
    if (worker) await fromTheWorker();
    const asked = performance.now();
    const response = await fetch('ipc://localhost/local_logs', {
      method: 'POST', body: JSON.stringify({ path, since: 0 }), headers: { 'Content-Type': 'application/json' },
      mode: 'cors', credentials: 'omit', cache: 'no-store',
    });
    if (!response.ok) return { failure: 'status ' + response.status + ': ' + (await response.text()) };
    const reader = response.body.getReader();
    let received = 0, first = 0, ended = false, next = 0;
    const calls = [];
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (received === 0) first = performance.now();
      received += value.length;
      while (next < moments.length && received >= moments[next] * expected) {
        const moment = received / expected, sent = performance.now();
        if (worker) {
          calls.push(fromTheWorker().then((r) => ({ moment, ms: r.ms, ok: r.ok, during: !ended })));
        } else {
          calls.push(window.__reraIpc.invoke('settings_get', {}).then(
            (view) => ({ moment, ms: performance.now() - sent, ok: typeof view.version === 'string', during: !ended }),
            (e) => ({ moment, ms: performance.now() - sent, ok: false, during: !ended, error: String(e) })));
        }
        ++next;
      }
    }
    ended = true;
    const last = performance.now();
    const answered = await Promise.all(calls);
    if (worker) worker.terminate();
    return { bytes: received, answerMs: first - asked, handoverMs: last - first, calls: answered };
  )js";
  const std::string out = run_js(view, script, 120);
  g_source_remove(ticker);
  LogPoll poll;
  poll.main_cpu_ms = thread_cpu_ms() - cpu_before;
  poll.main_gap_ms = gap.worst;
  const auto r = nlohmann::json::parse(out, nullptr, false);
  if (r.is_discarded() || !r.is_object()) {
    poll.failure = out;
    return poll;
  }
  if (r.contains("failure")) {
    poll.failure = r["failure"].get<std::string>();
    return poll;
  }
  poll.bytes = r["bytes"].get<size_t>();
  poll.answer_ms = r["answerMs"].get<double>();
  poll.handover_ms = r["handoverMs"].get<double>();
  for (const auto& c : r["calls"])
    poll.calls.push_back(
        {c["moment"].get<double>(), c["ms"].get<double>(), c["ok"].get<bool>(), c["during"].get<bool>()});
  return poll;
}

// A kilobyte figure of this process's status ("VmHWM", "VmRSS").
inline long own_status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// VmHWM starts again from the present size.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Many whole-log polls sent by a page at once, each read whole.
struct LogFlood {
  struct Answer {
    int status = 0;
    size_t bytes = 0;
    std::string sha256;  // of the answer's bytes, as the page received them
    std::string error;   // the page's error, when the poll failed
  };
  std::vector<Answer> answers;  // in the order the polls were sent
  double stop_ms = -1;          // a local_stop sent right behind the polls, until its answer
  double settings_ms = -1;      // a settings_get sent right behind them, until its answer
  // settings_get calls sent once a part of the polls had been read whole,
  // until their answers (-1: failed).
  struct Call {
    double moment = 0;  // the part of the polls read when it was sent
    double ms = -1;
  };
  std::vector<Call> calls;
  double all_ms = 0;    // until the last poll had been read whole
  std::string failure;  // when the page's script failed
};

// Sends `polls` polls of `key`'s whole log at once from the page in `view`,
// then a local_stop of `stop_key` and a settings_get, and reads every poll's
// answer whole (its SHA-256 is taken in the page, so the page keeps no
// answer). A settings_get is also sent once each part in `moments` of the
// polls has been read.
inline LogFlood flood_whole_log(WebKitWebView* view, const std::string& key, int polls, const std::string& stop_key,
                                double seconds = 120, const std::vector<double>& moments = {}) {
  const std::string script = "const path = " + nlohmann::json(key).dump() +
                             ", stopPath = " + nlohmann::json(stop_key).dump() + ", polls = " + std::to_string(polls) +
                             ", moments = " + nlohmann::json(moments).dump() + ";" + R"js(
    const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
    const ipc = window.__reraIpc;
    const sent = performance.now();
    const calls = [];
    let read = 0, next = 0;
    const answers = [];
    for (let i = 0; i < polls; ++i) {
      answers.push((async () => {
        const response = await fetch('ipc://localhost/local_logs', {
          method: 'POST', body: JSON.stringify({ path, since: 0 }), headers: { 'Content-Type': 'application/json' },
          mode: 'cors', credentials: 'omit', cache: 'no-store',
        });
        const body = await response.arrayBuffer();
        ++read;
        while (next < moments.length && read >= moments[next] * polls) {
          const moment = read / polls, asked = performance.now();
          calls.push(ipc.invoke('settings_get', {}).then(() => ({ moment, ms: performance.now() - asked }),
                                                         () => ({ moment, ms: -1 })));
          ++next;
        }
        return { status: response.status, bytes: body.byteLength, sha256: hex(await crypto.subtle.digest('SHA-256', body)) };
      })().catch((e) => ({ error: String(e) })));
    }
    const timed = (p) => p.then(() => performance.now() - sent, () => -1);
    const stop = timed(ipc.invoke('local_stop', { path: stopPath }));
    const settings = timed(ipc.invoke('settings_get', {}));
    const all = await Promise.all(answers);
    return { answers: all, allMs: performance.now() - sent, stopMs: await stop, settingsMs: await settings,
             calls: await Promise.all(calls) };
  )js";
  const std::string out = run_js(view, script, seconds);
  LogFlood flood;
  const auto r = nlohmann::json::parse(out, nullptr, false);
  if (r.is_discarded() || !r.is_object()) {
    flood.failure = out;
    return flood;
  }
  for (const auto& a : r["answers"]) {
    LogFlood::Answer answer;
    if (a.contains("error")) {
      answer.error = a["error"].get<std::string>();
    } else {
      answer.status = a["status"].get<int>();
      answer.bytes = a["bytes"].get<size_t>();
      answer.sha256 = a["sha256"].get<std::string>();
    }
    flood.answers.push_back(std::move(answer));
  }
  for (const auto& c : r["calls"]) flood.calls.push_back({c["moment"].get<double>(), c["ms"].get<double>()});
  flood.all_ms = r["allMs"].get<double>();
  flood.stop_ms = r["stopMs"].get<double>();
  flood.settings_ms = r["settingsMs"].get<double>();
  return flood;
}

// Starts a dedicated worker of the page in `view` (kept as
// window.__pollster) that sends `polls` polls of `key`'s whole log at once
// and reads none of their answers; a message to it aborts them all. True
// once the dispatcher has been handed every poll.
inline bool send_polls_from_a_worker(WebKitWebView* view, const std::string& key, int polls, double seconds = 120) {
  const size_t before = dispatched_calls()["local_logs"];
  const std::string script = "const path = " + nlohmann::json(key).dump() + ", polls = " + std::to_string(polls) +
                             ";" + R"js(
    const source = `
      const controller = new AbortController();
      onmessage = () => controller.abort();
      for (let i = 0; i < ${polls}; ++i) {
        fetch('ipc://localhost/local_logs', {
          method: 'POST', body: JSON.stringify({ path: ${JSON.stringify(path)}, since: 0 }),
          headers: { 'Content-Type': 'application/json' }, mode: 'cors', credentials: 'omit', cache: 'no-store',
          signal: controller.signal,
        }).catch(() => {});
      }`;
    window.__pollster = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
    return 1;
  )js";
  if (run_js(view, script) != "1") return false;
  return pump_until([&] { return dispatched_calls()["local_logs"] >= before + polls; }, seconds);
}

// How long an offline_list call from the page in `view` waited for its
// answer, in milliseconds; -1 when it failed.
inline double time_offline_list(WebKitWebView* view, double seconds = 300) {
  const std::string out = run_js(view, R"js(
    const sent = performance.now();
    const list = await window.__reraIpc.invoke('offline_list', {});
    return Array.isArray(list) ? performance.now() - sent : -1;
  )js",
                                 seconds);
  const auto ms = nlohmann::json::parse(out, nullptr, false);
  return ms.is_number() ? ms.get<double>() : -1;
}

}  // namespace vr::testing

#pragma once

// What a test page tells the test through the fake deck host: each report is
// a JSON object sent with `navigator.sendBeacon('/report', …)`, numbered by
// the page in "seq" when their order matters; `fetch('/continue')` waits
// until the test lets the page go on.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_deck_host.h"

namespace vr::testing {

class PageReports {
 public:
  // Answers the page's "/report" and "/continue" on the host.
  void serve(FakeDeckHost& host) {
    host.route("POST", "/report", [this](const HostRequest& r) {
      add(r.body);
      return HostAnswer{204, ""};
    });
    host.route("GET", "/continue", [this](const HostRequest&) {
      await_release();
      return HostAnswer{200, "go", "text/plain"};
    });
  }

  void add(const std::string& body) {
    std::lock_guard lock(mutex_);
    seen_.push_back(nlohmann::json::parse(body, nullptr, false));
    changed_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

  // Every report in the order the page made them (arrival order for reports
  // without a number).
  std::vector<nlohmann::json> in_order() {
    std::vector<nlohmann::json> out;
    {
      std::lock_guard lock(mutex_);
      out = seen_;
    }
    std::stable_sort(out.begin(), out.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
      return number(a) < number(b);
    });
    return out;
  }
  // The first report with this member, whole.
  std::optional<nlohmann::json> find_report(const std::string& key) {
    for (const nlohmann::json& r : in_order())
      if (r.is_object() && r.contains(key)) return r;
    return std::nullopt;
  }
  // That member of the first report that has it.
  std::optional<nlohmann::json> find(const std::string& key) {
    auto report = find_report(key);
    if (!report) return std::nullopt;
    return (*report)[key];
  }
  // The same, or a discarded value (printed "<discarded>") when no report
  // has it, so that a check of it fails instead of reading nothing.
  nlohmann::json value(const std::string& key) {
    return find(key).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  }

  // Waits until the report with this member has come, and with it every
  // report the page numbered before it: beacons arrive in any order.
  bool await_through(const std::string& key, double seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      std::vector<int> numbers;
      int last = -1;
      for (const nlohmann::json& r : seen_) {
        numbers.push_back(number(r));
        if (r.is_object() && r.contains(key) && (last < 0 || number(r) < last)) last = number(r);
      }
      if (last < 0) return false;
      std::sort(numbers.begin(), numbers.end());
      numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
      return static_cast<int>(numbers.size()) > last && numbers[last] == last;
    });
  }
  // What the page reported so far, in its order, for a failure's message.
  std::string dump() { return nlohmann::json(in_order()).dump(); }
  // The "event" member of every report that has one, in page order.
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : in_order())
      if (r.is_object() && r.contains("event")) out.push_back(r["event"]);
    return out;
  }

  // Lets one waiting (or the next) "/continue" be answered.
  void release() {
    std::lock_guard lock(mutex_);
    ++go_;
    changed_.notify_all();
  }

 private:
  static int number(const nlohmann::json& r) { return r.is_object() ? r.value("seq", 0) : 0; }

  void await_release() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(120), [&] { return go_ > 0; });
    if (go_ > 0) --go_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> seen_;
  int go_ = 0;  // how many "/continue" requests may be answered
};

}  // namespace vr::testing

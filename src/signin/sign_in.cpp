/*
 * Runs a sign-in that the user approves in the browser. start_sign_in posts the device label to
 * the host, stores the codes it gets back in pending_, opens the browser and spawns poll_sign_in,
 * which asks the host at intervals until a final status comes or the deadline passes. On 200,
 * complete_sign_in takes the pending entry and sends the main window to the completion address.
 * pending_ holds at most one sign-in, and the id drawn from generation_ tells a poll task whether
 * that entry is still its own. Cancelling or replacing only changes pending_; the task notices
 * when it next wakes.
 */
#include "signin/sign_in.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "app/windows/navigation.h"
#include "app/windows/window_services.h"
#include "bridge/events.h"
#include "commands/task_pool.h"
#include "net/hosts.h"
#include "net/http.h"
#include "net/reason_phrase.h"
#include "signin/device_label.h"
#include "signin/user_code.h"
#include "util/url.h"

namespace vr {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The pointer leads into `object` and holds only while that value lives; null covers both a
// missing member and one that is not a string.
const std::string* text_member(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// A JSON integer that fits an unsigned 64-bit number ("-0" counts as 0).
std::optional<uint64_t> count_member(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<uint64_t>();
  if (found->is_number_integer() && found->get<int64_t>() == 0) return 0;
  return std::nullopt;
}

// An absolute path on the deck host, with form-encoded query parameters.
std::string host_address(std::string_view path, const FormFields& query = {}) {
  Url url = Url::parse(path, &rera_host_url()).value();
  if (!query.empty()) url.set_query(form_urlencoded_serialize(query));
  return url.href();
}

// Sends the event "signin" with `state` among the members of `members`.
// A free value: its keys go out in ascending order.
void emit_sign_in_state(App& app, std::string_view state, json members = json::object()) {
  members["state"] = state;
  emit_to_shell(app, "signin", members);
}

}  // namespace

// Bad JSON comes back as a discarded value instead of an exception. One missing or wrongly typed
// member refuses the whole answer; the strings are copied, since `value` ends here.
std::optional<Started> read_started(std::string_view body) {
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const std::string* code = text_member(value, "code");
  const std::string* poll = text_member(value, "poll");
  const std::string* verify_url = text_member(value, "verify_url");
  auto interval = count_member(value, "interval");
  auto expires_in = count_member(value, "expires_in");
  if (!code || !poll || !verify_url || !interval || !expires_in) return std::nullopt;
  return Started{*code, *poll, *interval, *verify_url, *expires_in};
}

// Tasks, pauses, the clock and the browser reach the sign-in through this struct. The clock is
// steady, so changing the system time moves no deadline.
SignInEnvironment system_sign_in_environment() {
  return SignInEnvironment{
      [](std::function<void()> task) { spawn_task(std::move(task)); },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
      [] { return std::chrono::steady_clock::now(); },
      [](std::string_view url) { open_in_browser(url); },
  };
}

DeviceSignIn::DeviceSignIn(SignInEnvironment environment) : env_(std::move(environment)) {}

std::variant<ordered_json, std::string> DeviceSignIn::start_sign_in(App& app) {
  const std::string start_url = host_address("/api/v1/desktop/start");
  HttpRequest request;
  request.method = "POST";
  request.url = start_url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json{{"device", device_label()}}.dump();

  // The status is known once the head has come, even when reading the body
  // fails after it.
  std::string body;
  std::optional<int> head_status;
  auto outcome = api_client().send(
      request,
      [&](std::string_view piece) {
        body.append(piece);
        return true;
      },
      [&](const HttpResponse& head) { head_status = head.status; });
  const HttpError* failure = std::get_if<HttpError>(&outcome);
  // Without a head no status ever came, so the host counts as not reached. A failure after the
  // head goes through the status checks first: a 429 whose body broke off still gives the message
  // about too many attempts.
  if (failure && !head_status) {
    const std::string& host = rera_host_url().hostname();
    return "Couldn't reach " + (host.empty() ? std::string("the deck host") : host) + ". Check your connection.";
  }
  const int status = failure ? *head_status : std::get<HttpResponse>(outcome).status;
  if (status == 429) return std::string("Too many sign-in attempts. Wait a minute and try again.");
  if (status < 200 || status > 299) return "The host answered " + status_with_reason(status) + " to the sign-in.";
  if (failure) return "The host's answer didn't parse: " + failure->message;
  std::optional<Started> started = read_started(body);
  if (!started) return "The host's answer didn't parse: error decoding response body for url (" + start_url + ")";
  // Checked before the code goes into an address, an event and pending_.
  if (!is_user_code(started->code)) return std::string("The host sent a malformed sign-in code.");

  // The address to open is built here on the deck host; the verify_url in the answer has to be
  // present but is not used.
  const std::string verify_url = host_address("/app/desktop", {{"code", started->code}});
  // fetch_add returns the old value, so 1 is added again to get this sign-in's own id.
  const uint64_t id = generation_.fetch_add(1) + 1;
  const uint64_t lifetime = std::clamp(started->expires_in, SIGN_IN_EXPIRY_MIN_SECS, SIGN_IN_EXPIRY_MAX_SECS);
  const auto deadline = env_.now() + std::chrono::seconds(lifetime);
  // A sign-in pending before is replaced; its poll task stops at its next wake.
  pending_.with([&](std::optional<PendingSignIn>& slot) {
    slot = PendingSignIn{started->code, started->poll, verify_url, deadline, id};
  });

  env_.open_in_browser(verify_url);
  emit_sign_in_state(app, "waiting", json{{"code", started->code}, {"verifyUrl", verify_url}});
  // At least one second between polls, so an interval of 0 does not make the task spin.
  const auto pause = std::chrono::seconds(started->interval == 0 ? 1 : std::min(started->interval, SIGN_IN_POLL_MAX_SECS));
  // The task holds on to `this` and `app` without owning them, so both must outlive it.
  env_.spawn([this, &app, id, pause] { poll_sign_in(app, id, pause); });

  ordered_json answer;
  answer["code"] = started->code;
  answer["verifyUrl"] = verify_url;
  answer["expiresIn"] = lifetime;
  return answer;
}

void DeviceSignIn::poll_sign_in(App& app, uint64_t id, std::chrono::milliseconds pause) {
  for (;;) {
    // The entry is looked up after the pause, so a cancel during it is seen before another request
    // is sent.
    env_.sleep(pause);
    const auto now = env_.now();
    std::optional<std::pair<std::string, std::string>> current;
    bool past_deadline = false;
    pending_.with([&](std::optional<PendingSignIn>& slot) {
      if (!slot || slot->id != id) return;
      // Copies, because the entry may be replaced or cleared while the request is under way.
      current.emplace(slot->code, slot->poll);
      past_deadline = now > slot->deadline;
    });
    if (!current) return;  // cancelled, finished or replaced: stop without a word
    if (past_deadline) {
      clear_pending_sign_in(id);
      emit_sign_in_state(app, "expired");
      return;
    }

    // The address carries the poll token: it is sent and never written down,
    // not even in a failure's description.
    HttpRequest request;
    request.url = host_address("/api/v1/desktop/poll", {{"code", current->first}, {"poll", current->second}});
    std::optional<int> status;
    // The status decides; the body is never read.
    auto outcome = api_client().send(
        request, [](std::string_view) { return false; }, [&](const HttpResponse& head) { status = head.status; });
    if (auto* response = std::get_if<HttpResponse>(&outcome)) status = response->status;
    // No status at all, 202 and 5xx mean asking again after the next pause; the checks at the top
    // of the loop end this once the deadline has passed or the entry is gone.
    if (!status || *status == 202 || *status >= 500) continue;

    switch (*status) {
      case 200:
        complete_sign_in(app, current->first);
        return;
      case 403:
        clear_pending_sign_in(id);
        emit_sign_in_state(app, "denied");
        return;
      case 410:
        clear_pending_sign_in(id);
        emit_sign_in_state(app, "expired");
        return;
      default:
        clear_pending_sign_in(id);
        emit_sign_in_state(app, "error", json{{"message", "The host answered " + std::to_string(*status) + "."}});
        return;
    }
  }
}

void DeviceSignIn::complete_sign_in(App& app, std::string_view code) {
  std::optional<PendingSignIn> taken;
  pending_.with([&](std::optional<PendingSignIn>& slot) {
    // The entry can have been cancelled or replaced while the poll was under way; then nothing is
    // completed.
    if (!slot || slot->code != code) return;
    taken = std::move(slot);
    // Moving from an optional leaves it engaged, so the slot needs the reset to count as empty;
    // after it reopen_sign_in finds nothing to reopen.
    slot.reset();
  });
  if (!taken) return;
  const std::string complete_url =
      host_address("/api/v1/desktop/complete", {{"code", taken->code}, {"poll", taken->poll}});
  emit_sign_in_state(app, "approved");
  focus_main_window(app);
  // The address holds the poll token: the web views keep it, and any address
  // that holds the token (one the completion is sent on to, one its page
  // makes), out of their disk cache.
  send_link_to_main(app, complete_url, MainLoad::Unstored, taken->poll);
}

// The id check keeps a late poll task from clearing the sign-in that replaced its own.
void DeviceSignIn::clear_pending_sign_in(uint64_t id) {
  pending_.with([&](std::optional<PendingSignIn>& slot) {
    if (slot && slot->id == id) slot.reset();
  });
}

// The poll task is left to find the empty slot by itself; "idle" goes out even when nothing was
// pending.
void DeviceSignIn::cancel_sign_in(App& app) {
  pending_.with([](std::optional<PendingSignIn>& slot) { slot.reset(); });
  emit_sign_in_state(app, "idle");
}

std::optional<std::string> DeviceSignIn::reopen_sign_in() {
  // The address is copied out, so the browser is opened after pending_.with has returned.
  auto verify_url = pending_.with([](std::optional<PendingSignIn>& slot) {
    return slot ? std::optional<std::string>(slot->verify_url) : std::nullopt;
  });
  if (!verify_url) return "There is no sign-in in progress.";
  env_.open_in_browser(*verify_url);
  return std::nullopt;
}

std::optional<std::string> DeviceSignIn::pending_user_code() {
  return pending_.with([](std::optional<PendingSignIn>& slot) {
    return slot ? std::optional<std::string>(slot->code) : std::nullopt;
  });
}

DeviceSignIn& device_sign_in() {
  // Never destroyed: its poll tasks may run while the process ends.
  static DeviceSignIn* const instance = new DeviceSignIn(system_sign_in_environment());
  return *instance;
}

}  // namespace vr

/*
 * Turns an update state into its name and into the JSON that pages read. Both functions visit the
 * same variant with one handler per alternative, so a new alternative doesn't compile until each
 * has a case for it. The text form is the JSON form dumped, and nothing here keeps state or takes
 * a lock.
 */
#include "updates/update_state.h"

namespace vr {

namespace {

// Inherits the call operator of every lambda given, so that std::visit picks the handler by the
// alternative's type.
template <class... Fns>
struct Overloaded : Fns... {
  using Fns::operator()...;
};
// C++17 can't deduce the bases of an aggregate from Overloaded{...} without this guide.
template <class... Fns>
Overloaded(Fns...) -> Overloaded<Fns...>;

}  // namespace

// The handlers return string literals, so the view stays valid after `state` is gone.
std::string_view update_state_name(const UpdateState& state) {
  return std::visit(Overloaded{
                        [](const UpdateIdle&) { return "idle"; },
                        [](const UpdateChecking&) { return "checking"; },
                        [](const UpdateUpToDate&) { return "upToDate"; },
                        [](const UpdateDownloading&) { return "downloading"; },
                        [](const UpdateReady&) { return "ready"; },
                        [](const UpdateError&) { return "error"; },
                    },
                    state);
}

nlohmann::ordered_json update_status_json(const UpdateStatus& status) {
  using json = nlohmann::ordered_json;
  // An absent value becomes null, so its key is still present for the reader.
  auto optional = [](const auto& value) { return value ? json(*value) : json(nullptr); };
  json out = json::object();
  out["current"] = status.current;
  out["state"] = update_state_name(status.state);
  std::visit(Overloaded{
                 [](const UpdateIdle&) {},
                 [](const UpdateChecking&) {},
                 [&](const UpdateUpToDate& s) { out["checkedAt"] = s.checked_at; },
                 [&](const UpdateDownloading& s) {
                   out["version"] = s.version;
                   out["received"] = s.received;
                   out["total"] = optional(s.total);
                 },
                 [&](const UpdateReady& s) {
                   out["version"] = s.version;
                   out["notes"] = optional(s.notes);
                   out["mandatory"] = s.mandatory;
                   out["deferred"] = s.deferred;
                 },
                 [&](const UpdateError& s) { out["message"] = s.message; },
             },
             status.state);
  out["lastCheck"] = status.last_check;
  return out;
}

std::string update_status_to_json(const UpdateStatus& status) {
  // Invalid UTF-8, in an error's message say, is replaced; the default handler would throw.
  return update_status_json(status).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vr

#pragma once
// Links of the application's own scheme ("vessa-rera://auth?code=..." and
// "vessa-rera://open?path=..." or "?url=..."): how they reach the running
// instance and what they may do there.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform.h"
#include "util/url.h"

namespace vr {

// Limits of a link: its serialised text, and the query of an "open" link's
// "url" target.
inline constexpr size_t kMaxDeepLinkBytes = 2048;
inline constexpr size_t kMaxTargetQueryBytes = 512;

// The decoded value of the first query pair whose decoded name is `name`
// (form-encoded: "+" is a space, "%XY" a byte, ill-formed UTF-8 U+FFFD).
std::optional<std::string> query_param(const Url& url, std::string_view name);

// Handles each link in order: completes a sign-in, opens a dashboard page in
// the main window or a deck in the deck window. A refused link leaves one line
// on standard error naming only its scheme and host. Callable from any thread.
void handle_deep_links(App& app, const std::vector<std::string>& links);

// The listener of new links: `payload` is a JSON array of absolute addresses.
// Anything else is dropped without a word.
void on_deep_link_event(App& app, std::string_view payload);

// The link of a command line (without the program's name): present only when
// the one and only argument is an address of our scheme.
std::vector<std::string> deep_links_in_args(const std::vector<std::string>& args);

// A second start handed its command line (without the program's name) to this
// instance: handle its link, if it has one, and bring the main window to the
// front either way. The working folder is not used.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace vr

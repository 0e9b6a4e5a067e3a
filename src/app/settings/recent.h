#pragma once
// The recent decks: the published decks shown in the deck window lately,
// newest first, kept in the settings' `recent` list.
#include <cstddef>
#include <string_view>

#include "app/platform.h"
#include "util/url.h"

namespace vr {

inline constexpr size_t MAX_RECENT = 8;

// Puts the deck that `url` shows first in the list (keeping its title),
// stamped with the current time, and saves. True when the list changed
// (also when the settings are not loaded); false when the address shows no
// deck or the deck is already first.
bool record_recent_visit(App& app, const Url& url);

// Gives the deck's entry the title (trimmed, at most 80 characters) and
// saves. False when the address shows no deck, the title is blank or the
// entry already has it; true otherwise, even when the deck is not listed
// (no entry is added then).
bool set_recent_title(App& app, const Url& url, std::string_view title);

}  // namespace vr

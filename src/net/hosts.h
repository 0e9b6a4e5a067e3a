#pragma once
// The deck host (dashboard, sign-in, updates, health) and the decks host
// (published decks): settings of the build, parsed once on first use.
#include <string>

#include "util/url.h"

namespace vr {

const Url& rera_host_url();
const Url& decks_host_url();

// The deck host's address as pages see it: serialised, without trailing "/".
std::string rera_host_text();

}  // namespace vr

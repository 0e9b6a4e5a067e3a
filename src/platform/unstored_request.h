#pragma once
// A page load whose address carries a secret (the sign-in's completion page
// holds the poll token), made so that WebKit's disk cache keeps no record of
// the address.
#include <webkit2/webkit2.h>

#include <string>

namespace vr {

// A new request for `url` (the caller releases it). It says
// "Cache-Control: no-store" to the host and to WebKit; the documents it is
// redirected to are loaded the same way.
WebKitURIRequest* unstored_request(const std::string& url);

// Whether `request` is one that unstored_request made (or one WebKit carried
// on from it): a page cannot give its own navigations these headers.
bool is_unstored_request(WebKitURIRequest* request);

}  // namespace vr

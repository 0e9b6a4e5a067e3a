#pragma once
// A page load whose address carries a secret (the sign-in's completion page
// holds the poll token), made so that WebKit's disk cache keeps no record of
// the address.
#include <webkit2/webkit2.h>

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace vr {

// A new request for `url` (the caller releases it). It says
// "Cache-Control: no-store" to the host and to WebKit; the documents it is
// redirected to are loaded the same way.
WebKitURIRequest* unstored_request(const std::string& url);

// Whether `request` is one that unstored_request made (or one WebKit carried
// on from it): a page cannot give its own navigations these headers.
bool is_unstored_request(WebKitURIRequest* request);

// The addresses loaded unstored, fragments aside. A later load of one of
// them, whichever way it comes (a reload, the page's own or the web view's,
// a link, the history), would be an ordinary request that the disk cache
// keeps: it is made again as an unstored load instead. The latest addresses
// are kept (kUnstoredAddressesKept, kUnstoredAddressBytesKept). Main thread.
class UnstoredAddresses {
 public:
  void add(std::string_view url);
  bool holds(std::string_view url) const;

 private:
  std::deque<std::string> urls_;  // the oldest first
  size_t bytes_ = 0;
};

}  // namespace vr

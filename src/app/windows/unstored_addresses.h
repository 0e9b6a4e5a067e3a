#pragma once
// The addresses that no web view of the application may leave in its disk
// cache, because they hold a secret: each address loaded unstored, and every
// address holding a secret the application has named (the sign-in's poll
// token), in its path or query, as it stands or percent-encoded. A later load
// of one of them, whichever way it comes (a reload, the page's own or the web
// view's, a link, the history, an address a page makes), is made unstored
// too. Kept in memory only, the latest ones of each kind (kUnstoredAddressesKept,
// kUnstoredAddressBytesKept; the newest always). The platform keeps one, on
// its main thread.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace vr {

// Whether the address (its fragment aside) holds `secret` as it stands or
// once percent-decoded, as often as it was encoded (also with "+" read as a
// space, as in a form's fields). Empty text is held by no address.
bool address_holds_secret(std::string_view address, std::string_view secret);

class UnstoredAddresses {
 public:
  // An address loaded unstored (its fragment aside).
  void add(std::string_view url);
  // A secret that no stored address may hold; empty text is not kept.
  void add_secret(std::string_view secret);
  // Whether a load of `url` is to be made unstored.
  bool holds(std::string_view url) const;

 private:
  // The latest texts, the oldest first.
  struct Latest {
    std::deque<std::string> texts;
    size_t bytes = 0;
    void add(std::string_view text);
  };
  Latest urls_;
  Latest secrets_;
};

}  // namespace vr

#include "app/windows/unstored_addresses.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/platform.h"
#include "util/url.h"

namespace vr {
namespace {

std::string_view without_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

// The layers of encoding undone, at most: an address encoded more often than
// that is looked at with these undone.
constexpr size_t kDecodingsTried = 3;

// Each spelling of the address (its fragment aside): as it stands, then with
// one layer of encoding undone at a time, either as a percent-encoding ("+"
// stays) or as a form's field is read ("+" is a space), each way.
std::vector<std::string> spellings_of(std::string_view address) {
  std::vector<std::string> spellings{std::string(without_fragment(address))};
  for (size_t from = 0, round = 0; round < kDecodingsTried && from < spellings.size(); ++round) {
    const size_t to = spellings.size();
    for (size_t i = from; i < to; ++i) {
      for (bool plus_is_space : {false, true}) {
        std::string text = spellings[i];
        if (plus_is_space) std::replace(text.begin(), text.end(), '+', ' ');
        std::string decoded = percent_decode(text);
        if (std::find(spellings.begin(), spellings.end(), decoded) == spellings.end())
          spellings.push_back(std::move(decoded));
      }
    }
    from = to;
  }
  return spellings;
}

bool any_holds(const std::vector<std::string>& spellings, std::string_view secret) {
  return !secret.empty() && std::any_of(spellings.begin(), spellings.end(), [&](const std::string& text) {
           return text.find(secret) != std::string::npos;
         });
}

}  // namespace

bool address_holds_secret(std::string_view address, std::string_view secret) {
  return !secret.empty() && any_holds(spellings_of(address), secret);
}

void UnstoredAddresses::Latest::add(std::string_view text) {
  if (std::find(texts.begin(), texts.end(), text) != texts.end()) return;
  texts.emplace_back(text);
  bytes += text.size();
  // The newest text stays, however long.
  while (texts.size() > 1 && (texts.size() > kUnstoredAddressesKept || bytes > kUnstoredAddressBytesKept)) {
    bytes -= texts.front().size();
    texts.pop_front();
  }
}

void UnstoredAddresses::add(std::string_view url) { urls_.add(without_fragment(url)); }

void UnstoredAddresses::add_secret(std::string_view secret) {
  if (!secret.empty()) secrets_.add(secret);
}

bool UnstoredAddresses::holds(std::string_view url) const {
  url = without_fragment(url);
  if (std::find(urls_.texts.begin(), urls_.texts.end(), url) != urls_.texts.end()) return true;
  if (secrets_.texts.empty()) return false;
  const std::vector<std::string> spellings = spellings_of(url);
  return std::any_of(secrets_.texts.begin(), secrets_.texts.end(),
                     [&](const std::string& secret) { return any_holds(spellings, secret); });
}

}  // namespace vr

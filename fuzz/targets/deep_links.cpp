// Links of the application's scheme, as a second start hands its command
// line over and as the deep-link event carries them (a JSON array). Whatever
// a link says, the main window only ever goes to the deck host or the decks
// host, and the deck window only ever shows a deck.
#include <string>

#include "app/links/deep_links.h"
#include "app/links/sign_in_hooks.h"
#include "app/windows/rera_url.h"
#include "data_folder.h"
#include "input.h"
#include "net/hosts.h"

namespace {

void check_navigations(const vr::testing::FakeWindow& window, bool deck_window) {
  for (const std::string& entry : window.log) {
    if (!entry.starts_with("navigate ")) continue;
    auto url = vr::Url::parse(std::string_view(entry).substr(9));
    if (!url) vr::fuzz::fail("a window was sent to an address that does not parse: " + entry);
    if (deck_window ? !vr::is_rera_url(*url)
                    : !vr::same_origin(*url, vr::rera_host_url()) && !vr::same_origin(*url, vr::decks_host_url()))
      vr::fuzz::fail("a link sent a window where it may not go: " + entry);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vr::fuzz::DataFolder folder;
  static bool hooked = [] {
    // A sign-in is waiting for this code, so a matching link completes it.
    vr::sign_in_hooks().pending_user_code = [] { return std::optional<std::string>("BCDF-2345"); };
    vr::sign_in_hooks().complete_sign_in = [](vr::App&, const std::string&) {};
    return true;
  }();
  (void)hooked;

  const std::string text(vr::fuzz::text_of(data, size));
  vr::testing::FakeApp app;
  vr::fuzz::place_in(app, folder);
  app.open_window("main", "app://localhost/index.html");
  vr::on_second_instance(app, {text}, "/");
  vr::on_deep_link_event(app, text);
  app.main.pump();

  check_navigations(*app.open["main"], false);
  if (auto rera = app.open.find("rera"); rera != app.open.end()) {
    auto first = vr::Url::parse(rera->second->spec.url);
    if (!first || !vr::is_rera_url(*first)) vr::fuzz::fail("a link opened the deck window on " + rera->second->spec.url);
    check_navigations(*rera->second, true);
  }
  return 0;
}

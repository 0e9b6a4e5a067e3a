// A request to the bridge ("vdshell://localhost/<command>?<query>"): the
// asking window's label, the address and the body, one line each, handled
// as the bridge's request thread handles it. The main and deck windows are
// open, and the share window too when the input has a body line.
#include <stdlib.h>

#include <string>

#include "bridge/commands.h"
#include "bridge/scheme.h"
#include "data_folder.h"
#include "input.h"
#include "net/hosts.h"

namespace {

struct Answer : vr::SchemeResponder {
  void respond(vr::SchemeResponse) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vr::fuzz::DataFolder folder;
  static bool ready = [] {
    ::setenv("RERA_DEBUG", "1", 1);  // "log" writes its line
    // Links are never opened outside: the last one is always just now.
    static const auto now = std::chrono::steady_clock::now();
    vr::bridge_clock() = [] { return now; };
    vr::last_external_open().with([](auto& last) { last = now; });
    return true;
  }();
  (void)ready;

  const auto parts = vr::fuzz::split_lines(vr::fuzz::text_of(data, size), 3);
  vr::testing::FakeApp app;
  vr::fuzz::place_in(app, folder);
  const std::string deck = vr::decks_host_url().href() + "@ana/talk/";
  app.open_window("main", "app://localhost/index.html");
  app.open_window("rera", deck);
  if (parts.size() > 2) app.open_window("share", deck + "?share=1");

  vr::SchemeRequest head;
  head.method = "GET";
  head.webview_label = std::string(parts[0]);
  if (parts.size() > 1) head.uri = std::string(parts[1]);
  vr::SchemeBody body;
  if (parts.size() > 2) body.bytes = std::string(parts[2]);
  vr::handle_bridge_request(vr::bridge_request_from(app, std::move(head), std::move(body), std::make_shared<Answer>()));
  app.main.pump();
  return 0;
}

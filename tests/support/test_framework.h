#pragma once
// Starting our GTK layer in a display test: the display, the test
// certificate when the deck host is the fake one, and an instance of its own.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/webview.h"

namespace vr::testing {

// Returns nullptr (and says why) when no display can be opened.
inline GtkFramework* start_test_framework(int argc, char** argv, const std::string& identifier,
                                          const std::string& trusted_certificate = "") {
  auto* framework = new GtkFramework(argc, argv);
  if (auto failure = framework->open_display()) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    return nullptr;
  }
  if (!trusted_certificate.empty()) framework->trust_certificate(trusted_certificate, "127.0.0.1");
  framework->start_instance(identifier, [](SecondStart) {});
  return framework;
}

inline std::shared_ptr<GtkWebWindow> gtk_window_of(GtkFramework& framework, const std::string& label) {
  return std::static_pointer_cast<GtkWebWindow>(framework.window(label));
}

// Opens the window `label` afresh on `url` (with `init_script` run ahead of
// the page's own), closing one that is open, and waits for its page.
inline std::shared_ptr<GtkWebWindow> reopen_window(GtkFramework& framework, const std::string& label,
                                                   const std::string& url, const std::string& init_script = "") {
  if (auto existing = framework.window(label)) {
    existing->close();
    pump_until([&] { return framework.window(label) == nullptr; }, 10);
  }
  WindowSpec spec;
  spec.label = label;
  spec.url = url;
  spec.title = label;
  spec.init_script = init_script;
  auto made = framework.create_window(spec);
  auto w = std::static_pointer_cast<GtkWebWindow>(std::get<std::shared_ptr<Window>>(made));
  EXPECT_TRUE(wait_loaded(w->web_view(), url));
  return w;
}

}  // namespace vr::testing

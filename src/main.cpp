// vessa-rera: presents web slide decks in windows of their own.
#include "app/run.h"
#include "config/build_settings.h"
#include "net/hosts.h"
#include "app/setup.h"
#include "platform/gtk_framework.h"

int main(int argc, char** argv) {
  vr::GtkFramework framework(argc, argv);
  const vr::BuildSettings& build = vr::build_settings();
  if (!build.web_certificate_file.empty()) {
    // Only the test variant carries one: its deck host is a local fake.
    framework.trust_certificate(std::string(build.web_certificate_file), vr::rera_host_url().hostname());
  }
  vr::RunHandlers handlers;
  handlers.setup = vr::setup_app;
  handlers.on_second_instance = [](vr::App& app, const vr::SecondStart&) {
    if (auto main = app.window("main")) {
      main->unminimize();
      main->show();
      main->focus();
    }
  };
  int status = vr::run(framework, std::move(handlers));
  framework.restart_if_requested();
  return status;
}

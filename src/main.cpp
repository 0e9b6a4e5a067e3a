// vessa-rera: presents web slide decks in windows of their own.
#include <cstdio>
#include <cstdlib>

#include "app/links/deep_links.h"
#include "commands/dispatcher.h"
#include "app/run.h"
#include "app/run_event.h"
#include "bridge/scheme.h"
#include "app/setup.h"
#include "app/wiring.h"
#include "config/build_settings.h"
#include "net/hosts.h"
#include "platform/gtk_framework.h"
#include "platform/x11_shortcuts.h"
#include "updates/installers.h"
#include "updates/package_start.h"
#include "util/self_exec.h"

int main(int argc, char** argv) {
  // An update package being tried by the copy that downloaded it: it tells
  // its version and ends, before anything else starts.
  if (auto status = vr::answer_version_probe(vr::build_settings().version)) return *status;
  // Started again after an update: the AppImage it replaced is let go of.
  if (vr::has_restart_mark()) vr::remove_replaced_appimage(vr::system_installer_settings().appimage);
  vr::GtkFramework framework(argc, argv);
  const vr::BuildSettings& build = vr::build_settings();
  if (!build.web_certificate_file.empty()) {
    // Only the test variant carries one: its deck host is a local fake.
    framework.trust_certificate(std::string(build.web_certificate_file), vr::rera_host_url().hostname());
  }
  vr::wire_application();
  vr::RunHandlers handlers;
  handlers.on_second_instance = [](vr::App& app, const vr::SecondStart& start) {
    vr::on_second_instance(app, start.args, start.cwd);
  };
  handlers.bridge = vr::bridge_scheme_handler(framework.app());
  handlers.make_dispatcher = [&framework](const vr::AppContext& context) {
    return vr::make_dispatcher(framework.app(), context);
  };
  handlers.on_run_event = [](vr::App& app, vr::RunEvent event) { vr::handle_run_event(app, event); };
  // Global deck shortcuts: key grabs on X11, made on the main thread once
  // the display is open.
  std::unique_ptr<vr::X11Shortcuts> shortcuts;
  handlers.setup = [&shortcuts](vr::App& app, const vr::AppContext& context, const std::vector<std::string>& args) {
    shortcuts = std::make_unique<vr::X11Shortcuts>(app.main_thread());
    vr::set_global_shortcuts(shortcuts.get());
    return vr::setup_app(app, context, args);
  };
  int status = vr::run(framework, std::move(handlers));
  vr::set_global_shortcuts(nullptr);
  // Commands still running on their own threads must not meet the process's
  // static objects being torn down: end here, the exit work is done.
  std::fflush(nullptr);
  std::_Exit(status);
}

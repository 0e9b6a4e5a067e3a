#pragma once
// The launcher's page and its command channel in a display test, served as
// the application serves them, the commands answered by the test's handler.
#include <memory>
#include <optional>
#include <utility>

#include "app/run.h"
#include "commands/channel.h"
#include "config/context.h"
#include "platform/gtk_framework.h"

namespace vr::testing {

// Registers the "app" and "ipc" schemes; once per program.
inline void serve_launcher(GtkFramework& framework, CommandHandler handler) {
  static const AppContext context = app_context(builtin_launcher_assets());
  static const CommandChannel channel(context.permissions, std::move(handler));
  framework.register_scheme("app", [](SchemeRequest req, std::shared_ptr<SchemeResponder> out) {
    out->respond(serve_launcher_asset(*context.assets, req));
    return std::optional<BodyRead>();
  });
  framework.register_scheme("ipc", [](SchemeRequest req, std::shared_ptr<SchemeResponder> out) {
    return channel.handle(std::move(req), std::move(out));
  });
}

}  // namespace vr::testing

#pragma once
// Helpers for tests that drive real WebKitGTK web views on the main loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace vr::testing {

// Iterates the default main context until `done` holds or the time is up.
// Each iteration runs what is ready, or waits for something to become ready
// for at most a few milliseconds (`done` may be changed by another thread).
inline bool pump_until(const std::function<bool()>& done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    GSource* wake = g_timeout_source_new(2);
    g_source_set_callback(wake, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(wake);
    g_source_unref(wake);
  }
  return true;
}

inline void pump_for(double seconds) {
  pump_until([] { return false; }, seconds);
}

// Waits until the view has finished loading `uri_prefix` (any page when empty).
// Right after a navigation is asked for, the view may already name the new
// address before its load has started: the state must hold for a moment.
inline bool wait_loaded(WebKitWebView* view, const std::string& uri_prefix = "", double seconds = 15) {
  auto loaded = [&] {
    const char* uri = webkit_web_view_get_uri(view);
    return !webkit_web_view_is_loading(view) && uri && std::string(uri).rfind(uri_prefix, 0) == 0;
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !pump_until(loaded, left)) return false;
    pump_for(0.1);
    if (loaded()) return true;
  }
}

// Runs `body` as an async function in the page and returns its result as
// JSON text, or "ERROR: " and the message. The time limit only guards against
// a page that never settles; a call given up on is cancelled, and its late
// answer lands in a state of its own, never in a caller that has moved on.
inline std::string run_js(WebKitWebView* view, const std::string& body, double seconds = 15) {
  struct State {
    bool done = false;
    bool abandoned = false;  // the caller has gone; the answer frees the state
    std::string result;
  };
  auto* state = new State;
  GCancellable* cancellable = g_cancellable_new();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, cancellable,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (s->abandoned) {
          g_clear_error(&error);
          if (value) g_object_unref(value);
          delete s;
          return;
        }
        if (!value) {
          s->result = std::string("ERROR: ") + (error ? error->message : "unknown");
          g_clear_error(&error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          s->result = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        s->done = true;
      },
      state);
  const bool settled = pump_until([&] { return state->done; }, seconds);
  std::string result = settled ? std::move(state->result) : "ERROR: timed out";
  if (settled) {
    delete state;
  } else {
    state->abandoned = true;
    g_cancellable_cancel(cancellable);
  }
  g_object_unref(cancellable);
  return result;
}

// run_js's result as a JSON value; a failure is reported and discarded.
inline nlohmann::json run_js_json(WebKitWebView* view, const std::string& body, double seconds = 15) {
  std::string out = run_js(view, body, seconds);
  auto value = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << out;
  return value;
}

}  // namespace vr::testing

// The address module against the web view's own URL parser: every case of
// the shared URL test data goes through `new URL(...)` in a real web view
// and through vr::Url, and the two must give the same parts. Where the web
// view's answer differs from the data file, the case must be one of the
// listed deviations (unit/url_cases.h), and every listed one must still
// differ.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "unit/url_cases.h"
#include "util/url.h"

namespace vr {
namespace {

using nlohmann::json;

// Runs the main loop until `done` is set, or fails after `seconds`.
bool spin_until(const bool& done, int seconds) {
  const gint64 deadline = g_get_monotonic_time() + gint64(seconds) * G_USEC_PER_SEC;
  while (!done && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
  return done;
}

// A blank page in an off-screen web view, for running scripts.
class BlankPage {
 public:
  BlankPage() {
    window_ = gtk_offscreen_window_new();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                     }),
                     &loaded_);
    webkit_web_view_load_html(view_, "<!doctype html><meta charset=utf-8><title>url</title>", "about:blank");
  }
  ~BlankPage() { gtk_widget_destroy(window_); }

  bool wait_loaded() { return spin_until(loaded_, 60); }

  // Evaluates `script`, which must produce a string; nullopt on any error.
  std::optional<std::string> evaluate(const std::string& script) {
    struct Call {
      bool done = false;
      std::optional<std::string> result;
      std::string error;
    } call;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* call = static_cast<Call*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (value && jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            call->result = text;
            g_free(text);
          } else if (error) {
            call->error = error->message;
          }
          if (value) g_object_unref(value);
          g_clear_error(&error);
          call->done = true;
        },
        &call);
    if (!spin_until(call.done, 120)) return std::nullopt;
    if (!call.error.empty()) std::cerr << "script error: " << call.error << "\n";
    return call.result;
  }

 private:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
};

// Builds the script that runs every case of both data files through the
// page's URL parser, in the same forms as url_cases.h uses for the module.
std::string comparison_script(const std::string& url_data, const std::string& ascii_data,
                              const std::string& extra_cases) {
  return "(() => {\n"
         "const urlCases = " +
         url_data +
         ";\n"
         "const asciiCases = " +
         ascii_data +
         ";\n"
         "const extraCases = " +
         extra_cases +
         ";\n"
         R"js(
const parse = (input, base) => {
  try { return base === null ? new URL(input) : new URL(input, base); } catch (e) { return null; }
};
const describe = (u) => u === null ? null : {
  href: u.href, protocol: u.protocol, username: u.username, password: u.password,
  host: u.host, hostname: u.hostname, port: u.port, pathname: u.pathname,
  search: u.search, hash: u.hash, origin: u.origin };
const hostOf = (host) => {
  const u = parse("https://" + host + "/x", null);
  if (u === null) return null;
  return u.href === "https://" + u.host + "/x" ? u.host : u.href;
};
return JSON.stringify({
  url: urlCases.filter(c => typeof c === "object").map(c => describe(parse(c.input, c.base))),
  toascii: asciiCases.filter(c => typeof c === "object").map(c => hostOf(c.input)),
  extra: extraCases.map(([input, base]) => describe(parse(input, base))),
});
})())js";
}

std::string read_text(const std::string& name) {
  std::ifstream file(std::string(VR_TEST_DATA) + "/wpt-url/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class UrlAgainstWebView : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    BlankPage page;
    ASSERT_TRUE(page.wait_loaded()) << "the blank page did not load";
    json extra = json::array();
    for (const auto& c : url_cases::kWebViewCases) {
      extra.push_back({c.input, c.base ? json(c.base) : json(nullptr)});
    }
    const auto result =
        page.evaluate(comparison_script(read_text("urltestdata.json"), read_text("toascii.json"), extra.dump()));
    ASSERT_TRUE(result) << "the comparison script gave no result";
    web_view_ = new json(json::parse(*result));
  }
  static void TearDownTestSuite() {
    delete web_view_;
    web_view_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(web_view_, nullptr); }

  // Checks one case: the module must give exactly the web view's answer,
  // and the web view must differ from the data file exactly on the listed
  // cases, giving the listed answer there. Returns whether it deviates.
  static bool check(const char* file, const std::string& input, const json& module, const json& web_view,
                    const std::string& data_difference, const json& answer) {
    EXPECT_EQ(module, web_view) << file << " input " << json(input).dump();
    const auto* listed = url_cases::find_deviation(file, input);
    const bool deviates = !data_difference.empty();
    if (deviates && !listed) {
      ADD_FAILURE() << file << ": unlisted web-view deviation for input " << json(input).dump() << ": "
                    << data_difference;
    } else if (!deviates && listed) {
      ADD_FAILURE() << file << ": listed input " << json(input).dump() << " no longer deviates from the data file";
    } else if (listed) {
      const json expected = listed->answer ? json(listed->answer) : json(nullptr);
      EXPECT_EQ(answer, expected) << file << ": listed answer for " << json(input).dump();
    }
    return deviates;
  }

  static json* web_view_;
};

json* UrlAgainstWebView::web_view_ = nullptr;

TEST_F(UrlAgainstWebView, AgreesOnEveryUrlTestDataCase) {
  const json data = url_cases::load("urltestdata.json");
  const json& answers = (*web_view_)["url"];
  int cases = 0, agreeing = 0, deviations = 0;
  for (const json& item : data) {
    if (!item.is_object()) continue;
    ASSERT_LT(size_t(cases), answers.size());
    const json& web_view = answers[cases++];
    const std::string input = item["input"];
    const json module = url_cases::parse_described(input, item["base"]);
    if (module == web_view) ++agreeing;
    const json answer = web_view.is_null() ? json(nullptr) : web_view["href"];
    if (check("urltestdata.json", input, module, web_view, url_cases::difference(item, web_view), answer)) {
      ++deviations;
    }
  }
  EXPECT_EQ(size_t(cases), answers.size());
  EXPECT_EQ(size_t(deviations), url_cases::deviations_listed_for("urltestdata.json"))
      << "a listed deviation matches no case";
  std::cout << "urltestdata.json: " << cases << " cases, " << agreeing << " agreeing with the web view, " << deviations
            << " web-view deviations\n";
}

TEST_F(UrlAgainstWebView, AgreesOnEveryToAsciiCase) {
  const json data = url_cases::load("toascii.json");
  const json& answers = (*web_view_)["toascii"];
  int cases = 0, agreeing = 0, deviations = 0;
  for (const json& item : data) {
    if (!item.is_object()) continue;
    ASSERT_LT(size_t(cases), answers.size());
    const json& web_view = answers[cases++];
    const std::string input = item["input"];
    const json module = url_cases::host_through_url(input);
    if (module == web_view) ++agreeing;
    const std::string difference =
        web_view == item["output"] ? "" : "gives " + web_view.dump() + ", expected " + item["output"].dump();
    if (check("toascii.json", input, module, web_view, difference, web_view)) ++deviations;
  }
  EXPECT_EQ(size_t(cases), answers.size());
  EXPECT_EQ(size_t(deviations), url_cases::deviations_listed_for("toascii.json"))
      << "a listed deviation matches no case";
  std::cout << "toascii.json: " << cases << " cases, " << agreeing << " agreeing with the web view, " << deviations
            << " web-view deviations\n";
}

// The module's ways beyond the data files (url_cases.h) are the web view's.
TEST_F(UrlAgainstWebView, AgreesBeyondTheData) {
  const json& answers = (*web_view_)["extra"];
  ASSERT_EQ(answers.size(), std::size(url_cases::kWebViewCases));
  size_t i = 0;
  for (const auto& c : url_cases::kWebViewCases) {
    const json& web_view = answers[i++];
    const json base = c.base ? json(c.base) : json(nullptr);
    EXPECT_EQ(url_cases::parse_described(c.input, base), web_view)
        << json(c.input).dump() << " against " << base.dump();
    EXPECT_EQ(web_view.is_null() ? json(nullptr) : web_view["href"], c.href ? json(c.href) : json(nullptr))
        << "the web view's answer for " << json(c.input).dump();
  }
  std::cout << std::size(url_cases::kWebViewCases) << " further cases checked\n";
}

}  // namespace
}  // namespace vr

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

/*
 * Keeps pages in a map by path and answers each request from it, with 404 for a path that has no
 * entry. Requests are handled on the thread's main loop, so that loop must run while a client
 * waits for its answer.
 */
#pragma once
// A small HTTP server on 127.0.0.1 for display tests, served from the main loop.
#include <libsoup/soup.h>

#include <map>
#include <string>

namespace vr::testing {

class PageServer {
 public:
  PageServer() {
    server_ = soup_server_new(nullptr, nullptr);
    // The null path makes this the handler for every path; it gets `this` as its data.
    soup_server_add_handler(server_, nullptr, &PageServer::handle, this, nullptr);
    GError* error = nullptr;
    // Port 0 lets the system pick a free port, which is read back from the server's URIs below;
    // port_ stays 0 if listening fails.
    soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error);
    g_clear_error(&error);
    GSList* uris = soup_server_get_uris(server_);
    if (uris) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~PageServer() { g_object_unref(server_); }

  // A page, served with a Content-Security-Policy header when one is given.
  void page(const std::string& path, const std::string& html, const std::string& csp = "") {
    // A second call for the same path replaces the page for later requests.
    pages_[path] = {html, csp};
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<PageServer*>(data);
    // The query is not part of `path`, so "/a?x=1" finds the page "/a".
    auto found = self->pages_.find(path);
    if (found == self->pages_.end()) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    soup_server_message_set_status(msg, 200, nullptr);
    if (!found->second.second.empty())
      soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Content-Security-Policy",
                                   found->second.second.c_str());
    const std::string& html = found->second.first;
    // The body is copied because page() may replace the stored string before the response is sent.
    soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, html.data(), html.size());
  }
  SoupServer* server_;
  int port_ = 0;
  std::map<std::string, std::pair<std::string, std::string>> pages_;  // html, csp
};

}  // namespace vr::testing

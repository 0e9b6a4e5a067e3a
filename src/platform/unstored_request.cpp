#include "platform/unstored_request.h"

#include <libsoup/soup.h>

#include <cstring>

namespace vr {
namespace {

constexpr const char* kNoStore = "no-store";
constexpr const char* kNoCopyTag = "\"vessa-rera-holds-no-copy\"";

}  // namespace

WebKitURIRequest* unstored_request(const std::string& url) {
  WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!headers) return request;
  // WebKit's disk cache keeps every main-frame document it may show again,
  // cacheable or not, unless the request or its answer says no-store.
  soup_message_headers_replace(headers, "Cache-Control", kNoStore);
  // Engine workaround (WebKitGTK 2.50): for its speculative loads the cache
  // also writes, per document load, a "SubResources" record keyed by the
  // document's address, and no-store on either side does not stop it; a
  // conditional request is left out of that bookkeeping. WebKit drops the
  // condition before the request goes out (the host never sees it), and the
  // tag names no copy, so it would be harmless if sent. It can go once a
  // no-store load writes no such record. Not covered: while the record of
  // the page before is still open (seen when that page had fetched a
  // subresource less than about 5 s earlier), it lists this page's
  // subresources with this address as their referrer. No interface stops
  // that, the cache's per-site removal and time-bounded clearing skip those
  // records, and a clearing does not stop a write already queued.
  soup_message_headers_replace(headers, "If-None-Match", kNoCopyTag);
  return request;
}

bool is_unstored_request(WebKitURIRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!headers) return false;
  const char* cache = soup_message_headers_get_one(headers, "Cache-Control");
  const char* tag = soup_message_headers_get_one(headers, "If-None-Match");
  return cache && tag && std::strcmp(cache, kNoStore) == 0 && std::strcmp(tag, kNoCopyTag) == 0;
}

}  // namespace vr

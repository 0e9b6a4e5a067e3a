// The URL test data (tests/data/wpt-url) as the address tests read it: the
// cases, the parts of a parsed address under the data's names, and the cases
// that the web view answers differently from the data file. Shared by the
// unit test (module against the data) and the display test (module and data
// against the web view).
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "util/url.h"

namespace vr::url_cases {

using nlohmann::json;

inline json load(const std::string& name) {
  std::ifstream file(std::string(VR_TEST_DATA) + "/wpt-url/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(text.str());
}

// The parts of a parsed address, named as in the data files.
inline json describe(const Url& url) {
  return {{"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username()},
          {"password", url.password()}, {"host", url.host()},         {"hostname", url.hostname()},
          {"port", url.port()},         {"pathname", url.pathname()}, {"search", url.search()},
          {"hash", url.hash()},         {"origin", url.origin()}};
}

// The parse of `input` against `base` (a string, or null for none),
// described; JSON null when the base or the input does not parse.
inline json parse_described(const std::string& input, const json& base) {
  std::optional<Url> base_url;
  if (base.is_string()) {
    base_url = Url::parse(base.get<std::string>());
    if (!base_url) return nullptr;
  }
  const auto url = Url::parse(input, base_url ? &*base_url : nullptr);
  return url ? describe(*url) : json(nullptr);
}

// What "https://<host>/x" parses to, the form of the toascii.json cases:
// the host when the rest of the address is as written, else the whole href;
// null on failure.
inline json host_through_url(const std::string& host) {
  const auto url = Url::parse("https://" + host + "/x");
  if (!url) return nullptr;
  if (url->href() != "https://" + url->host() + "/x") return url->href();
  return url->host();
}

// Compares `got` (a description or null) with a urltestdata.json case on
// every part the case gives; returns the first difference, "" if none.
inline std::string difference(const json& expected, const json& got) {
  if (expected.value("failure", false)) return got.is_null() ? "" : "parsed as " + got.dump();
  if (got.is_null()) return "failed to parse";
  for (const auto& [key, value] : got.items()) {
    if (expected.contains(key) && expected[key] != value) {
      return key + " is " + value.dump() + ", expected " + expected[key].dump();
    }
  }
  return "";
}

// Cases the web view answers differently from the data file. The module
// gives the web view's answer on these.
struct Deviation {
  const char* file;    // "urltestdata.json" or "toascii.json"
  const char* input;   // the case's input (the host for toascii.json)
  const char* answer;  // the web view's href (host for toascii.json); nullptr: failure
};

inline constexpr Deviation kWebViewDeviations[] = {
    // Hosts with a Punycode label go through IDNA even when all ASCII, so
    // labels that do not decode, or decode to something invalid, fail.
    {"urltestdata.json", "http://a.b.c.xn--pokxncvks", nullptr},
    {"urltestdata.json", "http://10.0.0.xn--pokxncvks", nullptr},
    {"urltestdata.json", "http://a.b.c.XN--pokxncvks", nullptr},
    {"urltestdata.json", "http://a.b.c.Xn--pokxncvks", nullptr},
    {"urltestdata.json", "http://10.0.0.XN--pokxncvks", nullptr},
    {"urltestdata.json", "http://10.0.0.xN--pokxncvks", nullptr},
    {"urltestdata.json", "file://xn--/p", nullptr},
    {"urltestdata.json", "https://xn--/", nullptr},
    {"toascii.json", "xn--a", nullptr},
    {"toascii.json", "xn--a.xn--zca", nullptr},
    {"toascii.json", "xn--ls8h=", nullptr},
    {"toascii.json", "xn--1ug.example", nullptr},
    {"toascii.json", "xn--a-yoc", nullptr},
    {"toascii.json", "xn--zn7c.com", nullptr},
    {"toascii.json", "xn--0.com", nullptr},
    // The system's IDNA tables (ICU 72) predate these mappings.
    {"toascii.json", "look\u180Eout.net", nullptr},
    {"toascii.json", "look\u206Bout.net", nullptr},
    {"toascii.json", "\u04C0.com", nullptr},
    {"toascii.json", "\U0002F868.com", nullptr},
    {"toascii.json", "\u2183.com", nullptr},
    {"toascii.json", "\u1E9E.com", "ss.com"},
    {"toascii.json", "\u1E9E.foo.com", "ss.foo.com"},
    // "http:/" alone is an error, even against an http: base.
    {"urltestdata.json", "http:/", nullptr},
    // A leading backslash acts as '/' in relative addresses against a base
    // that is not special (base "foo://foo/a" in these cases).
    {"urltestdata.json", "\\a", "foo://foo/a"},
    {"urltestdata.json", "\\/a", "foo://a"},
    {"urltestdata.json", "\\\\a", "foo://a"},
};

// More of the web view's ways, on inputs the data files do not have: the
// module follows them, and the display test checks them against the web
// view. Some are there as the ordinary case beside a quirk.
struct WebViewCase {
  const char* input;
  const char* base;  // nullptr: none
  const char* href;  // nullptr: failure
};

inline constexpr WebViewCase kWebViewCases[] = {
    // Credentials before an empty path and a query or fragment add "/".
    {"foo://u@h?q", nullptr, "foo://u@h/?q"},
    {"foo://@h#f", nullptr, "foo://h/#f"},
    {"foo://h?q", nullptr, "foo://h?q"},
    {"foo://u@h", nullptr, "foo://u@h"},
    // A drive letter in the host place, straight before '?' or '#'.
    {"file://C|?q", nullptr, "file:///C:/?q"},
    {"file://c:#f", nullptr, "file:///c:/#f"},
    {"file://C|/x", nullptr, "file:///C:/x"},
    // "C|" becomes "C:" only as the first segment read, and not after a
    // host or "file://\".
    {"file:///C|/x", nullptr, "file:///C:/x"},
    {"file:C|", nullptr, "file:///C:"},
    {"file:///x/../C|", nullptr, "file:///C|"},
    {"file:///./C|", nullptr, "file:///C|"},
    {"file://localhost/C|/x", nullptr, "file:///C|/x"},
    {"file://h/C|/x", nullptr, "file://h/C|/x"},
    {"file://\\C|/x", nullptr, "file:///C|/x"},
    {"../C|", "file:///a/b", "file:///C|"},
    {"C|", "file:///a/b", "file:///C:"},
    // ".." keeps a drive letter in either form; a base's carries over as "C:".
    {"file://h/C|/..", nullptr, "file://h/C|/"},
    {"file:///C:/../..", nullptr, "file:///C:/"},
    {"/x", "file://h/C|/a", "file://h/C:/x"},
    // Backslash after a dot segment in paths of schemes that are not special.
    {"foo:/a/..\\b", nullptr, "foo:/b"},
    {"foo://h/a/.\\b", nullptr, "foo://h/a/b"},
    {"foo:/a/x\\..\\b", nullptr, "foo:/a/x\\..\\b"},
    {"..\\b", "foo://h/a/c", "foo://h/b"},
    // A host part whose number passes 32 bits at a '0' reads as two parts.
    {"http://4294967300x/", nullptr, nullptr},
    {"http://1.2.4294967300x1/", nullptr, nullptr},
    {"http://4294967300xg/", nullptr, "http://4294967300xg/"},
    {"http://1.2.3.4294967300x/", nullptr, "http://1.2.3.4294967300x/"},
    {"http://42949672955x/", nullptr, "http://42949672955x/"},
    // One trailing ':' after a compressed IPv6 address, while a piece fits.
    {"http://[1::2:]/", nullptr, "http://[1::2]/"},
    {"http://[1:2:3:4:5::6:]/", nullptr, "http://[1:2:3:4:5::6]/"},
    {"http://[1:2:3:4:5::6:7:]/", nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7:8:]/", nullptr, nullptr},
    // A tab or newline just after "//" against a base that is not special.
    {"//\tu@h", "foo://b/c", "foo://%09u@h"},
    {"//\n\tu:p@h/x", "foo://b/c", "foo://%0Au:p@h/x"},
    {"//\th/x", "foo://b/c", "foo://h/x"},
    {"//\t[::1]/x", "foo://b/c", nullptr},
    {"//\t:80/x", "foo://b/c", "foo://:80/x"},
    {"//\tu@h", "http://b/c", "http://u@h/"},
    {"foo://\tu@h", nullptr, "foo://u@h"},
};

inline size_t deviations_listed_for(std::string_view file) {
  size_t n = 0;
  for (const Deviation& d : kWebViewDeviations) n += file == d.file;
  return n;
}

inline const Deviation* find_deviation(std::string_view file, std::string_view input) {
  for (const Deviation& d : kWebViewDeviations) {
    if (file == d.file && input == d.input) return &d;
  }
  return nullptr;
}

}  // namespace vr::url_cases

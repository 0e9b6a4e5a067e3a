// Web addresses: parsing, serialising and the parts the rest of the
// application reads, written to agree with what the web view's own `URL`
// object makes of the same text, its quirks included. Plain C++; hosts go
// through ICU's IDNA. (The parser is in url.cpp, hosts in url_host.cpp,
// percent-encoding and form data in url_encoding.cpp.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vr {

class Url {
 public:
  // Parses `input` (UTF-8; ill-formed bytes are read as U+FFFD), resolving
  // it against `base` when given. Returns nullopt when the text is not a
  // valid address (or needs a base that is missing or cannot take it).
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  // The whole address, serialised.
  std::string href() const;
  // "https:"; scheme() is the same without the colon, always lower case.
  std::string protocol() const { return scheme_ + ':'; }
  const std::string& scheme() const { return scheme_; }
  // Percent-encoded credentials; empty when there are none.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // "host[:port]" and the bare host; empty for addresses without a host.
  // IPv6 hosts keep their brackets.
  std::string host() const;
  const std::string& hostname() const;
  // The explicit port as text; empty when absent or equal to the default.
  std::string port() const;
  // The explicit port, else the default port of a special scheme.
  std::optional<uint16_t> port_or_default() const;
  // The serialised path ("/a/b", or the opaque path of "mailto:x").
  const std::string& pathname() const { return path_; }
  // "?q" / "#f", or empty when the part is absent or empty.
  std::string search() const;
  std::string hash() const;
  // The raw parts without '?' / '#'; nullopt tells "absent" from "empty".
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // The serialised origin: "scheme://host[:port]" for http, https, ws, wss
  // and ftp addresses; "file://" for every file: address (as the web view
  // has it); for blob: the origin of the inner address when that is http,
  // https or file; "null" for everything else.
  std::string origin() const;

  bool has_opaque_path() const { return opaque_path_; }
  bool has_host() const { return host_.has_value(); }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  // http, https, ws, wss, ftp and file.
  bool is_special() const { return special_; }

  // Replace the query / fragment (given without '?' / '#'); the text is
  // percent-encoded as the parser would, so encoded input stays as it is.
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);
  // Set the credentials (percent-encoding as needed). Return false, changing
  // nothing, for addresses that cannot carry credentials (no host, an empty
  // host, or file:).
  bool set_username(std::string_view username);
  bool set_password(std::string_view password);
  // Replace the path, parsed as a path; false for opaque paths.
  bool set_pathname(std::string_view pathname);

  // Two addresses are equal when their serialisations are.
  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised host, or no host at all
  std::optional<uint16_t> port_;     // never the scheme's default
  std::string path_;                 // serialised: "" or "/seg/seg", or opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  bool special_ = false;
  bool opaque_path_ = false;
};

// Bytes of `input` with every "%XY" (X, Y hex digits) replaced by its byte.
std::string percent_decode(std::string_view input);

// Percent-encodes (upper-case hex) all but ASCII letters, digits and
// "!'()*-._~", for text put into one part of an address.
std::string percent_encode_component(std::string_view value);

// application/x-www-form-urlencoded: "a=1&b=x+y" <-> {{"a","1"},{"b","x y"}}.
// Names and values come out as UTF-8 (ill-formed bytes become U+FFFD).
using FormFields = std::vector<std::pair<std::string, std::string>>;
FormFields form_urlencoded_parse(std::string_view input);
std::string form_urlencoded_serialize(const FormFields& fields);
// One name or value: ASCII letters, digits and "*-._" stay, space becomes
// '+', every other byte becomes "%XY" in upper-case hex.
std::string form_urlencode(std::string_view value);

}  // namespace vr

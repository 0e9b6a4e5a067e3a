#pragma once
// What the deck host's update endpoint answers, and where it is asked.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vr {

// The values put into the endpoint template.
struct EndpointValues {
  std::string target = "linux";
  std::string arch;
  std::string current_version;
  std::string bundle_type;  // appimage, deb, rpm or unknown
};

// The processor this program was built for, as the endpoint names it.
std::string_view build_arch();

// The template with "{{target}}", "{{arch}}", "{{current_version}}" and
// "{{bundle_type}}" replaced, also where the braces stand percent-encoded
// ("%7B%7B" … "%7D%7D", either letter case).
std::string expand_endpoint(std::string_view endpoint_template, const EndpointValues& values);

// A release the host offers.
struct Release {
  std::string version;  // the semantic version, without a leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // an absolute https address
  std::string signature;  // Base64 of the whole minisign signature file
  nlohmann::json raw;     // the record as the host sent it
};

// A record that names no package for this kind of installation.
struct NoPackageHere {
  std::string version;
};

// Reads the endpoint's JSON answer to a 200. The package is the top-level
// "url" and "signature", or the entry of "platforms" keyed
// "linux-<arch>-<bundle type>", else "linux-<arch>". A failure is the
// reason it didn't parse.
std::variant<Release, NoPackageHere, std::string> read_release(std::string_view body, std::string_view arch,
                                                               std::string_view bundle_type);

}  // namespace vr

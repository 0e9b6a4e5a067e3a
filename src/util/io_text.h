#pragma once
// Texts of I/O failures and of bytes that may be UTF-8, as the offline store
// and its commands show them to pages.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vr {

// The text of an I/O error. A system error (an errno value) reads as the
// system's message for it, then " (os error ", the number and ")", e.g.
// "No such file or directory (os error 2)"; any other error as its message.
std::string io_error_text(const std::error_code& error);
std::string io_error_text(const std::filesystem::filesystem_error& error);

// The same bytes as a text when they are well-formed UTF-8; nullopt
// otherwise.
std::optional<std::string> utf8_text(std::string_view bytes);

}  // namespace vr

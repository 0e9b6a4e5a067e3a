#pragma once
// Work a command waits for (a dialog, a tool run to its end). When the job
// itself fails, its failure becomes the sentence the command answers.
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace vr {

template <typename Fn>
auto run_job(std::string_view what, Fn&& fn) -> std::variant<std::invoke_result_t<Fn>, std::string> {
  using Result = std::variant<std::invoke_result_t<Fn>, std::string>;
  try {
    return Result(std::in_place_index<0>, fn());
  } catch (const std::exception& e) {
    return Result(std::in_place_index<1>, std::string(what) + " failed unexpectedly: " + e.what());
  } catch (...) {
    return Result(std::in_place_index<1>, std::string(what) + " failed unexpectedly.");
  }
}

}  // namespace vr

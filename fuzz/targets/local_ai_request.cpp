// The `req` argument of local_ai_start, read from the call's JSON and checked
// against the rules of model requests with the ports the settings allow.
#include <nlohmann/json.hpp>

#include "app/settings/settings.h"
#include "input.h"
#include "local_ai/ports.h"
#include "local_ai/request.h"
#include "local_ai/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = nlohmann::json::parse(vr::fuzz::text_of(data, size), nullptr, false);
  if (value.is_discarded()) return 0;
  auto request = vr::read_request(value);
  auto* read = std::get_if<vr::Request>(&request);
  if (!read) return 0;
  vr::check_model_request(*read, vr::allowed_model_ports(vr::settings_snapshot().localAiPorts));
  return 0;
}

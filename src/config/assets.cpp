/*
 * Looks up a launcher file by its exact path, unpacks its Brotli data in memory and picks a
 * content type from the path's suffix. The functions share no state, so a caller can use them in
 * whatever order it needs.
 */
#include "config/assets.h"

#include <brotli/decode.h>

namespace vr {

const LauncherAsset* find_asset(const LauncherAssets& assets, std::string_view path) {
  for (const LauncherAsset& asset : assets.files) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::optional<std::string> decompress_asset(const LauncherAsset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  size_t available_in = asset.compressed.size();
  const uint8_t* next_in = asset.compressed.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The whole input is handed over at the start, so the loop only has to drain output, up to 16
  // KiB a turn; 40,000 bytes take at least three turns.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[16384];
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out,
                                           nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Truncated data ends the loop as a request for more input. That counts as failure too, so
  // partial output is dropped.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string_view asset_content_type(std::string_view path) {
  auto ends_with = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

}  // namespace vr

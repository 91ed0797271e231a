// kelpo.json: decoding the file and validating what it says.
#include <cstddef>
#include <cstdint>

#include "backend/internal/config/config.h"
#include "backend/internal/config/json_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = kelpo::config::DecodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg.ok()) return 0;
  if (cfg->Validate().ok()) {
    // What validated must write back into a file that decodes again.
    auto text = kelpo::config::EncodeConfig(*cfg);
    if (!text.ok() || !kelpo::config::DecodeConfig(*text).ok()) __builtin_trap();
  }
  return 0;
}

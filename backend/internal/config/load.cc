// Reading kelpo.json.
#include "backend/internal/config/config.h"
#include "backend/internal/config/json_codec.h"
#include "backend/internal/core/atomic_file.h"

namespace kelpo::config {

// Normalize runs before Validate, so the rules judge the normalized record, not the text as it
// stood in the file.
core::Result<Config> Load(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text.ok()) return core::Status::Wrap("读取配置文件失败：", text.status());
  auto cfg = DecodeConfig(*text);
  if (!cfg.ok()) return core::Status::Wrap("解析配置文件失败：", cfg.status());
  cfg->Normalize();
  KELPO_RETURN_IF_ERROR(cfg->Validate());
  return cfg;
}

// Validates again because the overrides arrive after Load's own check and may break a rule. A file
// that is invalid by itself fails in Load, before lookup is used.
core::Result<Config> LoadWithEnv(const std::string& path, const EnvLookup& lookup) {
  auto cfg = Load(path);
  if (!cfg.ok()) return cfg;
  KELPO_RETURN_IF_ERROR(cfg->ApplyEnvironment(lookup));
  KELPO_RETURN_IF_ERROR(cfg->Validate());
  return cfg;
}

core::Result<Config> LoadWithEnv(const std::string& path) { return LoadWithEnv(path, ProcessEnv()); }

}  // namespace kelpo::config

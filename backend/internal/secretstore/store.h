// The encrypted secret store: `master.key` (32 random bytes, unpadded Base64)
// and `secrets.json` (reference → AES-256-GCM sealed JSON map, the reference
// as associated data) in one directory. Every operation re-reads the file;
// one mutex serialises the read-modify-write cycles of this process.
#pragma once

#include <mutex>
#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/secretstore/document.h"
#include "backend/internal/secretstore/views.h"

namespace kelpo::secretstore {

inline constexpr char kMasterKeyFile[] = "master.key";
inline constexpr char kSecretsFile[] = "secrets.json";

class Store : public Getter, public Putter, public Checker, public Lister, public Deleter {
 public:
  // An unopened store: every operation fails with "敏感信息存储未初始化".
  Store() = default;

  // Creates `config_dir` (0700) if needed and loads or creates the master key.
  static core::Result<std::unique_ptr<Store>> Open(const std::string& config_dir,
                                                   core::Env* env = core::Env::Default());
  // An existing store, opened without creating or changing any file.
  static core::Result<std::unique_ptr<Store>> OpenExisting(const std::string& config_dir,
                                                           core::Env* env = core::Env::Default());

  core::Status Put(const core::Context& ctx, const std::string& reference, const Values& values) override;
  core::Result<Values> Get(const core::Context& ctx, const std::string& reference) override;
  core::Result<bool> Has(const core::Context& ctx, const std::string& reference) override;
  core::Result<std::vector<Metadata>> List(const core::Context& ctx, std::string_view prefix) override;
  // The reference is trimmed first (unlike the other operations).
  core::Status Delete(const core::Context& ctx, const std::string& reference) override;

  const std::string& secrets_path() const { return path_; }

 private:
  Store(std::string key, std::string path, core::Env* env)
      : key_(std::move(key)), path_(std::move(path)), env_(env) {}
  core::Status Ready(const core::Context& ctx) const;

  std::mutex mu_;
  std::string key_;
  std::string path_;
  core::Env* env_ = nullptr;
};

}  // namespace kelpo::secretstore

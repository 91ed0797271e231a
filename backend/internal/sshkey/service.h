// SSH private keys kept as entries of the secret store under
// "secret://ssh/<id>". Callers only ever receive metadata, never key material.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"
#include "backend/internal/secretstore/views.h"

namespace kelpo::sshkey {

inline constexpr char kReferencePrefix[] = "secret://ssh/";
inline constexpr size_t kMaxNameRunes = 128;
inline constexpr size_t kMaxKeyBytes = 1048576;
inline constexpr size_t kMaxPassphraseBytes = 4096;

struct Metadata {
  std::string id;
  std::string name;
  std::string reference;
  std::string algorithm;
  std::string fingerprint;
  std::optional<core::TimePoint> updated_at;  // absent (zero time in JSON) when looked up singly
  bool operator==(const Metadata&) const = default;
};
void to_json(nlohmann::json& j, const Metadata& m);

// The store operations this service uses.
struct SecretAccess {
  secretstore::Putter* putter = nullptr;
  secretstore::Getter* getter = nullptr;
  secretstore::Lister* lister = nullptr;
  secretstore::Deleter* deleter = nullptr;

  template <typename Store>
  static SecretAccess Of(Store* s) {
    return SecretAccess{s, s, s, s};
  }
  bool complete() const { return putter && getter && lister && deleter; }
};

class Service {
 public:
  explicit Service(SecretAccess store, core::Env* env = core::Env::Default()) : store_(store), env_(env) {}

  core::Result<Metadata> Create(const core::Context& ctx, const std::string& name, const std::string& private_key,
                                const std::string& passphrase);
  core::Result<std::vector<Metadata>> List(const core::Context& ctx);
  // The key must still parse with its stored passphrase.
  core::Result<Metadata> ValidateReference(const core::Context& ctx, const std::string& reference);
  core::Status Delete(const core::Context& ctx, const std::string& id);

 private:
  core::Result<Metadata> ReadMetadata(const core::Context& ctx, const std::string& reference,
                                      std::optional<core::TimePoint> at, bool recheck);
  core::Status Ready() const;

  SecretAccess store_;
  core::Env* env_;
};

}  // namespace kelpo::sshkey

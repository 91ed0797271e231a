// bcrypt digests through libxcrypt: new digests are "$2b$" of cost 10; digests
// written as "$2a$" or "$2y$" elsewhere verify as well.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::auth {

inline constexpr int kBcryptCost = 10;

// A fresh digest of `password` with a salt from `env`'s random source.
core::Result<std::string> HashPassword(std::string_view password, core::Env* env = core::Env::Default());
// True when `password` matches `digest` (compared in constant time).
bool CheckPassword(std::string_view digest, std::string_view password);
// True when `digest` has the shape of a bcrypt digest: "$2", an optional
// minor letter, "$", a cost of 4-31, "$" and 53 characters of salt and hash.
bool IsBcryptDigest(std::string_view digest);

}  // namespace kelpo::auth

// Narrow views of the secret store. Each consumer holds only the operations it
// needs; the file-backed Store implements all of them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/core/context.h"
#include "backend/internal/core/env.h"
#include "backend/internal/core/status.h"

namespace kelpo::secretstore {

// One entry's fields (credential name → value).
using Values = std::map<std::string, std::string>;

// A listing row.
struct Metadata {
  std::string reference;
  core::TimePoint updated_at{};
  bool operator==(const Metadata&) const = default;
};

class Getter {
 public:
  virtual ~Getter() = default;
  virtual core::Result<Values> Get(const core::Context& ctx, const std::string& reference) = 0;
};

class Putter {
 public:
  virtual ~Putter() = default;
  virtual core::Status Put(const core::Context& ctx, const std::string& reference, const Values& values) = 0;
};

class Checker {
 public:
  virtual ~Checker() = default;
  virtual core::Result<bool> Has(const core::Context& ctx, const std::string& reference) = 0;
};

class Lister {
 public:
  virtual ~Lister() = default;
  // Entries whose reference starts with `prefix`, ascending by reference.
  virtual core::Result<std::vector<Metadata>> List(const core::Context& ctx, std::string_view prefix) = 0;
};

class Deleter {
 public:
  virtual ~Deleter() = default;
  virtual core::Status Delete(const core::Context& ctx, const std::string& reference) = 0;
};

// The views of one store as composition hands them on, each possibly absent;
// every consumer takes only the ones it uses.
struct Views {
  Getter* getter = nullptr;
  Putter* putter = nullptr;
  Checker* checker = nullptr;
  Deleter* deleter = nullptr;

  template <typename Store>
  static Views Of(Store* s) {
    return Views{s, s, s, s};
  }
};

}  // namespace kelpo::secretstore

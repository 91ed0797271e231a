// Directory URLs: Let's Encrypt by default, replaced per environment variable.
#include "backend/internal/acme/directory_urls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "backend/internal/acme/issuer.h"

namespace kelpo::acme {
namespace {

// Both URLs are written out here and not read from DirectoryURLs, so a changed default makes these
// tests fail.
constexpr char kLEStaging[] = "https://acme-staging-v02.api.letsencrypt.org/directory";
constexpr char kLEProduction[] = "https://acme-v02.api.letsencrypt.org/directory";

using core::MapEnv;

TEST(DirectoryURLsTest, EnvironmentOverridesEachURLOnItsOwn) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string want_staging, want_production;
  };
  // Each variable affects its own URL alone, and a value of blanks or nothing behaves like an
  // unset variable. The last case shows that a similar name is not picked up.
  const Case cases[] = {
      {"unset", {}, kLEStaging, kLEProduction},
      {"staging-only",
       {{kStagingDirectoryVar, "https://127.0.0.1:14000/dir"}},
       "https://127.0.0.1:14000/dir",
       kLEProduction},
      {"production-only-trimmed",
       {{kProductionDirectoryVar, " \thttps://ca.internal/acme/directory\n"}},
       kLEStaging,
       "https://ca.internal/acme/directory"},
      {"both", {{kStagingDirectoryVar, "https://s/dir"}, {kProductionDirectoryVar, "https://p/dir"}}, "https://s/dir",
       "https://p/dir"},
      {"blank-means-unset", {{kStagingDirectoryVar, "   "}, {kProductionDirectoryVar, ""}}, kLEStaging, kLEProduction},
      {"other-names-ignored", {{"KELPO_ACME_DIRECTORY", "https://x/dir"}}, kLEStaging, kLEProduction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DirectoryURLs urls = DirectoryURLs::FromEnvironment(MapEnv(c.vars));
    EXPECT_EQ(urls.staging, c.want_staging);
    EXPECT_EQ(urls.production, c.want_production);
  }
  // Null converts to an empty lookup function, which must give the defaults and not be called.
  EXPECT_EQ(DirectoryURLs::FromEnvironment(nullptr).staging, kLEStaging);
}

// Restores one process environment variable on the way out.
class ScopedSetEnv {
 public:
  // Keeps the name by pointer, so it has to outlive this object; the tests pass constants.
  ScopedSetEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, since that call may invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value, 1);
  }
  // A variable that did not exist before is removed again, as leaving it empty would be a
  // different state.
  ~ScopedSetEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Both variables are set before IssuerDeps is built, because its default directories are read from
// the environment at construction. Setting production to an empty string also shields the test
// from a value in the surrounding environment.
TEST(DirectoryURLsTest, IssuerDefaultsReadTheProcessEnvironment) {
  ScopedSetEnv staging(kStagingDirectoryVar, " https://127.0.0.1:1/dir ");
  ScopedSetEnv production(kProductionDirectoryVar, "");
  const IssuerDeps deps;
  EXPECT_EQ(deps.directories.staging, "https://127.0.0.1:1/dir");
  EXPECT_EQ(deps.directories.production, kLEProduction);
}

}  // namespace
}  // namespace kelpo::acme

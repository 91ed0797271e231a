/*
 * Exercises the host-name rule, domain creation, the identifier generator and the zone guess by
 * calling each directly and comparing the result. A fake environment is passed where a test needs
 * a known time or a failing random source; the other calls use the default one. Error cases
 * compare the whole message, so rewording one in the creation code breaks them.
 */
#include "backend/internal/domain/domain.h"

#include <set>

#include <gtest/gtest.h>

#include "backend/internal/core/fake_env.h"
#include "backend/internal/domain/zone.h"

namespace kelpo::domain {
namespace {

TEST(IsValidName, Table) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"example.com", true},          {"*.example.com", true},        {"xn--fiqs8s.example.cn", true},
      {" Sub.Example.COM ", true},    {"a-b.example.io", true},       {"com", false},
      {"example.com.", false},        {"192.168.1.1", false},         {"-a.example.com", false},
      {"a-.example.com", false},      {"example.c0m", false},         {"*.*.example.com", false},
      {"a.*.example.com", false},     {"under_score.example.com", false}, {"example.c", false},
      {"", false},
  };
  // The name is streamed so a failure shows which row broke. The padded, mixed-case row passes, so
  // the check itself must tolerate blanks and capitals.
  for (const auto& c : cases) EXPECT_EQ(IsValidName(c.name), c.valid) << c.name;
  // 63 characters is the longest label allowed; 64 is the first length refused.
  EXPECT_TRUE(IsValidName(std::string(63, 'a') + ".com"));
  EXPECT_FALSE(IsValidName(std::string(64, 'a') + ".com"));
}

TEST(NewDomainWithOptions, NormalisesSingleName) {
  core::FakeEnv env;
  auto d = NewDomainWithOptions("  WWW.Example.COM ", "single", {"ignored.example.com"}, true,
                                " Production ", " CloudFlare ", &env);
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->name, "www.example.com");
  // A "single" certificate covers just its own name, so the extra name passed above is dropped.
  EXPECT_EQ(d->sans, std::vector<std::string>{"www.example.com"});
  EXPECT_EQ(d->status, "pending");
  EXPECT_EQ(d->acme_environment, "production");
  EXPECT_EQ(d->dns_provider, "cloudflare");
  EXPECT_FALSE(d->expires_at.has_value());
  EXPECT_EQ(d->created_at, env.Now());
  nlohmann::json j = *d;
  EXPECT_FALSE(j.contains("expires_at"));
  EXPECT_EQ(j["created_at"], "2026-01-01T00:00:00Z");
}

TEST(NewDomainWithOptions, Errors) {
  struct Case {
    const char* name;
    const char* type;
    std::vector<std::string> sans;
    // The ACME environment, not the core::Env that supplies the clock.
    const char* env;
    const char* message;
  } cases[] = {
      {"*.example.com", "single", {}, "staging", "只有泛域名证书类型允许使用 *. 域名"},
      {"example.com", "wildcard", {}, "staging", "泛域名必须以 *. 开头"},
      {"example.com", "SAN", {}, "staging", "证书类型无效：SAN"},
      {"bad_name", "single", {}, "staging", "域名格式无效：bad_name"},
      {"example.com", "single", {}, "dev", "ACME 环境无效：dev"},
      {"a.example.com", "san", {"A.example.com", "  "}, "staging", "SAN 证书至少需要两个域名"},
      {"example.com", "single", {"bad_name"}, "staging", "域名格式无效：bad_name"},
  };
  // Two rows are subtle: "A.example.com" and the blank entry reduce to the primary name, leaving
  // one name where "san" needs two; and "bad_name" is refused even for "single", whose extra names
  // are otherwise dropped.
  for (const auto& c : cases) {
    auto d = NewDomainWithOptions(c.name, c.type, c.sans, false, c.env, "");
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.status().message(), c.message);
  }
}

TEST(NewDomainWithOptions, SANKeepsPrimaryFirst) {
  auto d = NewDomainWithOptions("a.example.com", "san", {"b.example.com", "*.example.com", "A.example.com"},
                                false, "staging", "");
  ASSERT_TRUE(d.ok()) << d.status().message();
  // "A.example.com" lower-cases to the primary name and is dropped as a repeat; the rest keep
  // their input order.
  EXPECT_EQ(d->sans, (std::vector<std::string>{"a.example.com", "b.example.com", "*.example.com"}));
}

TEST(NewID, UUIDv4FormAndFallback) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), 36u);
    // With hyphens at 8, 13, 18 and 23, index 14 holds the version digit and index 19 the variant
    // digit.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_TRUE(seen.insert(id).second);
  }
  core::FakeEnv env;
  env.FailRandom(true);
  // Equality relies on the fake clock standing still between the two calls.
  EXPECT_EQ(NewID(&env), std::to_string(env.Now().time_since_epoch().count()));
}

TEST(ZoneOf, RegistrablePart) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.b.example.com", "example.com"},   {"*.Shop.Example.COM", "example.com"},
      {"example.com", "example.com"},       {"www.example.com.cn", "example.com.cn"},
      {"x.y.example.co.uk", "example.co.uk"}, {"shop.example.cn", "example.cn"},
      {"com.cn", "com.cn"},                 {"a.example.com.", "example.com"},
      {"a.co.example", "co.example"},  // "co" is a registry's level only under a country code
  };
  for (const auto& [name, zone] : cases) EXPECT_EQ(ZoneOf(name), zone) << name;
}

}  // namespace
}  // namespace kelpo::domain

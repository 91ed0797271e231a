// TXT lookups against challtestsrv's DNS, including CNAME delegation.
#include "backend/internal/acme/dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/internal/acme/pebble_fixture.h"

namespace kelpo::acme {
namespace {

using ::testing::ElementsAre;
using DNSTest = testing::PebbleSuite;

TEST_F(DNSTest, LooksUpTXTFollowingCNAMEs) {
  ASSERT_TRUE(servers_->SetTXT("_acme-challenge.direct.example.com.", {"v1"}).ok());
  // The alias gets no TXT value of its own, so "v2" below can only come from following the CNAME
  // into the other domain.
  ASSERT_TRUE(servers_->Manage("/set-cname", R"({"host": "_acme-challenge.alias.example.com.",
                                                "target": "_acme-challenge.delegate.example.net."})").ok());
  ASSERT_TRUE(servers_->SetTXT("_acme-challenge.delegate.example.net.", {"v2"}).ok());
  auto resolver = NewAresResolver({servers_->DNSResolver()});
  auto ctx = core::Context::Background();
  EXPECT_THAT(resolver->LookupTXT(ctx, "_acme-challenge.direct.example.com.").value(), ElementsAre("v1"));
  EXPECT_THAT(resolver->LookupTXT(ctx, "_acme-challenge.alias.example.com.").value(), ElementsAre("v2"));
  // A missing record has to be a success with an empty list, so that it can be told from a failed
  // lookup.
  auto missing = resolver->LookupTXT(ctx, "_acme-challenge.none.example.com.");
  ASSERT_TRUE(missing.ok()) << missing.status().message();
  EXPECT_TRUE(missing->empty());
}

TEST_F(DNSTest, ResolversComeFromTheEnvironmentWhenNotGiven) {
  ASSERT_TRUE(servers_->SetTXT("_acme-challenge.env.example.com.", {"from-env"}).ok());
  ASSERT_EQ(::setenv("KELPO_DNS_RESOLVERS", (" , " + servers_->DNSResolver() + " ,").c_str(), 1), 0);
  // The variable is unset before the lookup runs, so this also requires the list to be read when
  // the resolver is built.
  auto resolver = NewAresResolver();
  ::unsetenv("KELPO_DNS_RESOLVERS");
  EXPECT_THAT(resolver->LookupTXT(core::Context::Background(), "_acme-challenge.env.example.com.").value(),
              ElementsAre("from-env"));
}

TEST(ResolverListTest, Parsing) {
  // The double comma yields a blank entry that is dropped, and the bracketed IPv6 address keeps
  // its inner colons.
  EXPECT_THAT(ParseResolverList(" 127.0.0.1:53, [::1]:5353 ,,8.8.8.8 "),
              ElementsAre("127.0.0.1:53", "[::1]:5353", "8.8.8.8"));
  EXPECT_TRUE(ParseResolverList(" , ").empty());
  // A bad address still gives a usable object; the error appears at the lookup.
  EXPECT_FALSE(NewAresResolver({"not an address"})->LookupTXT(core::Context::Background(), "a.example.").ok());
}

}  // namespace
}  // namespace kelpo::acme

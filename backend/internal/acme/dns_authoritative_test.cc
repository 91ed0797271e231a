// The propagation check against loopback DNS servers: a recursive "bootstrap"
// server with stale data and the zones' authoritative servers, all on one
// port number (the name servers' port is injected), told apart by address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "backend/internal/acme/dns.h"
#include "backend/internal/acme/dns_test_server.h"

namespace kelpo::acme {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using json = nlohmann::json;
using testing::TestDnsServer;
using testing::UdpSocket;

// One entry in the form the test server's configuration takes: an array of name, type and data as
// text.
json Record(const std::string& name, const std::string& type, const std::string& data) {
  return json::array({name, type, data});
}

// SOA, NS and address records of `zone`, its name servers given as (host, IPv4).
std::vector<json> Zone(const std::string& zone, const std::vector<std::pair<std::string, std::string>>& servers) {
  // The SOA comes first, and a test below relies on that when it takes front() to get a zone
  // without NS records. `servers` must hold at least one entry, whose host becomes the primary
  // server.
  std::vector<json> records{Record(zone, "SOA", servers.front().first + " hostmaster." + zone + " 1 7200 900 86400 60")};
  for (const auto& [host, address] : servers) {
    records.push_back(Record(zone, "NS", host));
    // A blank address leaves the host named in the NS record but without an A record.
    if (!address.empty()) records.push_back(Record(host, "A", address));
  }
  return records;
}

// Joins the record groups into one list and adds it to `extra`, which carries switches for the
// server's behaviour such as "glue", "rcode" or "drop".
json Config(std::vector<std::vector<json>> groups, json extra = json::object()) {
  json records = json::array();
  for (const auto& group : groups) {
    for (const json& r : group) records.push_back(r);
  }
  extra["records"] = records;
  return extra;
}

const std::string kA = "_acme-challenge.a.example.test";

// Starts the loopback servers a test needs and runs lookups through a given bootstrap server.
class AuthoritativeLookupTest : public ::testing::Test {
 protected:
  // The resolver takes a single port for all name servers, so a test with several of them starts
  // the later ones on the first one's port and on another loopback address.
  std::unique_ptr<TestDnsServer> Start(const std::string& name, const json& config,
                                       const std::string& address = "127.0.0.1", uint16_t port = 0) {
    auto server = std::make_unique<TestDnsServer>(dir_, name, config, address, port);
    // The fatal ASSERT macros cannot be used in a function that returns a value, so a failed start
    // is recorded here and the test goes on.
    EXPECT_TRUE(server->ok()) << name << " did not start on " << address << ":" << port;
    return server;
  }

  // The resolver is created anew each time. One try of one second keeps the cases with a silent or
  // unreachable server short.
  core::Result<std::vector<std::string>> Lookup(const TestDnsServer& bootstrap, uint16_t nameserver_port,
                                                const std::string& fqdn) {
    auto resolver = NewAuthoritativeResolver({.bootstrap = {bootstrap.Endpoint()},
                                              .nameserver_port = nameserver_port,
                                              .query_timeout = std::chrono::seconds(1),
                                              .tries = 1});
    return resolver->LookupTXT(core::Context::Background(), fqdn);
  }

  // Outlives the servers, which are locals of the test bodies and are destroyed before the
  // fixture.
  testsupport::TempDir dir_;
};

// The bootstrap server holds "old" and the zone's own server "new", so the value returned tells
// which of them was asked. The two cases reach the zone by different routes and must agree.
TEST_F(AuthoritativeLookupTest, AsksTheZonesServersRatherThanTheResolversStaleCopy) {
  const auto example = Zone("example.test", {{"ns1.example.test", "127.0.0.1"}});
  auto authoritative = Start("auth", Config({example, {Record(kA, "TXT", "new")}}));
  struct Case {
    const char* label;
    json bootstrap_behaviour;
  } cases[] = {
      {"negative answers name the zone, NS answers carry glue", json::object()},
      {"zone found by asking each parent, name server by its A record", {{"glue", false}, {"negative_soa", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto bootstrap = Start("bootstrap", Config({example,
                                                {Record(kA, "TXT", "old"),
                                                 Record("_acme-challenge.gone.example.test", "TXT", "old")}},
                                               c.bootstrap_behaviour));
    auto found = Lookup(*bootstrap, authoritative->port(), kA + ".");
    ASSERT_TRUE(found.ok()) << found.status().message();
    EXPECT_THAT(*found, ElementsAre("new"));
    // Gone at the source: the resolver's cached copy must not count.
    auto gone = Lookup(*bootstrap, authoritative->port(), "_ACME-Challenge.gone.Example.test");
    ASSERT_TRUE(gone.ok()) << gone.status().message();
    // The authority's empty answer has to end the lookup; falling back to the bootstrap server
    // would bring up "old". The name is asked in mixed case while the records are in lower case,
    // since DNS names ignore case.
    EXPECT_THAT(*gone, IsEmpty());
  }
}

// Checks the intersection over two name servers, of which the first always has the value.
TEST_F(AuthoritativeLookupTest, OnlyValuesEveryAnsweringServerHasCount) {
  // No address is needed for ns1 here, because the resolver learns it from the bootstrap server's
  // copy of the zone.
  auto first = Start("ns1", Config({Zone("example.test", {{"ns1.example.test", ""}}), {Record(kA, "TXT", "new")}}));
  struct Case {
    const char* label;
    std::string second_address;  // where ns2 is said to be
    std::vector<json> second_records;
    std::vector<std::string> want;
  } cases[] = {
      {"second server lagging", "127.0.0.2", {Record("example.test", "SOA", "ns1 h 1 1 1 1 1")}, {}},
      {"second server up to date", "127.0.0.2", {Record(kA, "TXT", "new")}, {"new"}},
      {"second server unreachable", "127.0.0.3", {}, {"new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto second = Start("ns2", Config({c.second_records}), "127.0.0.2", first->port());
    // This server has "new" as well, so the empty result of the lagging case also proves that no
    // fallback took place.
    auto bootstrap = Start("bootstrap", Config({Zone("example.test", {{"ns1.example.test", "127.0.0.1"},
                                                                       {"ns2.example.test", c.second_address}}),
                                                {Record(kA, "TXT", "new")}}));
    auto found = Lookup(*bootstrap, first->port(), kA);
    ASSERT_TRUE(found.ok()) << found.status().message();
    // Traced through: {new} with {} gives nothing, {new} with {new} gives new, and {new} with a
    // server that fails stays {new}.
    EXPECT_EQ(*found, c.want);
  }
}

// The alias and its target lie in different zones with different name servers. The resolver has to
// look for the authority of the target, not of the name it was asked for.
TEST_F(AuthoritativeLookupTest, FollowsCNAMEsIntoTheTargetsZone) {
  const auto example = Zone("example.test", {{"ns1.example.test", "127.0.0.1"}});
  const auto delegated = Zone("delegated.test", {{"ns.delegated.test", "127.0.0.2"}});
  const std::string target = "_acme-challenge.b.delegated.test";
  // example.test's server does not know the target: asking it instead would find nothing.
  auto example_server = Start("example", Config({example}));
  // Shares the port of the first server and is told apart by its address, 127.0.0.2.
  auto delegated_server = Start("delegated", Config({delegated, {Record(target, "TXT", "new")}}), "127.0.0.2",
                                example_server->port());
  auto bootstrap = Start("bootstrap", Config({example, delegated,
                                              {Record("_acme-challenge.b.example.test", "CNAME", target),
                                               Record("_acme-challenge.c.example.test", "CNAME",
                                                      "_acme-challenge.b.example.test"),
                                               Record(target, "TXT", "old")}}));
  // The first name is one alias away from the target; the second goes through the first and so
  // needs two steps.
  for (const char* name : {"_acme-challenge.b.example.test.", "_acme-challenge.c.example.test."}) {
    SCOPED_TRACE(name);
    auto found = Lookup(*bootstrap, example_server->port(), name);
    ASSERT_TRUE(found.ok()) << found.status().message();
    EXPECT_THAT(*found, ElementsAre("new"));
  }
}

// Each case breaks a different step on the way to the authority: finding the zone, listing its
// servers, getting an address, or reaching it. "old" exists only on the bootstrap server, so
// getting it shows that the fallback answered.
TEST_F(AuthoritativeLookupTest, FallsBackToTheResolverWhenTheAuthorityIsOutOfReach) {
  const auto example = Zone("example.test", {{"ns1.example.test", "127.0.0.1"}});
  // Runs with the new value in all cases, so a lookup that reached it after all would return "new"
  // and fail the test.
  auto authoritative = Start("auth", Config({example, {Record(kA, "TXT", "new")}}));
  const json stale = Record(kA, "TXT", "old");
  struct Case {
    const char* label;
    json bootstrap;
  } cases[] = {
      {"SOA answered with NOTIMP", Config({example, {stale}}, {{"rcode", {{"SOA", 4}}}})},
      {"SOA never answered", Config({example, {stale}}, {{"drop", {"SOA"}}})},
      {"zone without NS records", Config({{example.front(), stale}})},
      {"name server without an address", Config({Zone("example.test", {{"ns1.example.test", ""}}), {stale}})},
      {"name server unreachable", Config({Zone("example.test", {{"ns1.example.test", "127.0.0.3"}}), {stale}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto bootstrap = Start("bootstrap", c.bootstrap);
    auto found = Lookup(*bootstrap, authoritative->port(), kA);
    ASSERT_TRUE(found.ok()) << found.status().message();
    EXPECT_THAT(*found, ElementsAre("old"));
  }
}

// Uses a socket that takes the query and stays silent, so the lookup can end early only through
// the cancellation.
TEST_F(AuthoritativeLookupTest, CancellationEndsALookupWaitingForAnAnswer) {
  UdpSocket silent;  // receives queries, never answers
  ASSERT_TRUE(silent.ok());
  auto resolver = NewAuthoritativeResolver({.bootstrap = {"127.0.0.1:" + std::to_string(silent.port())},
                                            .query_timeout = std::chrono::seconds(30),
                                            .tries = 1});
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // launch::async forces a thread of its own; a deferred task would not start until get() and the
  // wait below could not succeed. The context is copied into the lambda, the rest is used by
  // reference.
  auto lookup = std::async(std::launch::async, [&, ctx = ctx] { return resolver->LookupTXT(ctx, kA); });
  // Waits until the query has arrived, so that the cancellation meets a lookup already waiting for
  // its answer and not one that has yet to start.
  ASSERT_TRUE(silent.Receive()) << "no query arrived";
  cancel();
  // Far below the 30 s c-ares would wait by itself.
  ASSERT_EQ(lookup.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = lookup.get();
  ASSERT_FALSE(result.ok());
  // The error must be the cancellation itself, not the timeout or unavailability that an
  // unanswered query would otherwise report.
  EXPECT_TRUE(result.status().Has(core::ErrorKind::kCanceled)) << result.status().message();
}

}  // namespace
}  // namespace kelpo::acme

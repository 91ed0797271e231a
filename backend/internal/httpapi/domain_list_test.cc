// GET /domains over a SQLite repository: the whole list as it always was
// (streamed across the repository's pages), and the paged, filtered,
// ordered answer with its cursor, total and server names.
#include <gtest/gtest.h>

#include "backend/internal/httpapi/domain_json.h"
#include "backend/internal/httpapi/endpoint_fixture.h"

namespace kelpo::httpapi {
namespace {

using Json = nlohmann::json;

// Runs the list endpoint over the fixture's repository; the domains follow a fixed pattern, so the
// tests can work out their totals.
class DomainListEndpointTest : public testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    Start();
  }
  // `n` domains host0000.example.com…, straight into the repository.
  void AddDomains(int n) {
    for (int i = 0; i < n; ++i) {
      char name[64];
      // Four digits with leading zeros make name order the same as creation order, for up to 10000
      // domains.
      std::snprintf(name, sizeof name, "host%04d.example.com", i);
      // Each seventh domain has the extra name alt.example.org: among 30 these are 0, 7, 14, 21
      // and 28, so a search for it finds 5.
      auto d = domain::NewDomainWithOptions(name, i % 7 == 0 ? "san" : "single",
                                            i % 7 == 0 ? std::vector<std::string>{"alt.example.org"}
                                                       : std::vector<std::string>{},
                                            i % 2 == 0, "staging", "");
      ASSERT_TRUE(d.ok());
      ASSERT_TRUE(domains_->Create(ctx_, *d).ok());
      // Each third domain becomes valid with an expiry: 10 of 30. The expiry day repeats through i
      // % 50, so larger sets have rows that share one.
      if (i % 3 == 0) {
        ASSERT_TRUE(domains_->UpdateCertificateState(ctx_, d->id, "valid",
                                                     core::TimePoint(std::chrono::hours(24 * (20000 + i % 50))))
                        .ok());
      }
    }
  }
  // A body that is not JSON gives a discarded value instead of an exception, and a wrong status is
  // reported with the start of the body.
  Json Get(const std::string& target, int want_status = 200) {
    Response res = Do("GET", target);
    EXPECT_EQ(res.status, want_status) << target << " " << res.body.substr(0, 200);
    return Json::parse(res.body, nullptr, false);
  }
};

// The direct writer against the JSON library on the fields that vary: absent
// optional keys, empty lists, and texts that need escapes or replacement.
TEST(DomainJSON, MatchesTheLibrarysBytes) {
  domain::Domain base;
  base.id = "d-1";
  base.name = "shop.example.com";
  base.certificate_type = "san";
  base.acme_environment = "staging";
  base.status = "valid";
  // One time with a fraction of a second and one without, so both forms of the timestamp are
  // compared.
  base.created_at = core::TimePoint(std::chrono::milliseconds(1767225600123));
  base.updated_at = core::TimePoint(std::chrono::seconds(1767225600));
  // Case 0 stays as the base, with no optional key set; the others each change only the fields
  // they are about.
  std::vector<domain::Domain> cases(6, base);
  cases[1].sans = {"a.example.com", "b.example.com"};
  cases[1].dns_provider = "cloudflare";
  cases[1].expires_at = core::TimePoint(std::chrono::seconds(1780000000));
  // Quote, backslash, tab and a control byte each need an escape, so this text takes the library's
  // path in AppendString.
  cases[2].dns_provider = "quote\"back\\slash\ttab\x01";
  cases[3].status = "中文状态";
  cases[4].name = std::string("bad\xff\xfeutf8");  // replaced as WriteJSON replaces it
  cases[5].auto_renew = true;
  // 0x7f lies just past the range that is copied directly, and the empty text must still come out
  // as a pair of quotes.
  cases[5].sans = {"\x7f", ""};
  cases[5].key_type = "ec384";
  cases[5].acme_profile = "shortlived";
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string direct;
    AppendDomainJSON(&direct, cases[i]);
    // These dump settings are the ones AppendString uses; without the replace handler the library
    // would throw on the bad UTF-8 of case 4.
    EXPECT_EQ(direct, nlohmann::json(cases[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << i;
    const std::vector<std::string> servers = {"web-1", "\"x\""};
    // A fresh string, because AppendDomainJSON adds to what is already there.
    std::string with;
    AppendDomainJSON(&with, cases[i], &servers);
    nlohmann::json j = cases[i];
    // The library's object sorts its keys, so "servers" lands between "sans" and "status", where
    // the direct writer has to put it.
    j["servers"] = servers;
    EXPECT_EQ(with, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << i;
  }
}

TEST_F(DomainListEndpointTest, TheWholeListIsTheSameBytesAcrossPagesAndPieces) {
  // More rows than one page of the stream, and more bytes than one piece.
  AddDomains(1100);
  // At 200 rows a page, 1100 domains make five full pages and one of 100, so the commas between
  // pages are tested too.
  auto list = domains_->List(ctx_);
  ASSERT_TRUE(list.ok());
  Response built;
  // The expected body is built in one go from the repository's full list, independently of the
  // streaming writer.
  WriteJSON(built, 200, {{"items", *list}});
  Response res = Do("GET", "/api/v1/domains");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(HeaderValue(res.headers, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, built.body);

  // No domains at all is still an empty list.
  for (const auto& d : *list) ASSERT_TRUE(domains_->Delete(ctx_, d.id).ok());
  EXPECT_EQ(Do("GET", "/api/v1/domains").body, R"({"items":[]})");
}

TEST_F(DomainListEndpointTest, PagesWalkTheFilteredOrderWithACursor) {
  AddDomains(30);
  struct Case {
    std::string query;
    size_t total;
  };
  // The totals follow from AddDomains(30): 10 valid rows, 5 with the extra name, and host0010 to
  // host0019 for HOST001.
  const Case cases[] = {
      {"sort=name&order=asc", 30},
      {"sort=name&order=desc", 30},
      {"sort=expires_at", 30},
      {"sort=expires_at&order=desc", 30},
      {"status=valid&sort=expires_at", 10},
      {"q=HOST001", 10},  // the search ignores case
      {"q=alt.example.org", 5},
  };
  for (const Case& c : cases) {
    // The pages, walked with their cursors, are the whole filtered list in order.
    const Json whole = Get("/api/v1/domains?limit=500&" + c.query);
    // All 30 rows fit under the limit of 500, so this answer has no next page and can serve as the
    // reference.
    EXPECT_EQ(whole["total"], c.total) << c.query;
    EXPECT_TRUE(whole["next_cursor"].is_null()) << c.query;
    Json walked = Json::array();
    std::string cursor;
    // 30 rows at 4 a page take 8 requests; the guard ends the loop if the cursors never do.
    for (int guard = 0; guard < 40; ++guard) {
      const Json page = Get("/api/v1/domains?limit=4&" + c.query + (cursor.empty() ? "" : "&cursor=" + cursor));
      // The total counts every row the filter matches, not those left after the cursor, so it is
      // the same on each page.
      EXPECT_EQ(page["total"], c.total) << c.query;
      EXPECT_LE(page["items"].size(), 4u);
      for (const Json& item : page["items"]) walked.push_back(item);
      if (page["next_cursor"].is_null()) break;
      cursor = page["next_cursor"].get<std::string>();
    }
    // Comparing whole arrays catches a skipped row, a repeated one and a wrong order at once.
    EXPECT_EQ(walked, whole["items"]) << c.query;
  }
  const Json first = Get("/api/v1/domains?limit=1");  // the default order is by name
  EXPECT_EQ(first["items"][0]["name"], "host0000.example.com");
}

TEST_F(DomainListEndpointTest, ServerNamesComeWithTheRows) {
  AddDomains(3);
  deployment::Server s;
  s.id = "s1";
  s.name = "web-1";
  s.address = "192.0.2.1";
  s.username = "deploy";
  s.private_key_ref = "secret://ssh/s1";
  s.host_key_fingerprint = "SHA256:x";
  s.web_server = "nginx";
  ASSERT_TRUE(servers_->CreateServer(ctx_, s).ok());
  auto list = domains_->List(ctx_);
  // Only the second domain is linked, so the first must show an empty list rather than lack the
  // key.
  ASSERT_TRUE(servers_->ReplaceDomainServers(ctx_, (*list)[1].id, {"s1"}).ok());
  // Without a limit the rows come from the stream, with one from the page answer; both must show
  // the same names.
  for (const std::string target : {"/api/v1/domains?include=servers", "/api/v1/domains?include=servers&limit=2"}) {
    const Json answer = Get(target);
    // Stops here if rows are missing, since the lines below index the first two.
    ASSERT_GE(answer["items"].size(), 2u) << target;
    EXPECT_EQ(answer["items"][0]["servers"], Json::array()) << target;
    EXPECT_EQ(answer["items"][1]["servers"], Json::array({"web-1"})) << target;
  }
  EXPECT_FALSE(Get("/api/v1/domains?include=servers").contains("total"));  // the whole list keeps its shape
}

TEST_F(DomainListEndpointTest, BadParametersAreRefusedInChinese) {
  AddDomains(2);
  // Two domains with a limit of 1 leave a second page, so the answer has a cursor that is text and
  // not null.
  const Json page = Get("/api/v1/domains?limit=1&sort=name");
  const std::string name_cursor = page["next_cursor"].get<std::string>();
  // The long values are one past their limits: 254 for a search of at most 253, and 33 for a
  // status of at most 32.
  const struct {
    std::string query, error;
  } cases[] = {
      {"limit=0", "limit 参数无效：应为 1 到 500 之间的整数"},
      {"limit=501", "limit 参数无效：应为 1 到 500 之间的整数"},
      {"limit=ten", "limit 参数无效：应为 1 到 500 之间的整数"},
      {"limit=", "limit 参数无效：应为 1 到 500 之间的整数"},
      {"sort=status", "sort 参数无效：只能是 name 或 expires_at"},
      {"order=up", "order 参数无效：只能是 asc 或 desc"},
      {"include=tasks", "include 参数无效：只能是 servers"},
      {"q=" + std::string(254, 'a'), "q 参数过长：最多 253 个字符"},
      {"status=" + std::string(33, 'a'), "status 参数无效"},
      {"cursor=!!!", "cursor 参数无效，请从第一页重新查询"},
      {"cursor=e30", "cursor 参数无效，请从第一页重新查询"},  // "{}"
      // A cursor only continues the order it came from.
      {"sort=expires_at&cursor=" + name_cursor, "cursor 参数无效，请从第一页重新查询"},
      {"order=desc&cursor=" + name_cursor, "cursor 参数无效，请从第一页重新查询"},
  };
  for (const auto& c : cases) {
    // The whole body is compared, so the answer must hold the error text and nothing else.
    EXPECT_EQ(Get("/api/v1/domains?" + c.query, 400), (Json{{"error", c.error}})) << c.query.substr(0, 60);
  }
}

}  // namespace
}  // namespace kelpo::httpapi

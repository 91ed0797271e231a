// CSV import of domains through the API over SQLite: per-row checks in the
// preview (nothing saved), the valid rows saved in one transaction, the
// refusals of the whole file, and the template reading back.
#include <gtest/gtest.h>

#include "backend/internal/httpapi/endpoint_fixture.h"

namespace kelpo::httpapi {
namespace {

using Json = nlohmann::json;
const core::Context kCtx = core::Context::Background();
constexpr char kHeader[] = "name,certificate_type,sans,acme_environment,dns_provider,servers\r\n";

// Starts every test with web-a and web-b as the known servers. Other names, such as web-z and
// web-x, fail the server check unless a test adds them.
class ImportEndpointsTest : public testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    Start();
    AddServer("web-a");
    AddServer("web-b");
  }
  // `path` is the suffix after the import route: "/preview" only checks, while "" saves.
  Response Post(const std::string& path, const std::string& csv, const std::string& type = "text/csv") {
    return Do("POST", "/api/v1/domains/import" + path, csv, {{"Content-Type", type}});
  }
  // Asks the repository directly, so the count doesn't depend on what the API claims to have
  // saved.
  size_t StoredDomains() { return domains_->List(kCtx)->size(); }
};

TEST_F(ImportEndpointsTest, PreviewNamesEachBadRowAndSavesNothing) {
  // Stored beforehand so that the row repeating this name meets the check against existing
  // domains.
  CreateDomain("taken.example.com");
  const struct {
    std::string row;
    std::vector<std::string> errors;
  } cases[] = {
      {"ok.example.com,single,,,cloudflare,web-a", {}},
      {"\"San.Example.com\",san,www.san.example.com; api.san.example.com,production,,web-a;web-b", {}},
      {"*.wild.example.com,wildcard,,staging,,", {}},
      {"bad_name!,single,,,,", {"域名格式无效：bad_name!"}},
      {"one.example.com,san,,,,", {"SAN 证书至少需要两个域名"}},
      {"env.example.com,single,,testing,,", {"ACME 环境无效：testing"}},
      {"lost.example.com,single,,,,web-z", {"服务器不存在：web-z"}},
      {"ok.example.com,single,,,,", {"与第 2 行的域名重复"}},
      {"taken.example.com,single,,,,", {"域名已经存在"}},
      {"short.example.com,single", {"列数应为 6，实际为 2"}},
  };
  std::string csv = kHeader;
  for (const auto& c : cases) csv += c.row + "\r\n";
  Response res = Post("/preview", csv);
  ASSERT_EQ(res.status, 200) << res.body;
  const Json body = Body(res);
  EXPECT_EQ(body["total"], std::size(cases));
  // The first three cases are the valid ones, which leaves seven of the ten invalid.
  EXPECT_EQ(body["valid"], 3);
  EXPECT_EQ(body["invalid"], std::size(cases) - 3);
  ASSERT_EQ(body["rows"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(body["rows"][i]["line"], i + 2);
    EXPECT_EQ(body["rows"][i]["errors"], Json(cases[i].errors)) << cases[i].row;
  }
  // Sent as a quoted "San.Example.com": the quotes are gone and the name is lowercased. The lists
  // below were split at ";" and lost the space after it.
  EXPECT_EQ(body["rows"][1]["name"], "san.example.com");
  EXPECT_EQ(body["rows"][1]["sans"], Json({"www.san.example.com", "api.san.example.com"}));
  EXPECT_EQ(body["rows"][1]["servers"], Json({"web-a", "web-b"}));
  EXPECT_EQ(StoredDomains(), 1u);  // only the one created above
}

// Of five rows, a, b and d are valid; the second b repeats a name and c names an unknown server.
// That gives 3 created and 2 skipped, the same split the preview reports.
TEST_F(ImportEndpointsTest, ImportSavesTheValidRowsWithTheirServersInOneGo) {
  const std::string csv = std::string(kHeader) +
                          "a.example.com,single,,,,web-a\r\n"
                          "b.example.com,single,,production,route53,web-a;web-b\r\n"
                          "b.example.com,single,,,,\r\n"   // repeated in the file
                          "c.example.com,single,,,,web-x\r\n"  // unknown server
                          "d.example.com,single,,,,\r\n";
  Response preview = Post("/preview", csv);
  ASSERT_EQ(preview.status, 200);
  EXPECT_EQ(Body(preview)["invalid"], 2);

  Response saved = Post("", csv);
  ASSERT_EQ(saved.status, 201) << saved.body;
  EXPECT_EQ(Body(saved)["created"], 3);
  EXPECT_EQ(Body(saved)["skipped"], 2);
  const auto stored = domains_->List(kCtx);
  ASSERT_TRUE(stored.ok());
  std::vector<std::string> ids;
  for (const auto& d : *stored) ids.push_back(d.id);
  auto names = domains_->ListLinkedServerNames(kCtx, ids);
  ASSERT_TRUE(names.ok());
  std::map<std::string, std::vector<std::string>> by_name;
  for (const auto& d : *stored) {
    // A domain without servers may be missing from the result, so absence is read as an empty
    // list, as d.example.com expects.
    by_name[d.name] = names->contains(d.id) ? names->at(d.id) : std::vector<std::string>{};
    // No CSV column sets the status or the renewal flag, so these are the values a new domain
    // starts with.
    EXPECT_EQ(d.status, "pending");
    EXPECT_TRUE(d.auto_renew);
  }
  EXPECT_EQ(by_name, (std::map<std::string, std::vector<std::string>>{
                         {"a.example.com", {"web-a"}}, {"b.example.com", {"web-a", "web-b"}}, {"d.example.com", {}}}));
  // Relies on the list order placing b.example.com second; it is the only saved row that names an
  // ACME environment.
  EXPECT_EQ(stored->at(1).acme_environment, "production");

  // The same file again: every row is taken now, so nothing is saved.
  Response again = Post("", csv);
  // The stored names now fail as taken, and c.example.com still names an unknown server, so no
  // valid row remains.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Body(again), (Json{{"error", "没有可导入的有效行"}}));
  EXPECT_EQ(StoredDomains(), 3u);
}

TEST_F(ImportEndpointsTest, RefusesFilesItCannotRead) {
  std::string many = kHeader;
  for (size_t i = 0; i <= 10000; ++i) many += "d" + std::to_string(i) + ".example.com,single,,,,\n";
  // Each case breaks the file as a whole, so the answer is a single error and no row list. In the
  // size case the newlines alone fill 1 MiB and the header pushes the body past it.
  const struct {
    const char* why;
    std::string body;
    std::string type;
    int status;
    std::string error;
  } cases[] = {
      {"no header", "a.example.com,single,,,,\r\n", "text/csv", 400,
       "CSV 文件的第一行应为表头：name,certificate_type,sans,acme_environment,dns_provider,servers"},
      {"only the header", kHeader, "text/csv", 400, "CSV 文件中没有域名"},
      {"unterminated quote", std::string(kHeader) + "\"a.example.com,single,,,,\r\n", "text/csv", 400,
       "CSV 第 2 行：引号未闭合"},
      {"over 1 MiB", std::string(kHeader) + std::string(1 << 20, '\n'), "text/csv", 400,
       "CSV 文件超过大小上限"},
      {"over 10,000 rows", many, "text/csv", 400, "CSV 第 10002 行：行数超过上限"},
      {"not CSV", "{}", "application/json", 415, "请以 CSV 文本提交"},
  };
  for (const auto& c : cases) {
    // Both routes must refuse alike, because an import may arrive without any preview before it.
    for (const char* path : {"/preview", ""}) {
      Response res = Post(path, c.body, c.type);
      EXPECT_EQ(res.status, c.status) << c.why << path << ": " << res.body.substr(0, 200);
      // Comparing the whole object also proves that no other field comes with the error.
      EXPECT_EQ(Body(res), (Json{{"error", c.error}})) << c.why << path;
    }
  }
  EXPECT_EQ(StoredDomains(), 0u);
}

TEST_F(ImportEndpointsTest, TheTemplateReadsBackAsOneRow) {
  Response t = Do("GET", "/api/v1/domains/import/template");
  ASSERT_EQ(t.status, 200);
  EXPECT_EQ(HeaderValue(t.headers, "Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(HeaderValue(t.headers, "Content-Disposition").find("attachment"), std::string::npos);
  // The three leading bytes are the UTF-8 byte order mark. The body is posted back unchanged
  // below, so the parser has to accept the mark in front of the first column name.
  EXPECT_TRUE(t.body.starts_with("\xEF\xBB\xBFname,certificate_type,"));
  // Has to exist before the preview, since a row naming an unknown server is invalid and the
  // fixture adds only web-a and web-b.
  AddServer("web-1");
  Response preview = Post("/preview", t.body);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(Body(preview)["valid"], 1);
  EXPECT_EQ(Body(preview)["rows"][0]["name"], "shop.example.com");
}

}  // namespace
}  // namespace kelpo::httpapi

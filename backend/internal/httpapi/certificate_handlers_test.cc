// Certificate endpoints through the guard, with the certificate reader and
// the workflow operations replaced by recording stand-ins.
#include <dirent.h>

#include <gtest/gtest.h>

#include "backend/internal/certificate/testcerts.h"
#include "backend/internal/core/atomic_file.h"
#include "backend/internal/httpapi/multipart.h"
#include "backend/internal/httpapi/endpoint_fixture.h"

namespace kelpo::httpapi {
namespace {

using Json = nlohmann::json;
namespace testcerts = certificate::testcerts;

// Counts the directory's entries except "." and "..", to show whether a request left files behind.
// A directory that cannot be opened also counts as 0, so it has to exist for a 0 to mean anything;
// SetUp creates the one used here.
size_t FileCount(const std::string& dir) {
  size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  ::closedir(d);
  return n;
}

// Reads the domain from the real repository (so unknown IDs fail as they do
// in service) and the certificate files from a directory per domain.
class FileCertificates : public CertificateReader {
 public:
  // Keeps the repository as a bare pointer, so the repository must outlive the reader.
  FileCertificates(repository::DomainRepository* domains, std::string root)
      : domains_(domains), root_(std::move(root)) {}
  // Fails in two ways: an unknown ID returns the repository's status, and a domain without a
  // certificate file returns a wrapped file error. The handlers must answer 404 to both. The key
  // and the full chain are not read here, so their absence goes unnoticed until validation.
  core::Result<certservice::IssueResult> Current(const core::Context& ctx, const std::string& id) const override {
    auto d = domains_->GetByID(ctx, id);
    if (!d.ok()) return d.status();
    certificate::SavedResource saved;
    saved.domain = d->name;
    saved.version = "v1";
    // The directory is named after the domain and not its ID, for example ssl/shop.example.com,
    // which is where WriteCertificate puts the files.
    saved.SetDirectory(root_ + "/" + d->name);
    if (auto s = core::ReadFile(saved.certificate_path); !s.ok()) return core::Status::Wrap("读取证书失败：", s.status());
    return certservice::IssueResult{d->id, {d->name}, saved};
  }
  core::Result<std::vector<certificate::SavedResource>> ListVersions(const core::Context& ctx,
                                                                     const std::string& id) const override {
    // Goes through Current, so it fails in the same cases; otherwise it lists the current set as
    // the only version.
    auto current = Current(ctx, id);
    if (!current.ok()) return current.status();
    return std::vector<certificate::SavedResource>{current->saved};
  }

 private:
  repository::DomainRepository* domains_;
  std::string root_;
};

class CertificateEndpointsTest : public testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    // The upload tests point TMPDIR here, so the files saved by a request can be counted apart
    // from the machine's other temporary files.
    ASSERT_TRUE(core::MakeDirs(tmp_.Join("uploads"), 0700).ok());
    reader_ = std::make_unique<FileCertificates>(domains_.get(), tmp_.Join("ssl"));
    // The lambdas read `report_`, `workflow_error_` and `renewal_error_` when they are called, not
    // when the server starts, so a test can change these members between two requests.
    Start([this](Dependencies& d) {
      d.current_certificate = reader_.get();
      d.deploy_certificate = [this](const core::Context&, const std::string& id, certservice::IssueResult* c,
                                   deployment::Report* r) {
        // The certificate and the report are filled in before the error is returned, because the
        // handler puts both in the answer to a failed run as well.
        calls_.push_back("deploy " + id);
        *c = certservice::IssueResult{id, {"shop.example.com"}, {}};
        *r = report_;
        return workflow_error_;
      };
      d.import_certificate = [this](const core::Context&, const certservice::ImportRequest& req,
                                   certservice::IssueResult* c, deployment::Report* r) {
        imported_ = req;
        // The uploads must still be there while the workflow reads them.
        for (const std::string* p : {&req.certificate, &req.private_key, &req.issuer_bundle}) {
          // An unreadable file is recorded as "<missing>" and not skipped, so the entries of a run
          // keep their order: certificate, private key, issuer bundle.
          auto data = core::ReadFile(*p);
          import_contents_.push_back(data.ok() ? *data : "<missing>");
        }
        *c = certservice::IssueResult{req.domain_id, {"shop.example.com"}, {}};
        *r = report_;
        return workflow_error_;
      };
      d.restore_certificate_version = [this](const core::Context& ctx, const std::string& id,
                                           const std::string& version) -> core::Result<certservice::IssueResult> {
        calls_.push_back("restore " + id + " " + version);
        // The lookup comes first to keep two failures apart: an unknown domain returns the
        // repository's not-found status, answered with 404, and a known domain returns
        // kInvalidArgument for any version, answered with 422. No call succeeds.
        if (auto domain = domains_->GetByID(ctx, id); !domain.ok()) return domain.status();
        return core::Status::Error("证书历史版本不存在：" + version, core::ErrorKind::kInvalidArgument);
      };
      d.run_renewal = [this](const core::Context&) -> core::Result<certservice::RenewalReport> {
        if (!renewal_error_.ok()) return renewal_error_;
        // Filled by position: the first number is `checked`, read back as 3 by the renewal test,
        // and the list at the end becomes "errors".
        return certservice::RenewalReport{3, 2, 1, 0, 0, 1, {"shop.example.com：签发失败"}};
      };
    });
  }

  // Writes a certificate set for the domain into the reader's directory.
  void WriteCertificate(const std::string& name, const testcerts::Chain& chain) {
    // Must match the directory FileCertificates reads. A second call for the same name replaces
    // the set, which the validation test uses to swap in a certificate for another name.
    // ASSERT_TRUE needs a function that returns void.
    const std::string dir = tmp_.Join("ssl/" + name);
    ASSERT_TRUE(core::MakeDirs(dir, 0700).ok());
    testsupport::WriteAll(dir + "/cert.pem", chain.leaf.cert_pem);
    testsupport::WriteAll(dir + "/fullchain.pem", chain.FullChain());
    testsupport::WriteAll(dir + "/key.pem", chain.leaf.key_pem);
  }

  // One server succeeded and one failed with a password in its message, so a test can check that
  // the failed server's text is masked while the other message is kept.
  static deployment::Report FailedReport() {
    return deployment::Summarize({{"s1", "web1", deployment::kResultSuccess, "部署成功", ""},
                                  {"s2", "web2", deployment::kResultFailed, "ssh: password=hunter2", ""}});
  }

  // Builds the multipart body by hand: each part opens with "--B0undary", and the closing
  // delimiter has two more dashes at its end. `files` is a list and not a map, so a test can send
  // the same field twice. The ID goes into the target unchanged, spaces included.
  Response Upload(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files,
                  const std::string& extra = "") {
    std::string body;
    for (const auto& [field, data] : files) {
      body += "--B0undary\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + field +
              ".pem\"\r\n\r\n" + data + "\r\n";
    }
    body += extra + "--B0undary--\r\n";
    return Do("POST", "/api/v1/domains/" + id + "/certificate/import", body,
              {{"Content-Type", "multipart/form-data; boundary=B0undary"}});
  }

  // The server gets a bare pointer to this reader, so it must stay alive while requests are made.
  std::unique_ptr<FileCertificates> reader_;
  deployment::Report report_;
  // A default status counts as ok, so the workflows succeed until a test sets an error here.
  core::Status workflow_error_;
  core::Status renewal_error_;
  std::vector<std::string> calls_;
  // The last request the import workflow received. Its upload paths are still readable text after
  // the run, but the files behind them are gone.
  certservice::ImportRequest imported_;
  // Grows by three entries per import run, so a test that looks at a second run clears it first.
  std::vector<std::string> import_contents_;
};

TEST_F(CertificateEndpointsTest, ListGetAndVersions) {
  // One domain gets certificate files and the other none, so that one list shows both kinds of
  // entry.
  const std::string with = CreateDomain("shop.example.com");
  const std::string without = CreateDomain("api.example.com");
  WriteCertificate("shop.example.com", testcerts::MakeChain({"shop.example.com"}));

  Response list = Do("GET", "/api/v1/certificates");
  ASSERT_EQ(list.status, 200) << list.body;
  const Json items = Body(list)["items"];
  ASSERT_EQ(items.size(), 2u);
  // Ordered by name: the domain without files comes first.
  EXPECT_EQ(items[0]["domain"]["id"], without);
  EXPECT_TRUE(items[0]["certificate"].is_null());
  EXPECT_EQ(items[0]["certificate_error"], "当前证书不可用");
  EXPECT_EQ(items[1]["certificate"]["domain_id"], with);
  // The key is absent, not null, for a domain whose certificate could be read.
  EXPECT_FALSE(items[1].contains("certificate_error"));
  EXPECT_TRUE(Logged("读取域名当前证书失败"));

  // Each %20 decodes to a space, which the handler must trim before the lookup.
  Response one = Do("GET", "/api/v1/certificates/%20" + with + "%20");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Body(one)["saved"]["version"], "v1");
  Response versions = Do("GET", "/api/v1/domains/" + with + "/certificate/versions");
  ASSERT_EQ(versions.status, 200);
  ASSERT_EQ(Body(versions)["items"].size(), 1u);
  EXPECT_EQ(Body(versions)["items"][0]["version"], "v1");

  // Covers both sources of a 404 on both read endpoints: a known domain without files and an ID
  // the repository does not know.
  const struct {
    std::string target;
    int status;
    std::string error;
  } misses[] = {
      {"/api/v1/certificates/" + without, 404, "读取当前证书失败"},
      {"/api/v1/certificates/unknown", 404, "读取当前证书失败"},
      {"/api/v1/domains/unknown/certificate/versions", 404, "查询证书历史版本失败"},
      {"/api/v1/domains/" + without + "/certificate/versions", 404, "查询证书历史版本失败"},
  };
  for (const auto& m : misses) {
    Response res = Do("GET", m.target);
    EXPECT_EQ(res.status, m.status) << m.target;
    // The whole body is compared, so an added key that carried the cause would fail the test.
    EXPECT_EQ(Body(res), (Json{{"error", m.error}})) << m.target;
  }
}

TEST_F(CertificateEndpointsTest, ValidateChecksTheChainAgainstTheMachinesRoots) {
  // Created with the production environment so that the chain is verified. The domain from
  // CreateDomain further down is validated without that check.
  Response created = Do("POST", "/api/v1/domains",
                        Json{{"name", "shop.example.com"}, {"certificate_type", "single"},
                             {"acme_environment", "production"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Body(created)["id"];
  const testcerts::Chain chain = testcerts::MakeChain({"shop.example.com"});
  WriteCertificate("shop.example.com", chain);
  const std::string target = "/api/v1/domains/" + id + "/certificate/validate";

  testsupport::WriteAll(tmp_.Join("roots.pem"), chain.root.cert_pem);
  {
    // SSL_CERT_FILE names the file of trusted roots for OpenSSL. The block ends this override
    // before the next one sets the variable to another root.
    testsupport::ScopedEnv roots("SSL_CERT_FILE", tmp_.Join("roots.pem"));
    Response ok = Do("POST", target);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(Body(ok)["validation"]["domains"], Json::array({"shop.example.com"}));
    EXPECT_EQ(Body(ok)["validation"]["chain_length"], 2);
    EXPECT_EQ(Body(ok)["certificate"]["domain_id"], id);
  }
  // The root of an unrelated chain: the certificate files stay the same and only the trusted root
  // changes, so the 422 comes from the chain check. The server is not restarted in between, so the
  // roots have to be read again for each validation.
  testsupport::WriteAll(tmp_.Join("other.pem"), testcerts::MakeChain({"x.example.com"}).root.cert_pem);
  testsupport::ScopedEnv roots("SSL_CERT_FILE", tmp_.Join("other.pem"));
  Response untrusted = Do("POST", target);
  EXPECT_EQ(untrusted.status, 422);
  EXPECT_EQ(Body(untrusted), (Json{{"error", "证书校验失败"}}));
  EXPECT_EQ(Do("POST", "/api/v1/domains/unknown/certificate/validate").status, 404);

  // A staging certificate never chains to a trusted root: its key, names and
  // validity still decide, and a wrong name still fails.
  const std::string staging = CreateDomain("test.example.com");
  WriteCertificate("test.example.com", testcerts::MakeChain({"test.example.com"}));
  Response checked = Do("POST", "/api/v1/domains/" + staging + "/certificate/validate");
  EXPECT_EQ(checked.status, 200) << checked.body;
  // Replaces the files but not the domain record, whose name is the one to match. The same domain
  // just passed with an untrusted root, so this 422 comes from the name.
  WriteCertificate("test.example.com", testcerts::MakeChain({"other.example.com"}));
  EXPECT_EQ(Do("POST", "/api/v1/domains/" + staging + "/certificate/validate").status, 422);
}

TEST_F(CertificateEndpointsTest, DeployAnswersTheMaskedReport) {
  // A failed server in the report with an ok status still answers 200 and no "error": the status
  // of the run decides, not the report.
  report_ = FailedReport();
  Response ok = Do("POST", "/api/v1/domains/%20d1%20/deploy");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The ID was sent with a space on either side and must reach the workflow trimmed.
  EXPECT_EQ(calls_, std::vector<std::string>{"deploy d1"});
  EXPECT_FALSE(Body(ok).contains("error"));

  // The password is now in the status text as well as in the report, so the search of the raw body
  // at the end covers both ways it could get out.
  workflow_error_ = core::Status::Error("部署失败：ssh: password=hunter2");
  Response failed = Do("POST", "/api/v1/domains/d1/deploy");
  EXPECT_EQ(failed.status, 502);
  const Json body = Body(failed);
  EXPECT_EQ(body["error"], "证书部署失败");
  EXPECT_EQ(body["certificate"]["domain_id"], "d1");
  EXPECT_EQ(body["deployment"]["failed"], 1);
  // Only the failed server's message is replaced; the text of the successful one at index 0 passes
  // through.
  EXPECT_EQ(body["deployment"]["results"][1]["message"], "证书部署失败");
  EXPECT_EQ(body["deployment"]["results"][0]["message"], "部署成功");
  EXPECT_EQ(failed.body.find("hunter2"), std::string::npos);
}

TEST_F(CertificateEndpointsTest, MultipartImportKeepsUploadsForTheRunOnly) {
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp_.Join("uploads"));
  Response ok = Upload(" d1 ", {{"certificate", "CERT"}, {"private_key", "KEY"}, {"issuer_bundle", "CHAIN"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(imported_.domain_id, " d1 ");  // as given: the workflow trims it
  EXPECT_EQ(import_contents_, (std::vector<std::string>{"CERT", "KEY", "CHAIN"}));
  // Shows that the uploads really were saved in the counted directory. Without this, the 0 files
  // below could just mean that they went elsewhere.
  EXPECT_TRUE(imported_.certificate.starts_with(tmp_.Join("uploads") + "/kelpo-upload-"));
  EXPECT_EQ(FileCount(tmp_.Join("uploads")), 0u);

  // Without a chain the workflow gets an empty issuer path; a failed run
  // answers 502 with the masked report and still removes the uploads.
  import_contents_.clear();
  report_ = FailedReport();
  workflow_error_ = core::Status::Error("导入失败：ssh: password=hunter2");
  // The certificate field is sent twice and the issuer bundle not at all; the first part has to
  // win, so the workflow must read "C2" and not "second".
  Response failed = Upload("d1", {{"certificate", "C2"}, {"private_key", "K2"}, {"certificate", "second"}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(Body(failed)["error"], "证书导入失败");
  EXPECT_EQ(Body(failed)["deployment"]["results"][1]["message"], "证书部署失败");
  EXPECT_EQ(imported_.issuer_bundle, "");
  EXPECT_EQ(import_contents_[0], "C2");  // the first file of a field
  EXPECT_EQ(FileCount(tmp_.Join("uploads")), 0u);
}

TEST_F(CertificateEndpointsTest, ImportRefusesBadRequestsWithoutLeavingFiles) {
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp_.Join("uploads"));
  const Headers multipart{{"Content-Type", "multipart/form-data; boundary=B0undary"}};
  // The data alone is as long as the limit, so the delimiters and part headers around it push the
  // body over.
  const std::string big(kUploadLimit, 'x');
  // The cases fail at different stages: while the form is parsed, when a required field is looked
  // up after the form was accepted, and while the JSON is bound or its paths are checked. Each
  // must give the same 400.
  const struct {
    std::string name;
    std::function<Response()> call;
  } cases[] = {
      {"no private key part", [&] { return Upload("d1", {{"certificate", "CERT"}}); }},
      {"no certificate part", [&] { return Upload("d1", {{"private_key", "KEY"}}); }},
      {"body over 20 MB", [&] { return Upload("d1", {{"certificate", big}, {"private_key", "KEY"}}); }},
      {"truncated form",
       [&] {
         // The body stops inside the file data with no closing delimiter, so a part that has
         // already begun must not leave a file behind.
         return Do("POST", "/api/v1/domains/d1/certificate/import",
                   "--B0undary\r\nContent-Disposition: form-data; name=\"certificate\"; filename=\"c\"\r\n\r\nCE",
                   multipart);
       }},
      {"multipart without boundary",
       [&] {
         return Do("POST", "/api/v1/domains/d1/certificate/import", "--x--",
                   {{"Content-Type", "multipart/form-data"}});
       }},
      {"blank private key path",
       [&] {
         // No multipart type is sent, so this takes the JSON branch. Two spaces count as blank, so
         // the path is refused although the key is present.
         return Do("POST", "/api/v1/domains/d1/certificate/import",
                   R"({"certificate_path":"/tmp/c.pem","private_key_path":"  "})");
       }},
      {"blank certificate path",
       [&] { return Do("POST", "/api/v1/domains/d1/certificate/import", R"({"private_key_path":"/k"})"); }},
      {"unknown key",
       [&] {
         return Do("POST", "/api/v1/domains/d1/certificate/import",
                   R"({"certificate_path":"/c","private_key_path":"/k","password":"x"})");
       }},
      {"wrong type",
       [&] {
         return Do("POST", "/api/v1/domains/d1/certificate/import", R"({"certificate_path":1,"private_key_path":"/k"})");
       }},
      {"malformed JSON", [&] { return Do("POST", "/api/v1/domains/d1/certificate/import", "{"); }},
  };
  for (const auto& c : cases) {
    Response res = c.call();
    EXPECT_EQ(res.status, 400) << c.name << ": " << res.body;
    EXPECT_EQ(Body(res), (Json{{"error", "证书上传参数无效"}})) << c.name;
    // Counted after each case, so that a leftover file is reported under the name of the request
    // that caused it.
    EXPECT_EQ(FileCount(tmp_.Join("uploads")), 0u) << c.name;
  }
  // The workflow would have added three entries per call, so an empty list shows that none of the
  // refused requests got as far as running it.
  EXPECT_TRUE(import_contents_.empty());

  Response paths = Do("POST", "/api/v1/domains/d1/certificate/import",
                      R"({"certificate_path":" /srv/c.pem ","private_key_path":"/srv/k.pem"})");
  EXPECT_EQ(paths.status, 200) << paths.body;
  EXPECT_EQ(imported_.certificate, " /srv/c.pem ");  // the service cleans paths
  EXPECT_EQ(imported_.private_key, "/srv/k.pem");
}

TEST_F(CertificateEndpointsTest, RestoreIsAuditedEitherWay) {
  const std::string id = CreateDomain("shop.example.com");
  // The version is sent with spaces around it, and the recorded call shows that the handler
  // trimmed it.
  Response refused = Do("POST", "/api/v1/domains/" + id + "/certificate/versions/%20no-such-version%20/restore");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(Body(refused), (Json{{"error", "恢复证书历史版本失败"}}));
  EXPECT_EQ(calls_.back(), "restore " + id + " no-such-version");
  Response missing = Do("POST", "/api/v1/domains/unknown/certificate/versions/v1/restore");
  EXPECT_EQ(missing.status, 404);

  auto audit = audit_->ListAuditLogs(ctx_, 50);
  ASSERT_TRUE(audit.ok());
  std::vector<repository::AuditLog> restores;
  // Only the restore entries are kept, so entries written by other actions cannot change the
  // count.
  for (const auto& a : *audit) {
    if (a.action == "certificate_version_restore") restores.push_back(a);
  }
  // The unknown domain is recorded too: a refused restore leaves an entry whether it ended in 422
  // or 404.
  ASSERT_EQ(restores.size(), 2u);
  const repository::AuditLog& first = restores.back();  // newest first
  EXPECT_EQ(first.resource_type, "certificate");
  EXPECT_EQ(first.resource_id, id);
  EXPECT_EQ(first.status, "failed");
  // The audit entry holds the fixed text, not the workflow's own error about the version.
  EXPECT_EQ(first.message, "恢复证书历史版本失败");
}

TEST_F(CertificateEndpointsTest, RenewalRunAnswersItsReport) {
  Response ok = Do("POST", "/api/v1/renewal/run");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok)["report"]["checked"], 3);
  EXPECT_EQ(Body(ok)["report"]["errors"], Json::array({"shop.example.com：签发失败"}));

  // kConflict is just an example: the handler answers 409 to a failed renewal run without looking
  // at the kind.
  renewal_error_ = core::Status::Error("续期任务正在执行", core::ErrorKind::kConflict);
  Response busy = Do("POST", "/api/v1/renewal/run");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Body(busy)["error"], "执行证书续期失败");
  // The exact comparison also pins the shape of a default report: the counts are present as 0, and
  // an empty error list is left out.
  EXPECT_EQ(Body(busy)["report"], (Json{{"checked", 0}, {"near_expiry", 0}, {"selected", 0}, {"urgent", 0},
                                        {"succeeded", 0}, {"failed", 0}}));
}

TEST_F(CertificateEndpointsTest, EveryEndpointAnswers501WithoutItsCollaborator) {
  // Starts the server again with none of the collaborators that SetUp hands in.
  Start();
  const struct {
    std::string method, target, error;
  } cases[] = {
      {"GET", "/api/v1/certificates", "证书管理接口尚未配置"},
      {"GET", "/api/v1/certificates/d1", "证书管理接口尚未配置"},
      {"GET", "/api/v1/domains/d1/certificate/versions", "证书管理接口尚未配置"},
      {"POST", "/api/v1/domains/d1/certificate/validate", "证书校验接口尚未配置"},
      {"POST", "/api/v1/domains/d1/deploy", "证书部署接口尚未配置"},
      {"POST", "/api/v1/domains/d1/certificate/import", "证书导入接口尚未配置"},
      {"POST", "/api/v1/domains/d1/certificate/versions/v1/restore", "证书恢复接口尚未配置"},
      {"POST", "/api/v1/renewal/run", "续期服务未配置"},
  };
  // The domain d1 does not exist and the import has no body, yet the answer is 501 and not 404 or
  // 400: the check for the collaborator has to come before the request is looked at.
  for (const auto& c : cases) {
    Response res = Do(c.method, c.target);
    EXPECT_EQ(res.status, 501) << c.target;
    EXPECT_EQ(Body(res), (Json{{"error", c.error}})) << c.target;
  }
}

}  // namespace
}  // namespace kelpo::httpapi

// Certificates: the one in use per domain, its versions, a check of its
// files, installing it again, importing one from files, restoring a version
// and a renewal run on demand.
#include "backend/internal/certificate/validator.h"
#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/bind.h"
#include "backend/internal/httpapi/multipart.h"
#include "backend/internal/httpapi/sanitize.h"
#include "backend/internal/httpapi/server.h"
#include "backend/internal/repository/errors.h"
#include "backend/internal/repository/lease_repository.h"

namespace kelpo::httpapi {
namespace {

// Sent by the three endpoints that only read certificates: list, get and versions. The others
// answer 501 with a text of their own.
constexpr char kCertificatesNotConfigured[] = "证书管理接口尚未配置";

// 404 when the domain or a certificate file does not exist; 422 otherwise.
int CertificateErrorStatus(const core::Status& err) {
  // The kind is still found after core::Status::Wrap has put a prefix before the message, so a
  // reader may wrap a missing file's error and the answer stays 404.
  if (repository::IsNotFound(err) || err.Has(core::ErrorKind::kFileNotExist)) return 404;
  // An unknown certificate version reported as kInvalidArgument therefore answers 422, while an
  // unknown domain answers 404.
  return 422;
}

// Builds only the cause handed to WriteError; the client sees the separate message passed beside
// it.
core::Status NotConfiguredCause(const char* what) { return core::Status::Error(what, core::ErrorKind::kUnavailable); }

// An import request with the uploads it refers to; the form removes them.
struct ImportUpload {
  // After a multipart request these paths point at files owned by `form`, so the two must stay
  // together until the workflow has finished reading.
  certservice::ImportRequest request;
  MultipartForm form;
};

// Gives the path of the saved upload, not its contents. An absent optional field yields an empty
// path, and an absent required one an error naming the field.
core::Result<std::string> UploadedPath(const MultipartForm& form, const char* field, bool required) {
  const UploadedFile* file = form.File(field);
  if (file != nullptr) return file->path;
  if (!required) return std::string();
  return core::Status::Error(std::string("缺少上传文件：") + field, core::ErrorKind::kInvalidArgument);
}

// Either uploaded files (multipart/form-data) or the paths of local files
// (JSON). Uploads saved before a failure are removed with the form.
core::Result<ImportUpload> ParseCertificateImportRequest(const Request& req) {
  ImportUpload out;
  // Kept exactly as it came in the URL: " d1 " stays " d1 ", and trimming is left to the import
  // workflow.
  out.request.domain_id = req.Param("id");
  // The lowered copy serves only to choose the branch. A multipart boundary is case-sensitive, so
  // ParseMultipartForm gets the request with its original header.
  const std::string type = core::ToLower(core::TrimSpace(HeaderValue(req.headers, "Content-Type")));
  // A prefix test, because the boundary parameter follows the media type in the same header.
  if (type.starts_with("multipart/form-data")) {
    auto form = ParseMultipartForm(req);
    if (!form.ok()) return core::Status::Wrap("解析上传表单失败：", form.status());
    // The form moves into `out` before any field is checked. Each early return below then destroys
    // `out`, and the files saved so far go with it.
    out.form = std::move(*form);
    auto certificate = UploadedPath(out.form, "certificate", true);
    if (!certificate.ok()) return certificate.status();
    auto key = UploadedPath(out.form, "private_key", true);
    if (!key.ok()) return key.status();
    auto issuer = UploadedPath(out.form, "issuer_bundle", false);
    if (!issuer.ok()) return issuer.status();
    out.request.certificate = *certificate;
    out.request.private_key = *key;
    out.request.issuer_bundle = *issuer;
    return out;
  }
  // The JSON body is bounded by the same kUploadLimit as an upload. A key other than these three,
  // or a value that is not text, fails the binding.
  core::Status bound = BindObject(&req, kUploadLimit, [&out](core::StrictObject& o) {
    o.Text("certificate_path", &out.request.certificate)
        .Text("private_key_path", &out.request.private_key)
        .Text("issuer_bundle_path", &out.request.issuer_bundle);
  });
  if (!bound.ok()) return core::Status::Wrap("读取证书路径失败：", bound);
  // A key left out of the JSON leaves its string empty, so this check catches a missing path as
  // well as a blank one. The path itself is not trimmed. The issuer bundle has no such check
  // because it is optional.
  if (core::IsBlank(out.request.certificate)) {
    return core::Status::Error("证书路径不能为空", core::ErrorKind::kInvalidArgument);
  }
  if (core::IsBlank(out.request.private_key)) {
    return core::Status::Error("私钥路径不能为空", core::ErrorKind::kInvalidArgument);
  }
  return out;
}

}  // namespace

void Server::ListCertificates(Request& req, Response& res) {
  // Needs both collaborators: the repository gives the domains, and the reader gives the
  // certificate of each.
  if (repository_ == nullptr || current_certificate_ == nullptr) {
    return WriteError(req, res, 501, kCertificatesNotConfigured, NotConfiguredCause("证书服务未配置"));
  }
  auto domains = repository_->List(req.ctx);
  if (!domains.ok()) return WriteError(req, res, 500, "查询域名证书失败", domains.status());
  nlohmann::json items = nlohmann::json::array();
  for (const domain::Domain& d : *domains) {
    nlohmann::json item{{"domain", d}};
    // One reader call per domain. A failure here costs only that domain its certificate and the
    // list still answers 200, so one broken directory cannot hide the other domains.
    auto current = current_certificate_->Current(req.ctx, d.id);
    if (current.ok()) {
      item["certificate"] = *current;
    } else {
      // An explicit null keeps the `certificate` key in each item. The client gets a fixed text,
      // and the real cause goes to the log.
      item["certificate"] = nullptr;
      item["certificate_error"] = "当前证书不可用";
      if (logger_ != nullptr) {
        logger_->Warn("读取域名当前证书失败", {{"domain_id", d.id}, logging::ErrAttr(current.status())});
      }
    }
    items.push_back(std::move(item));
  }
  WriteJSON(res, 200, {{"items", std::move(items)}});
}

void Server::GetCertificate(Request& req, Response& res) {
  if (current_certificate_ == nullptr) {
    return WriteError(req, res, 501, kCertificatesNotConfigured, NotConfiguredCause("证书服务未配置"));
  }
  // The ID is trimmed before the lookup, so "%20<id>%20" in the URL finds the same domain as
  // "<id>".
  auto current = current_certificate_->Current(req.ctx, core::TrimSpace(req.Param("id")));
  if (!current.ok()) {
    return WriteError(req, res, CertificateErrorStatus(current.status()), "读取当前证书失败", current.status());
  }
  WriteJSON(res, 200, *current);
}

void Server::ListCertificateVersions(Request& req, Response& res) {
  if (current_certificate_ == nullptr) {
    return WriteError(req, res, 501, kCertificatesNotConfigured, NotConfiguredCause("证书服务未配置"));
  }
  auto versions = current_certificate_->ListVersions(req.ctx, core::TrimSpace(req.Param("id")));
  if (!versions.ok()) {
    return WriteError(req, res, CertificateErrorStatus(versions.status()), "查询证书历史版本失败", versions.status());
  }
  nlohmann::json items = nlohmann::json::array();
  for (const certificate::SavedResource& v : *versions) {
    // EncodeSavedResource returns JSON text. Parsing it back nests it as an object; pushing the
    // string itself would give the client a quoted string. The parse throws on text that is not
    // valid JSON.
    items.push_back(nlohmann::json::parse(certificate::EncodeSavedResource(v)));
  }
  WriteJSON(res, 200, {{"items", std::move(items)}});
}

void Server::ValidateCertificate(Request& req, Response& res) {
  if (current_certificate_ == nullptr) {
    return WriteError(req, res, 501, "证书校验接口尚未配置", NotConfiguredCause("证书服务未配置"));
  }
  auto current = current_certificate_->Current(req.ctx, core::TrimSpace(req.Param("id")));
  if (!current.ok()) {
    return WriteError(req, res, CertificateErrorStatus(current.status()), "读取当前证书失败", current.status());
  }
  // System roots: the files must chain to a root this machine trusts, except
  // for ACME staging certificates, whose roots are untrusted by design.
  bool verify_chain = true;
  // Only the domain's ACME environment is needed from the repository. If there is no repository or
  // the lookup fails, verify_chain stays true, so an unknown environment gets the stricter check.
  if (repository_ != nullptr) {
    auto d = repository_->GetByID(req.ctx, current->domain_id);
    if (d.ok()) {
      verify_chain = certificate::VerifiesChainFor(d->acme_environment);
    } else if (logger_ != nullptr) {
      logger_->Warn("读取域名 ACME 环境失败，按正式环境校验证书链",
                    {{"domain_id", current->domain_id}, logging::ErrAttr(d.status())});
    }
  }
  const certificate::LocalValidator validator{.env = env_, .verify_chain = verify_chain};
  // Checks the files on disk against the names the reader reported for this certificate, not
  // against anything in the request.
  auto validation = validator.ValidateFiles(req.ctx, current->saved.certificate_path, current->saved.fullchain_path,
                                            current->saved.private_key_path, current->domains);
  // Every validation error answers 422; its kind is not looked at, unlike the errors from Current
  // above.
  if (!validation.ok()) return WriteError(req, res, 422, "证书校验失败", validation.status());
  WriteJSON(res, 200, {{"certificate", *current}, {"validation", *validation}});
}

// Common ending of deploy and import. A good run answers 200, a busy domain 409 with only an
// error, and any other failure 502 with whatever the run had filled in.
void Server::WriteWorkflowAnswer(const Request& req, Response& res, const core::Status& err,
                                 const certservice::IssueResult& certificate, const deployment::Report& report,
                                 const char* failure) const {
  // Built before the status is examined, because a failed run may already have issued a
  // certificate or reached some servers. The report is sanitized for both the 200 and the 502
  // answer.
  nlohmann::json body{{"certificate", certificate}, {"deployment", SanitizeDeploymentReport(report)}};
  if (err.ok()) return WriteJSON(res, 200, body);
  if (err.Has(core::ErrorKind::kBusy)) return WriteError(req, res, 409, repository::kDomainBusyMessage, err);
  LogRequestError(req, failure, err);
  // The client gets the fixed `failure` text; `err` may quote remote output and goes only to
  // LogRequestError.
  body["error"] = failure;
  WriteJSON(res, 502, body);
}

void Server::DeployCertificateCurrent(Request& req, Response& res) {
  if (!deploy_certificate_) {
    return WriteError(req, res, 501, "证书部署接口尚未配置", NotConfiguredCause("证书部署流程未配置"));
  }
  // Both start empty and are answered as they are if the workflow fails before filling them.
  certservice::IssueResult certificate;
  deployment::Report report;
  const core::Status s = deploy_certificate_(req.ctx, core::TrimSpace(req.Param("id")), &certificate, &report);
  WriteWorkflowAnswer(req, res, s, certificate, report, "证书部署失败");
}

void Server::ImportCertificateFiles(Request& req, Response& res) {
  if (!import_certificate_) {
    return WriteError(req, res, 501, "证书导入接口尚未配置", NotConfiguredCause("证书导入流程未配置"));
  }
  auto upload = ParseCertificateImportRequest(req);
  if (!upload.ok()) return WriteError(req, res, 400, "证书上传参数无效", upload.status());
  certservice::IssueResult certificate;
  deployment::Report report;
  // The request holds paths into the form's files, so `upload` has to outlive this call.
  const core::Status s = import_certificate_(req.ctx, upload->request, &certificate, &report);
  WriteWorkflowAnswer(req, res, s, certificate, report, "证书导入失败");
  // The uploads are copied into the certificate store by now.
  upload->form.RemoveFiles();
}

void Server::RestoreCertificateVersion(Request& req, Response& res) {
  if (!restore_version_) {
    return WriteError(req, res, 501, "证书恢复接口尚未配置", NotConfiguredCause("证书恢复流程未配置"));
  }
  // The log and the audit entry record the ID as it was sent, while the workflow gets it trimmed.
  const std::string raw_id = req.Param("id");
  const std::string version = core::TrimSpace(req.Param("version"));
  auto restored = restore_version_(req.ctx, core::TrimSpace(raw_id), version);
  // Prepared as a success; the failure branch overwrites only the status and the message, so
  // action, resource type and ID are the same either way.
  repository::AuditLog entry{"certificate_version_restore", "certificate", raw_id, "success",
                             "已恢复证书历史版本：" + version};
  if (!restored.ok()) {
    // Returns ahead of the logging and WriteAudit below, so a restore refused because the domain
    // is busy leaves no audit entry.
    if (restored.status().Has(core::ErrorKind::kBusy)) {
      return WriteError(req, res, 409, repository::kDomainBusyMessage, restored.status());
    }
    if (logger_ != nullptr) {
      logger_->Error("恢复证书历史版本失败",
                     {{"domain_id", raw_id}, {"version", version}, logging::ErrAttr(restored.status())});
    }
    entry.status = "failed";
    entry.message = "恢复证书历史版本失败";
    WriteAudit(req, entry, "保存证书恢复审计日志失败");
    return WriteError(req, res, CertificateErrorStatus(restored.status()), "恢复证书历史版本失败", restored.status());
  }
  WriteAudit(req, entry, "保存证书恢复审计日志失败");
  WriteJSON(res, 200, *restored);
}

// A run in which single domains failed still answers 200, with the failures counted inside the
// report. Only an error of the run itself reaches the 409 below.
void Server::RunRenewalNow(Request& req, Response& res) {
  if (!run_renewal_) return WriteError(req, res, 501, "续期服务未配置", NotConfiguredCause("续期工作流未配置"));
  auto report = run_renewal_(req.ctx);
  if (report.ok()) return WriteJSON(res, 200, {{"report", *report}});
  LogRequestError(req, "执行证书续期失败", report.status());
  // An empty report goes beside the error, so a client can read `report` in both answers.
  WriteJSON(res, 409, {{"report", certservice::RenewalReport{}}, {"error", "执行证书续期失败"}});
}

}  // namespace kelpo::httpapi

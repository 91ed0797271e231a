/*
 * Answers the HTTP requests that list, read, validate, import, deploy, restore and renew
 * certificates. A handler first checks for the collaborator it needs in `d_` and answers 501
 * without it; then it calls that collaborator and turns the returned status into an HTTP code and
 * a fixed message, while the detailed cause goes to WriteError or the logger. Deploy and import
 * end in the same WriteWorkflowAnswer, which keeps the certificate and the masked report in the
 * body of a failed run. Restore also writes an audit entry. The routes share one const handler
 * object.
 */
#include "backend/internal/httpapi/certificate_routes.h"

#include "backend/internal/certificate/validator.h"
#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/bind.h"
#include "backend/internal/httpapi/multipart.h"
#include "backend/internal/httpapi/sanitize.h"
#include "backend/internal/httpapi/request_errors.h"
#include "backend/internal/repository/errors.h"
#include "backend/internal/repository/lease_repository.h"

namespace kelpo::httpapi {
namespace {

constexpr char kCertificatesNotConfigured[] = "证书管理接口尚未配置";

// 404 when the domain or a certificate file does not exist; 422 otherwise.
int CertificateErrorStatus(const core::Status& err) {
  // The error kind survives Status::Wrap, so a reader that puts its own text in front of a failed
  // file read still yields 404. An unknown version refused with kInvalidArgument falls through to
  // 422.
  if (repository::IsNotFound(err) || err.Has(core::ErrorKind::kFileNotExist)) return 404;
  return 422;
}

// Supplies the cause that WriteError takes along with a 501, as no call has been made that could
// have returned one.
core::Status NotConfiguredCause(const char* what) { return core::Status::Error(what, core::ErrorKind::kUnavailable); }

// An import request with the uploads it refers to; the form removes them.
struct ImportUpload {
  // For an upload these paths point at files held by `form`, so the whole struct must be kept
  // until the workflow has read them. For a JSON request `form` stays empty and the paths are the
  // caller's own.
  certservice::ImportRequest request;
  MultipartForm form;
};

// An absent optional field gives an empty path and no error, so the workflow sees a missing issuer
// bundle as "". An absent required field gives kInvalidArgument with the field's name in the text.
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
  // Passed on as given, surrounding spaces included; the other handlers trim the ID before their
  // call.
  out.request.domain_id = req.Param("id");
  // Media types ignore case and may carry parameters, so the value is lowercased and matched by
  // prefix: "Multipart/Form-Data; boundary=X" is an upload. The lowercased copy serves this test
  // only, since a boundary is case-sensitive; ParseMultipartForm gets the request itself. Any
  // other type, or none, is read as JSON.
  const std::string type = core::ToLower(core::TrimSpace(HeaderValue(req.headers, "Content-Type")));
  if (type.starts_with("multipart/form-data")) {
    auto form = ParseMultipartForm(req);
    if (!form.ok()) return core::Status::Wrap("解析上传表单失败：", form.status());
    // Moved into `out` before the lookups, so the files belong to the result: an early return
    // below destroys them with it, and a successful return hands them to the caller.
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
  // Binding is strict: an unknown key, a number in place of a path or malformed JSON refuses the
  // request.
  core::Status bound = BindObject(&req, kUploadLimit, [&out](core::StrictObject& o) {
    o.Text("certificate_path", &out.request.certificate)
        .Text("private_key_path", &out.request.private_key)
        .Text("issuer_bundle_path", &out.request.issuer_bundle);
  });
  if (!bound.ok()) return core::Status::Wrap("读取证书路径失败：", bound);
  // Only blankness is checked here. A path with spaces around it is kept as typed, and the issuer
  // bundle may be left out.
  if (core::IsBlank(out.request.certificate)) {
    return core::Status::Error("证书路径不能为空", core::ErrorKind::kInvalidArgument);
  }
  if (core::IsBlank(out.request.private_key)) {
    return core::Status::Error("私钥路径不能为空", core::ErrorKind::kInvalidArgument);
  }
  return out;
}

}  // namespace

void RegisterCertificateRoutes(RouteGroup& admin, CertificateRoutes deps) {
  // Each lambda holds a copy of this pointer, so the handlers live on with the registered routes
  // after this function returns.
  auto h = std::make_shared<const CertificateHandlers>(std::move(deps));
  admin.Handle("POST", "/renewal/run", [h](Request& q, Response& s) { h->RunRenewalNow(q, s); });
  admin.Handle("GET", "/certificates", [h](Request& q, Response& s) { h->ListCertificates(q, s); });
  admin.Handle("GET", "/certificates/:id", [h](Request& q, Response& s) { h->GetCertificate(q, s); });
  admin.Handle("POST", "/domains/:id/certificate/import",
               [h](Request& q, Response& s) { h->ImportCertificateFiles(q, s); });
  admin.Handle("POST", "/domains/:id/certificate/validate",
               [h](Request& q, Response& s) { h->ValidateCertificate(q, s); });
  admin.Handle("POST", "/domains/:id/deploy", [h](Request& q, Response& s) { h->DeployCertificateCurrent(q, s); });
  admin.Handle("GET", "/domains/:id/certificate/versions",
               [h](Request& q, Response& s) { h->ListCertificateVersions(q, s); });
  admin.Handle("POST", "/domains/:id/certificate/versions/:version/restore",
               [h](Request& q, Response& s) { h->RestoreCertificateVersion(q, s); });
}

void CertificateHandlers::ListCertificates(Request& req, Response& res) const {
  // Both are needed: the repository supplies the domains and the reader supplies the certificate
  // of each.
  if (d_.domains == nullptr || d_.certificates == nullptr) {
    return WriteError(d_.logger, req, res, 501, kCertificatesNotConfigured, NotConfiguredCause("证书服务未配置"));
  }
  auto domains = d_.domains->List(req.ctx);
  if (!domains.ok()) return WriteError(d_.logger, req, res, 500, "查询域名证书失败", domains.status());
  nlohmann::json items = nlohmann::json::array();
  for (const domain::Domain& d : *domains) {
    nlohmann::json item{{"domain", d}};
    // One unreadable certificate does not fail the list. That entry gets a null certificate and a
    // fixed error text, its cause goes to the log, and the loop carries on; two domains of which
    // one has no files still answer 200 with two items.
    auto current = d_.certificates->Current(req.ctx, d.id);
    if (current.ok()) {
      item["certificate"] = *current;
    } else {
      item["certificate"] = nullptr;
      item["certificate_error"] = "当前证书不可用";
      if (d_.logger != nullptr) {
        d_.logger->Warn("读取域名当前证书失败", {{"domain_id", d.id}, logging::ErrAttr(current.status())});
      }
    }
    items.push_back(std::move(item));
  }
  WriteJSON(res, 200, {{"items", std::move(items)}});
}

void CertificateHandlers::GetCertificate(Request& req, Response& res) const {
  if (d_.certificates == nullptr) {
    return WriteError(d_.logger, req, res, 501, kCertificatesNotConfigured, NotConfiguredCause("证书服务未配置"));
  }
  // This is a domain's ID, the same that ListCertificates passes to Current, although the path
  // speaks of certificates.
  auto current = d_.certificates->Current(req.ctx, core::TrimSpace(req.Param("id")));
  if (!current.ok()) {
    return WriteError(d_.logger, req, res, CertificateErrorStatus(current.status()), "读取当前证书失败", current.status());
  }
  WriteJSON(res, 200, *current);
}

void CertificateHandlers::ListCertificateVersions(Request& req, Response& res) const {
  if (d_.certificates == nullptr) {
    return WriteError(d_.logger, req, res, 501, kCertificatesNotConfigured, NotConfiguredCause("证书服务未配置"));
  }
  auto versions = d_.certificates->ListVersions(req.ctx, core::TrimSpace(req.Param("id")));
  if (!versions.ok()) {
    return WriteError(d_.logger, req, res, CertificateErrorStatus(versions.status()), "查询证书历史版本失败", versions.status());
  }
  nlohmann::json items = nlohmann::json::array();
  for (const certificate::SavedResource& v : *versions) {
    // The encoder returns JSON text, so it is parsed back to be nested as an object; the text
    // itself would appear as one escaped string. parse() throws on malformed input, so the encoder
    // has to return valid JSON.
    items.push_back(nlohmann::json::parse(certificate::EncodeSavedResource(v)));
  }
  WriteJSON(res, 200, {{"items", std::move(items)}});
}

void CertificateHandlers::ValidateCertificate(Request& req, Response& res) const {
  if (d_.certificates == nullptr) {
    return WriteError(d_.logger, req, res, 501, "证书校验接口尚未配置", NotConfiguredCause("证书服务未配置"));
  }
  auto current = d_.certificates->Current(req.ctx, core::TrimSpace(req.Param("id")));
  if (!current.ok()) {
    return WriteError(d_.logger, req, res, CertificateErrorStatus(current.status()), "读取当前证书失败", current.status());
  }
  // System roots: the files must chain to a root this machine trusts, except
  // for ACME staging certificates, whose roots are untrusted by design.
  bool verify_chain = true;
  // The repository is optional here. Without it, or when the lookup fails, `verify_chain` stays
  // true, so a missing environment leads to the stricter check.
  if (d_.domains != nullptr) {
    auto d = d_.domains->GetByID(req.ctx, current->domain_id);
    if (d.ok()) {
      verify_chain = certificate::VerifiesChainFor(d->acme_environment);
    } else if (d_.logger != nullptr) {
      d_.logger->Warn("读取域名 ACME 环境失败，按正式环境校验证书链",
                    {{"domain_id", current->domain_id}, logging::ErrAttr(d.status())});
    }
  }
  const certificate::LocalValidator validator{.env = d_.env, .verify_chain = verify_chain};
  // The names to match are those reported by Current, so a certificate made for another name fails
  // with 422 even when the chain is not verified.
  auto validation = validator.ValidateFiles(req.ctx, current->saved.certificate_path, current->saved.fullchain_path,
                                            current->saved.private_key_path, current->domains);
  if (!validation.ok()) return WriteError(d_.logger, req, res, 422, "证书校验失败", validation.status());
  WriteJSON(res, 200, {{"certificate", *current}, {"validation", *validation}});
}

// The status of the run decides the answer: ok gives 200, kBusy gives 409 with an error and no
// report, anything else gives 502 with the body plus "error". The text of `err` goes to the log,
// and the client gets `failure` in its place.
void CertificateHandlers::WriteWorkflowAnswer(const Request& req, Response& res, const core::Status& err,
                                              const certservice::IssueResult& certificate,
                                              const deployment::Report& report, const char* failure) const {
  // Masked on success too, because a run that ended ok can still report servers that failed.
  nlohmann::json body{{"certificate", certificate}, {"deployment", SanitizeDeploymentReport(report)}};
  if (err.ok()) return WriteJSON(res, 200, body);
  if (err.Has(core::ErrorKind::kBusy)) return WriteError(d_.logger, req, res, 409, repository::kDomainBusyMessage, err);
  LogRequestError(d_.logger, req, failure, err);
  body["error"] = failure;
  WriteJSON(res, 502, body);
}

void CertificateHandlers::DeployCertificateCurrent(Request& req, Response& res) const {
  if (!d_.deploy_certificate) {
    return WriteError(d_.logger, req, res, 501, "证书部署接口尚未配置", NotConfiguredCause("证书部署流程未配置"));
  }
  // The workflow fills both through pointers, and they are passed on whatever the status, so a
  // failed run can still show which servers it reached.
  certservice::IssueResult certificate;
  deployment::Report report;
  const core::Status s = d_.deploy_certificate(req.ctx, core::TrimSpace(req.Param("id")), &certificate, &report);
  WriteWorkflowAnswer(req, res, s, certificate, report, "证书部署失败");
}

void CertificateHandlers::ImportCertificateFiles(Request& req, Response& res) const {
  if (!d_.import_certificate) {
    return WriteError(d_.logger, req, res, 501, "证书导入接口尚未配置", NotConfiguredCause("证书导入流程未配置"));
  }
  // `upload` has to outlive the workflow call below, since the request holds paths to its
  // temporary files and not their contents. A request that cannot be parsed ends here with 400,
  // before the workflow runs.
  auto upload = ParseCertificateImportRequest(req);
  if (!upload.ok()) return WriteError(d_.logger, req, res, 400, "证书上传参数无效", upload.status());
  certservice::IssueResult certificate;
  deployment::Report report;
  const core::Status s = d_.import_certificate(req.ctx, upload->request, &certificate, &report);
  WriteWorkflowAnswer(req, res, s, certificate, report, "证书导入失败");
  // The uploads are copied into the certificate store by now.
  upload->form.RemoveFiles();
}

void CertificateHandlers::RestoreCertificateVersion(Request& req, Response& res) const {
  if (!d_.restore_version) {
    return WriteError(d_.logger, req, res, 501, "证书恢复接口尚未配置", NotConfiguredCause("证书恢复流程未配置"));
  }
  const std::string raw_id = req.Param("id");
  const std::string version = core::TrimSpace(req.Param("version"));
  auto restored = d_.restore_version(req.ctx, core::TrimSpace(raw_id), version);
  // Prepared as the success entry; the failure branch replaces only the status and the message.
  // The ID is recorded as it came, while the workflow gets it trimmed.
  repository::AuditLog entry{"certificate_version_restore", "certificate", raw_id, "success",
                             "已恢复证书历史版本：" + version};
  if (!restored.ok()) {
    // A busy domain returns before the audit write, so this refusal leaves no entry.
    if (restored.status().Has(core::ErrorKind::kBusy)) {
      return WriteError(d_.logger, req, res, 409, repository::kDomainBusyMessage, restored.status());
    }
    if (d_.logger != nullptr) {
      d_.logger->Error("恢复证书历史版本失败",
                     {{"domain_id", raw_id}, {"version", version}, logging::ErrAttr(restored.status())});
    }
    entry.status = "failed";
    entry.message = "恢复证书历史版本失败";
    d_.audit.Write(req.ctx, entry, "保存证书恢复审计日志失败");
    return WriteError(d_.logger, req, res, CertificateErrorStatus(restored.status()), "恢复证书历史版本失败", restored.status());
  }
  d_.audit.Write(req.ctx, entry, "保存证书恢复审计日志失败");
  WriteJSON(res, 200, *restored);
}

void CertificateHandlers::RunRenewalNow(Request& req, Response& res) const {
  if (!d_.run_renewal) return WriteError(d_.logger, req, res, 501, "续期服务未配置", NotConfiguredCause("续期工作流未配置"));
  auto report = d_.run_renewal(req.ctx);
  if (report.ok()) return WriteJSON(res, 200, {{"report", *report}});
  LogRequestError(d_.logger, req, "执行证书续期失败", report.status());
  // A failed run answers 409 whatever its error kind. The default report is sent along so that the
  // body has a "report" key in both outcomes.
  WriteJSON(res, 409, {{"report", certservice::RenewalReport{}}, {"error", "执行证书续期失败"}});
}

}  // namespace kelpo::httpapi

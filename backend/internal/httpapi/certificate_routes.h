// Certificates: the one in use per domain, its versions, a check of its
// files, installing it again, importing one from files, restoring a version
// and a renewal run on demand.
#pragma once

#include <string>

#include "backend/internal/core/env.h"
#include "backend/internal/httpapi/audit_writer.h"
#include "backend/internal/httpapi/collaborators.h"
#include "backend/internal/httpapi/router.h"
#include "backend/internal/logging/logger.h"
#include "backend/internal/repository/domain_repository.h"

namespace kelpo::httpapi {

// Each may be absent; its endpoints then answer 501.
struct CertificateRoutes {
  repository::DomainRepository* domains = nullptr;  // the list, and the ACME environment of a check
  CertificateReader* certificates = nullptr;
  DeployCertificateFn deploy_certificate;
  ImportCertificateFn import_certificate;
  RestoreVersionFn restore_version;
  RunRenewalFn run_renewal;
  AuditWriter audit;
  core::Env* env = nullptr;
  logging::Logger* logger = nullptr;
};

// /certificates..., /domains/:id/{certificate...,deploy} and /renewal/run within `admin`.
void RegisterCertificateRoutes(RouteGroup& admin, CertificateRoutes deps);

class CertificateHandlers {
 public:
  explicit CertificateHandlers(CertificateRoutes deps) : d_(std::move(deps)) {}

  void ListCertificates(Request& req, Response& res) const;
  void GetCertificate(Request& req, Response& res) const;
  void ListCertificateVersions(Request& req, Response& res) const;
  void ValidateCertificate(Request& req, Response& res) const;
  void DeployCertificateCurrent(Request& req, Response& res) const;
  void ImportCertificateFiles(Request& req, Response& res) const;
  void RestoreCertificateVersion(Request& req, Response& res) const;
  void RunRenewalNow(Request& req, Response& res) const;

 private:
  // The answer of a workflow run: 200, or 502 with `failure` beside the
  // certificate and masked report it got as far as.
  void WriteWorkflowAnswer(const Request& req, Response& res, const core::Status& err,
                           const certservice::IssueResult& certificate, const deployment::Report& report,
                           const char* failure) const;

  const CertificateRoutes d_;
};

}  // namespace kelpo::httpapi

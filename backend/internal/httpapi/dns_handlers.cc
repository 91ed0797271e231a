/*
 * Lists the DNS providers and runs the online credential test, with the same handlers serving
 * administrators and the setup wizard. A test binds the request body, hands it to the verification
 * manager under a time limit, and turns the outcome into an answer. Failures carry fixed texts for
 * the client, while the underlying error goes to the logger.
 */
#include "backend/internal/httpapi/dns_routes.h"

#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/dnsprovider/catalog.h"
#include "backend/internal/dnsprovider/errors.h"
#include "backend/internal/httpapi/bind.h"
#include "backend/internal/httpapi/request_errors.h"

namespace kelpo::httpapi {
namespace {

using namespace std::chrono_literals;

// In bytes, 64 KiB: a body of 65537 bytes is refused with 400 before any test starts.
constexpr int64_t kDNSTestBodyLimit = 65536;

// The time one test may take: the propagation wait plus 30 s, at least 45 s.
core::Duration DNSTestTimeLimit(int64_t propagation_timeout_secs) {
  const core::Duration limit = std::chrono::seconds(propagation_timeout_secs) + 30s;
  return limit > 30s ? limit : core::Duration(45s);
}

// A test that never started reports no stages at all: null, not a list.
nlohmann::json ReportJSON(const setup::DNSVerificationReport& report) {
  nlohmann::json j = report;
  if (report.stages.empty()) j["stages"] = nullptr;
  return j;
}

}  // namespace

void RegisterDNSRoutes(Router& router, RouteGroup& admin, const Middleware& setup_only, DNSRoutes deps) {
  // Both sets of routes share this object, and the lambdas keep it alive. The setup routes carry
  // their full path and their own guard because they lie outside the admin group.
  auto h = std::make_shared<const DNSHandlers>(std::move(deps));
  admin.Handle("GET", "/dns/providers", [h](Request& q, Response& s) { h->ListProviders(q, s); });
  admin.Handle("POST", "/dns/test", [h](Request& q, Response& s) { h->Test(q, s); });
  router.Handle("GET", "/api/v1/setup/dns/providers", [h](Request& q, Response& s) { h->ListProviders(q, s); },
                {setup_only});
  router.Handle("POST", "/api/v1/setup/dns/test", [h](Request& q, Response& s) { h->Test(q, s); }, {setup_only});
}

void DNSHandlers::ListProviders(Request&, Response& res) const {
  WriteJSON(res, 200, {{"items", dnsprovider::Catalog()}});
}

void DNSHandlers::Test(Request& req, Response& res) const {
  if (d_.verification == nullptr) {
    return WriteError(d_.logger, req, res, 503, "DNS 在线验证服务尚未初始化",
                      core::Status::Error("DNS 验证管理器未配置", core::ErrorKind::kUnavailable));
  }
  setup::DNSVerificationInput input;
  const core::Status bound = BindObject(&req, kDNSTestBodyLimit, [&input](core::StrictObject& o) {
    o.Text("provider", &input.provider_id)
        .Text("test_domain", &input.test_domain)
        .TextMap("credentials", &input.credentials);
  });
  if (!bound.ok()) return WriteError(d_.logger, req, res, 400, "DNS 测试请求参数无效", bound);

  // The propagation wait is read per request, so a changed setting applies to the next test: 900 s
  // gives it 930 s.
  const auto [ctx, cancel] =
      core::Context::WithTimeout(req.ctx, DNSTestTimeLimit(d_.config->Current().acme.propagation_timeout_secs));
  const setup::DNSVerificationOutcome out = d_.verification->Verify(ctx, input);
  cancel();
  // Must come before the general failure branch, which would answer this error with 422 as well.
  if (out.error.Contains(dnsprovider::ErrProviderUnavailable())) {
    return WriteError(d_.logger, req, res, 501, "该 DNS 服务商在线验证适配器尚未开放", out.error);
  }
  if (!out.error.ok()) {
    // The credentials are not among the logged attributes.
    if (d_.logger != nullptr) {
      d_.logger->Error("DNS API 在线验证失败", {{"provider", input.provider_id},
                                              {"test_domain", input.test_domain},
                                              logging::ErrAttr(out.error)});
    }
    return WriteJSON(res, 422, {{"error", "DNS API 在线验证失败，请检查凭据、测试域名和 DNS 权限"},
                                {"test_report", ReportJSON(out.result.test_report)}});
  }
  // The caller gets a reference and a token in place of the credentials it sent; the token can
  // later be checked against provider, reference and domain.
  const setup::DNSVerificationResult& r = out.result;
  WriteJSON(res, 200, {{"verified", true},
                       {"credential_ref", r.credential_ref},
                       {"verification_token", r.verification_token},
                       {"expires_at", core::FormatRFC3339(r.expires_at)},
                       {"test_report", r.test_report},
                       {"message", "DNS API 在线验证通过，凭据已加密保存。"}});
}

}  // namespace kelpo::httpapi

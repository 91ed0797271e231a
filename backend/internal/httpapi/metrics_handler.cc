// GET /metrics: the Prometheus exposition. The machine's own scraper needs no
// session; anyone else presents the bearer token metrics.token_ref names.
#include <map>

#include "backend/internal/core/digest.h"
#include "backend/internal/core/text.h"
#include "backend/internal/httpapi/request_source.h"
#include "backend/internal/httpapi/core_routes.h"
#include "backend/internal/httpapi/request_errors.h"
#include "backend/internal/metrics/metrics.h"

namespace kelpo::httpapi {
namespace {

constexpr const char* kTokenRequired = "需要有效的指标访问令牌";
constexpr const char* kBearerPrefix = "Bearer ";

}  // namespace

// Accepts a local operator first, then requires a configured reference, a bearer header and a
// matching stored token, in that order. The secret store is therefore read only for callers that
// already present a bearer header.
core::Status CoreHandlers::CheckMetricsAccess(Request& req) const {
  // A forwarding header means a proxy on this machine: not the local scraper.
  if (CheckLocalOperator(req).ok()) return core::Status::OK();
  // Read from the live configuration on each request, so a replaced reference applies to the next
  // scrape.
  const std::string ref = core::TrimSpace(d_.config->Current().metrics.token_ref);
  if (ref.empty()) return core::Status::Error("未配置指标访问令牌，只接受本机请求");
  const std::string header = HeaderValue(req.headers, "Authorization");
  if (!core::StartsWith(header, kBearerPrefix)) return core::Status::Error("请求未携带指标访问令牌");
  secretstore::Getter* const reader = d_.secrets;
  if (reader == nullptr) return core::Status::Error("密钥存储不可用");
  auto secret = reader->Get(req.ctx, ref);
  if (!secret.ok()) return core::Status::Wrap("读取指标访问令牌失败：", secret.status());
  // An empty stored token is refused here, since a header of just "Bearer " would otherwise equal
  // it.
  const auto token = secret->find("token");
  if (token == secret->end() || token->second.empty()) return core::Status::Error("指标访问令牌为空");
  // Skips the 7 characters of the prefix and compares the rest in constant time, so timing does
  // not tell how much of a guess matched.
  if (!core::ConstantTimeEqual(header.substr(std::char_traits<char>::length(kBearerPrefix)), token->second)) {
    return core::Status::Error("指标访问令牌不匹配");
  }
  return core::Status::OK();
}

// Access is settled before the repositories are read. A failed listing fails the whole scrape with
// 500, while an absent repository only leaves its data out.
void CoreHandlers::Metrics(Request& req, Response& res) const {
  if (d_.metrics == nullptr) {
    return WriteError(d_.logger, req, res, 501, "指标服务尚未配置",
                      core::Status::Error("指标未配置", core::ErrorKind::kUnavailable));
  }
  if (core::Status access = CheckMetricsAccess(req); !access.ok()) {
    SetHeader(res.headers, "WWW-Authenticate", "Bearer");
    return WriteError(d_.logger, req, res, 401, kTokenRequired, access);
  }
  std::map<std::string, domain::RenewalState> windows;
  if (d_.renewal_states != nullptr) {
    auto states = d_.renewal_states->List(req.ctx);
    if (!states.ok()) return WriteError(d_.logger, req, res, 500, "读取指标失败", states.status());
    // The key is copied before the state is moved from, because a pair builds its first member
    // first. For a repeated domain_id the first state stays.
    for (domain::RenewalState& s : *states) windows.emplace(s.domain_id, std::move(s));
  }
  std::vector<metrics::DomainCertificate> domains;
  if (d_.domains != nullptr) {
    auto listed = d_.domains->List(req.ctx);
    if (!listed.ok()) return WriteError(d_.logger, req, res, 500, "读取指标失败", listed.status());
    for (const domain::Domain& d : *listed) {
      // Starts with the expiry stored on the domain; the current certificate's own dates replace
      // it below when they can be read.
      metrics::DomainCertificate item{.domain = d.name, .not_after = d.expires_at, .id = d.id};
      if (const auto w = windows.find(d.id); w != windows.end()) {
        item.window_start = w->second.window_start;
        item.window_end = w->second.window_end;
      }
      if (d_.certificates != nullptr) {
        // A failure here is not an error for the scrape: the domain keeps its stored expiry and
        // has no start date.
        if (auto current = d_.certificates->Current(req.ctx, d.id); current.ok()) {
          item.not_before = current->saved.not_before;
          item.not_after = current->saved.not_after;
        }
      }
      domains.push_back(std::move(item));
    }
  }
  res.status = 200;
  SetHeader(res.headers, "Content-Type", metrics::kContentType);
  // Keeps caches from storing figures that may have needed a token.
  SetHeader(res.headers, "Cache-Control", "no-store");
  res.body = d_.metrics->Render(domains);
}

}  // namespace kelpo::httpapi

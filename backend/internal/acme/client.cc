#include "backend/internal/acme/client.h"

#include <algorithm>

#include "backend/internal/core/base64.h"
#include "backend/internal/acme/csr.h"
#include "backend/internal/acme/links.h"
#include "backend/internal/certificate/pem.h"
#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"

namespace kelpo::acme {
namespace {

using core::Status;

constexpr char kJoseJSON[] = "application/jose+json";
constexpr char kBadNonce[] = "urn:ietf:params:acme:error:badNonce";
constexpr int kMaxThrottledRetries = 3;
constexpr char kAlreadyReplaced[] = "urn:ietf:params:acme:error:alreadyReplaced";
constexpr char kMalformed[] = "urn:ietf:params:acme:error:malformed";
constexpr size_t kMaxProfiles = 64;

nlohmann::json ParseObject(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

std::string StringField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The problem document's type, detail and sub-problems as one message.
Status ProblemError(const httpclient::Response& response) {
  nlohmann::json p = ParseObject(response.body);
  std::string msg = "ACME 服务器返回错误（HTTP " + std::to_string(response.status) + "）";
  std::string type = StringField(p, "type");
  std::string detail = StringField(p, "detail");
  if (!type.empty() || !detail.empty()) msg += "：" + type + (detail.empty() ? "" : " :: " + detail);
  if (auto sub = p.find("subproblems"); sub != p.end() && sub->is_array()) {
    for (const auto& s : *sub) {
      std::string ident = s.contains("identifier") ? StringField(s["identifier"], "value") : std::string();
      msg += "；" + ident + " " + StringField(s, "detail");
    }
  }
  return Status::Error(msg);
}

// The error of a failed authorization, taken from its challenges.
Status AuthorizationError(const nlohmann::json& authz) {
  std::string name = authz.contains("identifier") ? StringField(authz["identifier"], "value") : std::string();
  std::string msg = "域名 " + name + " 验证失败";
  for (const auto& ch : authz.value("challenges", nlohmann::json::array())) {
    if (ch.contains("error") && ch["error"].is_object()) {
      msg += "：" + StringField(ch["error"], "type") + " :: " + StringField(ch["error"], "detail");
      break;
    }
  }
  return Status::Error(msg);
}

// Issuer common names of every certificate in a PEM chain.
std::vector<std::string> IssuerNames(const std::string& pem) {
  std::vector<std::string> out;
  auto certs = certificate::ParseCertificates(pem);
  if (!certs.ok()) return out;
  for (const auto& cert : *certs) {
    X509_NAME* issuer = X509_get_issuer_name(cert.get());
    int idx = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1);
    if (idx < 0) continue;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, idx));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
  }
  return out;
}

}  // namespace

Client::Client(ClientOptions options, httpclient::Client* http, core::Env* env, TXTResolver* dns, EVP_PKEY* key)
    : options_(std::move(options)), http_(http), env_(env), dns_(dns), key_(key) {}

Status Client::Pace(const core::Context& ctx) {
  if (options_.requests_per_second > 0 && last_request_) {
    const auto gap = std::chrono::duration_cast<core::Duration>(
        std::chrono::duration<double>(1.0 / options_.requests_per_second));
    const core::Duration since = env_->Now() - *last_request_;
    if (since < gap) KELPO_RETURN_IF_ERROR(env_->Sleep(ctx, gap - since));
  }
  last_request_ = env_->Now();
  return Status::OK();
}

core::Result<httpclient::Response> Client::Send(const core::Context& ctx, const std::string& method, const std::string& url,
                                        const std::string& content_type, const std::string& body) {
  KELPO_RETURN_IF_ERROR(Pace(ctx));
  httpclient::Request request{.method = method, .url = url, .body = body};
  if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
  auto response = http_->Do(ctx, request);
  if (response.ok()) {
    if (std::string nonce = response->Header("replay-nonce"); !nonce.empty()) nonces_.push_back(nonce);
  }
  return response;
}

Status Client::Connect(const core::Context& ctx) {
  KELPO_RETURN_IF_ERROR(JWSAlgorithm(key_).status());
  return LoadDirectory(ctx);
}

Status Client::LoadDirectory(const core::Context& ctx) {
  if (directory_) return Status::OK();
  auto response = Send(ctx, "GET", options_.directory_url, "", "");
  if (!response.ok()) return Status::Wrap("获取 ACME 目录失败：", response.status());
  if (response->status != 200) return Status::Wrap("获取 ACME 目录失败：", ProblemError(*response));
  nlohmann::json dir = ParseObject(response->body);
  Directory d{StringField(dir, "newNonce"), StringField(dir, "newAccount"), StringField(dir, "newOrder"),
              StringField(dir, "renewalInfo"), {}};
  if (auto meta = dir.find("meta"); meta != dir.end() && meta->is_object()) {
    if (auto profiles = meta->find("profiles"); profiles != meta->end() && profiles->is_object()) {
      for (const auto& [name, description] : profiles->items()) {
        if (d.profiles.size() >= kMaxProfiles) break;
        d.profiles[name] = description.is_string() ? description.get<std::string>() : std::string();
      }
    }
  }
  if (d.new_nonce.empty() || d.new_account.empty() || d.new_order.empty()) {
    return Status::Error("ACME 目录缺少必要的地址");
  }
  directory_ = d;
  return Status::OK();
}

core::Result<std::string> Client::Nonce(const core::Context& ctx) {
  if (nonces_.empty()) {
    auto response = Send(ctx, "HEAD", directory_->new_nonce, "", "");
    if (!response.ok()) return Status::Wrap("获取 ACME nonce 失败：", response.status());
    if (nonces_.empty()) return Status::Error("获取 ACME nonce 失败：响应缺少 Replay-Nonce");
  }
  std::string nonce = nonces_.back();
  nonces_.pop_back();
  return nonce;
}

core::Duration Client::RetryAfter(const httpclient::Response& response) const {
  std::string value = core::TrimSpace(response.Header("retry-after"));
  if (!value.empty() && std::all_of(value.begin(), value.end(), ::isdigit) && value.size() < 6) {
    return std::chrono::seconds(std::stol(value));
  }
  return options_.poll_interval;
}

core::Result<httpclient::Response> Client::Post(const core::Context& ctx, const std::string& url,
                                        const std::optional<nlohmann::json>& payload) {
  KELPO_RETURN_IF_ERROR(LoadDirectory(ctx));
  const std::string body_text = payload ? payload->dump() : std::string();
  int throttled = 0;
  for (int attempt = 0;; ++attempt) {
    auto nonce = Nonce(ctx);
    if (!nonce.ok()) return nonce.status();
    auto jws = SignRequest(key_, {url, *nonce, account_url_}, body_text);
    if (!jws.ok()) return Status::Wrap("签名 ACME 请求失败：", jws.status());
    auto response = Send(ctx, "POST", url, kJoseJSON, jws->dump());
    if (!response.ok()) return response.status();
    if (response->status < 400) return response;
    // A rejected nonce is routine (the CA restarted, or replay protection);
    // the error response carries a fresh one.
    if (StringField(ParseObject(response->body), "type") == kBadNonce && attempt < options_.max_bad_nonce_retries) {
      continue;
    }
    // An overloaded or rate-limiting CA that names a short wait gets it, a few times.
    if ((response->status == 429 || response->status == 503) && !response->Header("retry-after").empty() &&
        ++throttled <= kMaxThrottledRetries && RetryAfter(*response) <= options_.certificate_timeout) {
      KELPO_RETURN_IF_ERROR(env_->Sleep(ctx, RetryAfter(*response)));
      continue;
    }
    // A longer wait is the caller's to keep (the renewal scheduler pauses the account).
    if ((response->status == 429 || response->status == 503) && !response->Header("retry-after").empty()) {
      return Status::Throttled(ProblemError(*response).message(),
                               std::chrono::duration_cast<std::chrono::milliseconds>(RetryAfter(*response)));
    }
    return ProblemError(*response);
  }
}

core::Result<nlohmann::json> Client::PostJSON(const core::Context& ctx, const std::string& url,
                                              const std::optional<nlohmann::json>& payload) {
  auto response = Post(ctx, url, payload);
  if (!response.ok()) return response.status();
  nlohmann::json j = nlohmann::json::parse(response->body, nullptr, false);
  if (!j.is_object()) return Status::Error("ACME 响应不是 JSON 对象：" + url);
  return j;
}

core::Result<Registration> Client::Register(const core::Context& ctx, const std::string& email) {
  KELPO_RETURN_IF_ERROR(LoadDirectory(ctx));
  nlohmann::json payload{{"termsOfServiceAgreed", true}};
  if (!core::TrimSpace(email).empty()) payload["contact"] = {"mailto:" + core::TrimSpace(email)};
  account_url_.clear();  // newAccount is signed with the JWK
  auto response = Post(ctx, directory_->new_account, payload);
  if (!response.ok()) return response.status();
  Registration reg;
  reg.account_url = response->Header("location");
  if (reg.account_url.empty()) return Status::Error("ACME 账户响应缺少 Location");
  reg.body = ParseObject(response->body);
  account_url_ = reg.account_url;
  return reg;
}

core::Result<nlohmann::json> Client::PollUntil(const core::Context& ctx, const std::string& url,
                                               core::Duration timeout, const std::string& what) {
  const core::TimePoint deadline = env_->Now() + timeout;
  for (;;) {
    auto response = Post(ctx, url, std::nullopt);
    if (!response.ok()) return response.status();
    nlohmann::json obj = ParseObject(response->body);
    std::string status = StringField(obj, "status");
    if (status != "pending" && status != "processing") return obj;
    if (env_->Now() >= deadline) {
      return Status::Error("等待" + what + "超时（" + core::FormatDuration(timeout) + "），当前状态 " + status,
                           core::ErrorKind::kDeadlineExceeded);
    }
    KELPO_RETURN_IF_ERROR(env_->Sleep(ctx, std::min(RetryAfter(*response), options_.certificate_timeout)));
  }
}

Status Client::WaitForRecord(const core::Context& ctx, const std::string& fqdn, const std::string& value,
                             const PropagationTiming& timing) {
  const core::TimePoint deadline = env_->Now() + timing.timeout;
  std::string last_error;
  for (;;) {
    auto txt = dns_->LookupTXT(ctx, fqdn);
    if (txt.ok() && std::find(txt->begin(), txt->end(), value) != txt->end()) return Status::OK();
    KELPO_RETURN_IF_ERROR(ctx.Err());
    last_error = txt.ok() ? "记录值尚未出现" : txt.status().message();
    if (env_->Now() + timing.interval > deadline) {
      return Status::Error("等待 DNS 记录 " + fqdn + " 生效超时（" + core::FormatDuration(timing.timeout) +
                               "）：" + last_error,
                           core::ErrorKind::kDeadlineExceeded);
    }
    KELPO_RETURN_IF_ERROR(env_->Sleep(ctx, timing.interval));
  }
}

Status Client::Authorize(const core::Context& ctx, const std::string& authz_url, ChallengeProvider* provider) {
  auto authz = PostJSON(ctx, authz_url, std::nullopt);
  if (!authz.ok()) return authz.status();
  if (StringField(*authz, "status") == "valid") return Status::OK();  // reused authorization
  const std::string domain = authz->contains("identifier") ? StringField((*authz)["identifier"], "value") : "";
  std::optional<nlohmann::json> challenge;
  for (const auto& ch : authz->value("challenges", nlohmann::json::array())) {
    if (StringField(ch, "type") == "dns-01") challenge = ch;
  }
  if (!challenge) return Status::Error("域名 " + domain + " 没有可用的 dns-01 验证");
  auto thumbprint = JWKThumbprint(key_);
  if (!thumbprint.ok()) return thumbprint.status();
  const std::string token = StringField(*challenge, "token");
  const std::string challenge_url = StringField(*challenge, "url");
  const std::string key_auth = token + "." + *thumbprint;

  Status present = provider->Present(ctx, domain, token, key_auth);
  Status result = present;
  if (present.ok()) {
    const PropagationTiming timing = provider->Timeout().value_or(options_.default_propagation);
    result = WaitForRecord(ctx, "_acme-challenge." + domain + ".", DNS01Value(key_auth), timing);
    if (result.ok()) {
      auto responded = Post(ctx, challenge_url, nlohmann::json::object());
      result = responded.status();
    }
    if (result.ok()) {
      auto final_authz = PollUntil(ctx, authz_url, options_.validation_timeout, "域名验证");
      if (!final_authz.ok()) {
        result = final_authz.status();
      } else if (StringField(*final_authz, "status") != "valid") {
        result = AuthorizationError(*final_authz);
      }
    }
  } else {
    result = Status::Wrap("创建 DNS 验证记录失败：", present);
  }
  // The record must go even when the request was cancelled meanwhile.
  Status cleanup = provider->CleanUp(core::Context::WithoutCancel(ctx), domain, token, key_auth);
  if (!cleanup.ok() && options_.logger != nullptr) {
    options_.logger->Warn("清理 DNS 验证记录失败", {{"domain", domain}, logging::ErrAttr(cleanup)});
  }
  if (result.ok() && !cleanup.ok()) return Status::OK();  // a stale TXT record does not void the certificate
  return result;
}

core::Result<std::string> Client::DownloadChain(const core::Context& ctx, const std::string& url,
                                                const std::string& preferred_chain) {
  auto response = Post(ctx, url, std::nullopt);
  if (!response.ok()) return Status::Wrap("下载证书失败：", response.status());
  if (preferred_chain.empty()) return response->body;
  auto matches = [&](const std::string& pem) {
    auto issuers = IssuerNames(pem);
    return std::find(issuers.begin(), issuers.end(), preferred_chain) != issuers.end();
  };
  if (matches(response->body)) return response->body;
  for (const std::string& alt : LinkURLs(*response, "alternate")) {
    auto alt_response = Post(ctx, alt, std::nullopt);
    if (alt_response.ok() && matches(alt_response->body)) return alt_response->body;
  }
  return response->body;  // no chain of that name: the default one
}

core::Result<std::optional<RenewalInfo>> Client::RenewalInformation(const core::Context& ctx,
                                                                    const std::string& cert_id) {
  KELPO_RETURN_IF_ERROR(LoadDirectory(ctx));
  if (directory_->renewal_info.empty()) return std::optional<RenewalInfo>();
  std::string url = directory_->renewal_info;
  if (!url.ends_with("/")) url += "/";
  auto response = Send(ctx, "GET", url + cert_id, "", "");
  if (!response.ok()) return Status::Wrap("查询续期信息失败：", response.status());
  if (response->status != 200) return Status::Wrap("查询续期信息失败：", ProblemError(*response));
  auto info = ParseRenewalInfo(response->body, response->Header("retry-after"), env_->Now());
  if (!info.ok()) return info.status();
  return std::optional<RenewalInfo>(*info);
}

core::Result<std::map<std::string, std::string>> Client::Profiles(const core::Context& ctx) {
  KELPO_RETURN_IF_ERROR(LoadDirectory(ctx));
  return directory_->profiles;
}

core::Result<httpclient::Response> Client::NewOrder(const core::Context& ctx, const nlohmann::json& identifiers,
                                                    const OrderOptions& order, std::string* replaced) {
  nlohmann::json payload{{"identifiers", identifiers}};
  if (!order.profile.empty()) {
    if (!directory_->profiles.contains(order.profile)) {
      return Status::Error("ACME 服务器未提供证书配置 " + order.profile, core::ErrorKind::kInvalidArgument);
    }
    payload["profile"] = order.profile;
  }
  const bool names_replaced = !order.replaces.empty() && !directory_->renewal_info.empty();
  if (names_replaced) payload["replaces"] = order.replaces;
  auto response = Post(ctx, directory_->new_order, payload);
  if (response.ok() || !names_replaced) {
    if (response.ok() && names_replaced) *replaced = order.replaces;
    return response;
  }
  // A CA that already saw this certificate replaced (or does not know it)
  // still issues an order that names nothing.
  const std::string& why = response.status().message();
  if (why.find(kAlreadyReplaced) == std::string::npos &&
      !(why.find(kMalformed) != std::string::npos && core::ToLower(why).find("replace") != std::string::npos)) {
    return response;
  }
  payload.erase("replaces");
  return Post(ctx, directory_->new_order, payload);
}

core::Result<CertificateResult> Client::Obtain(const core::Context& ctx, const std::vector<std::string>& names,
                                               ChallengeProvider* provider, const std::string& preferred_chain,
                                               const OrderOptions& order) {
  if (names.empty()) return Status::Error("证书域名为空");
  if (provider == nullptr) return Status::Error("DNS 验证服务商未配置");
  if (account_url_.empty()) return Status::Error("ACME 账户尚未注册");
  if (!IsValidKeyType(order.key_type)) {
    return Status::Error("证书密钥类型无效：" + order.key_type, core::ErrorKind::kInvalidArgument);
  }
  KELPO_RETURN_IF_ERROR(LoadDirectory(ctx));

  nlohmann::json identifiers = nlohmann::json::array();
  for (const std::string& name : names) identifiers.push_back({{"type", "dns"}, {"value", name}});
  std::string replaced;
  auto order_response = NewOrder(ctx, identifiers, order, &replaced);
  if (!order_response.ok()) return Status::Wrap("创建 ACME 订单失败：", order_response.status());
  const std::string order_url = order_response->Header("location");
  nlohmann::json placed = ParseObject(order_response->body);
  if (order_url.empty()) return Status::Error("ACME 订单响应缺少 Location");

  // One authorization at a time: a name and its wildcard share one TXT name.
  for (const auto& authz : placed.value("authorizations", nlohmann::json::array())) {
    if (!authz.is_string()) continue;
    KELPO_RETURN_IF_ERROR(Authorize(ctx, authz.get<std::string>(), provider));
  }

  auto key = GenerateCertificateKey(order.key_type);
  if (!key.ok()) return key.status();
  auto csr = BuildCSR(key->get(), names);
  if (!csr.ok()) return csr.status();
  auto finalized = Post(ctx, StringField(placed, "finalize"), nlohmann::json{{"csr", core::Base64URLEncode(*csr)}});
  if (!finalized.ok()) return Status::Wrap("提交证书请求失败：", finalized.status());
  auto done = PollUntil(ctx, order_url, options_.certificate_timeout, "证书签发");
  if (!done.ok()) return done.status();
  if (StringField(*done, "status") != "valid") {
    return Status::Error("ACME 订单状态为 " + StringField(*done, "status"));
  }
  auto chain = DownloadChain(ctx, StringField(*done, "certificate"), preferred_chain);
  if (!chain.ok()) return chain.status();
  auto key_pem = PrivateKeyPEM(key->get());
  if (!key_pem.ok()) return key_pem.status();

  CertificateResult result;
  for (const auto& id : done->value("identifiers", nlohmann::json::array())) result.domains.push_back(StringField(id, "value"));
  result.certificate = *chain;
  const std::string end_marker = "-----END CERTIFICATE-----";
  if (size_t end = chain->find(end_marker); end != std::string::npos) {
    std::string rest = chain->substr(end + end_marker.size());
    size_t start = rest.find("-----BEGIN");
    if (start != std::string::npos) result.issuer_certificate = rest.substr(start);
  }
  result.private_key = *key_pem;
  result.replaced = replaced;
  return result;
}

}  // namespace kelpo::acme

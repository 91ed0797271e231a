#include "backend/internal/acme/account.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "backend/internal/core/json_bind.h"
#include "backend/internal/acme/csr.h"
#include "backend/internal/certificate/pem.h"
#include "backend/internal/core/text.h"

namespace kelpo::acme {
namespace {

using core::Status;

constexpr char kReferencePrefix[] = "secret://acme/letsencrypt/";
constexpr const char* kRegistrationFields[] = {"status", "contact", "termsOfServiceAgreed", "orders",
                                               "onlyReturnExisting", "externalAccountBinding"};

bool IsEmptyValue(const nlohmann::json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_string() && v.get<std::string>().empty()) ||
         ((v.is_array() || v.is_object()) && v.empty());
}

std::shared_ptr<EVP_PKEY> Share(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

}  // namespace

core::Result<std::string> AccountReference(const std::string& environment) {
  const std::string env = core::ToLower(core::TrimSpace(environment));
  if (env != "staging" && env != "production") return Status::Error("ACME 环境无效：" + env);
  return kReferencePrefix + env;
}

core::Result<std::string> EncodeRegistration(const Registration& registration) {
  nlohmann::json out = nlohmann::json::object();
  for (const char* field : kRegistrationFields) {
    auto it = registration.body.find(field);
    if (it != registration.body.end() && !IsEmptyValue(*it)) out[field] = *it;
  }
  if (!registration.account_url.empty()) out["accountURL"] = registration.account_url;
  try {
    return out.dump();
  } catch (const nlohmann::json::exception& e) {  // text from the CA that is not UTF-8
    return core::JSONError(e);
  }
}

core::Result<Registration> DecodeRegistration(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return Status::Error("注册状态不是 JSON 对象");
  Registration reg;
  if (auto url = j.find("accountURL"); url != j.end()) {
    if (!url->is_string()) return Status::Error("accountURL 不是字符串");
    reg.account_url = url->get<std::string>();
    j.erase("accountURL");
  }
  reg.body = std::move(j);
  return reg;
}

core::Result<std::shared_ptr<EVP_PKEY>> ParseAccountKey(const std::string& pem) {
  for (const certificate::PemBlock& block : certificate::PemBlocks(pem)) {
    if (block.type != "PRIVATE KEY" && !block.type.ends_with(" PRIVATE KEY")) continue;
    const auto* der = reinterpret_cast<const unsigned char*>(block.der.data());
    const long len = static_cast<long>(block.der.size());
    const unsigned char* p = der;
    if (EVP_PKEY* rsa = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len)) return Share(rsa);
    p = der;
    if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len)) {
      EVP_PKEY* key = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
      if (key != nullptr) return Share(key);
    }
    p = der;
    if (EVP_PKEY* ec = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len)) return Share(ec);
    ERR_clear_error();
    return Status::Error("无法识别的私钥格式");
  }
  return Status::Error("未找到 PEM 格式的私钥");
}

core::Result<AccountUser> AccountRepository::LoadOrCreate(const core::Context& ctx, const std::string& environment,
                                                          const std::string& email) {
  if (!store_.ok()) return Status::Error("ACME 账户存储未初始化");
  auto reference = AccountReference(environment);
  if (!reference.ok()) return reference.status();
  auto exists = store_.checker->Has(ctx, *reference);
  if (!exists.ok()) return Status::Wrap("检查 ACME 账户失败：", exists.status());
  if (*exists) {
    auto values = store_.getter->Get(ctx, *reference);
    if (!values.ok()) return Status::Wrap("读取 ACME 账户失败：", values.status());
    auto field = [&](const char* key) {
      auto it = values->find(key);
      return it == values->end() ? std::string() : it->second;
    };
    auto key = ParseAccountKey(field("private_key"));
    if (!key.ok()) return Status::Wrap("解析 ACME 账户私钥失败：", key.status());
    AccountUser user;
    user.email = core::TrimSpace(email).empty() ? core::TrimSpace(field("email")) : core::TrimSpace(email);
    user.private_key = *key;
    if (const std::string reg = core::TrimSpace(field("registration")); !reg.empty()) {
      auto decoded = DecodeRegistration(reg);
      if (!decoded.ok()) return Status::Wrap("解析 ACME 注册状态失败：", decoded.status());
      user.registration = std::move(*decoded);
    }
    return user;
  }
  auto key = GenerateP256Key();
  if (!key.ok()) return Status::Wrap("生成 ACME 账户私钥失败：", key.status());
  AccountUser user;
  user.email = core::TrimSpace(email);
  user.private_key = Share(key->release());
  KELPO_RETURN_IF_ERROR(Save(ctx, environment, &user));
  return user;
}

core::Status AccountRepository::Save(const core::Context& ctx, const std::string& environment,
                                     const AccountUser* user) {
  if (!store_.ok()) return Status::Error("ACME 账户存储未初始化");
  if (user == nullptr || user->private_key == nullptr) return Status::Error("ACME 账户私钥未配置");
  auto reference = AccountReference(environment);
  if (!reference.ok()) return reference.status();
  auto pem = PrivateKeyPEM(user->private_key.get());
  if (!pem.ok()) return Status::Wrap("保存 ACME 账户失败：", pem.status());
  secretstore::Values values{{"email", core::TrimSpace(user->email)}, {"private_key", *pem}};
  if (user->registration) {
    auto encoded = EncodeRegistration(*user->registration);
    if (!encoded.ok()) return Status::Wrap("编码 ACME 注册状态失败：", encoded.status());
    values["registration"] = *encoded;
  }
  if (Status s = store_.putter->Put(ctx, *reference, values); !s.ok()) return Status::Wrap("保存 ACME 账户失败：", s);
  return Status::OK();
}

}  // namespace kelpo::acme

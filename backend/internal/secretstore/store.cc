/*
 * Keeps named sets of string values encrypted in one JSON file. Opening a store obtains the master
 * key, and every operation then passes Ready, takes the mutex and reads the file afresh, so no
 * decrypted or parsed copy is held between calls. Put encodes and seals the values before adding
 * them to the document; Get runs the same steps backwards. Changes rewrite the whole document, and
 * the mutex is held from the read to the write so that concurrent calls on one Store do not lose
 * each other's entries.
 */
#include "backend/internal/secretstore/store.h"

#include <array>

#include <nlohmann/json.hpp>

#include "backend/internal/core/json_bind.h"
#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/core/text.h"
#include "backend/internal/secretstore/aead.h"
#include "backend/internal/core/base64.h"
#include "backend/internal/secretstore/master_key.h"

namespace kelpo::secretstore {
namespace {

core::Status EmptyReference() {
  return core::Status::Error("敏感信息引用不能为空", core::ErrorKind::kInvalidArgument);
}

core::Status NotFound(const std::string& reference) {
  return core::Status::Error("敏感信息引用不存在：" + reference, core::ErrorKind::kNotFound);
}

// Compact JSON with sorted keys (nlohmann's object is an ordered map).
core::Result<std::string> EncodeValues(const Values& values) {
  // dump throws on strings that are not valid UTF-8; the exception becomes a status here.
  try {
    return nlohmann::json(values).dump();
  } catch (const nlohmann::json::exception& e) {
    return core::Status::Wrap("编码敏感信息失败：", core::JSONError(e));
  }
}

core::Result<Values> DecodeValues(std::string_view plaintext) {
  auto fail = [](const std::string& why) { return core::Status::Wrap("解析敏感信息失败：", core::Status::Error(why)); };
  nlohmann::json doc = nlohmann::json::parse(plaintext, nullptr, false);
  if (doc.is_discarded()) return fail("JSON 语法错误");
  Values out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return fail("不是 JSON 对象");
  for (const auto& [key, value] : doc.items()) {
    // A null value reads as an empty string, and a null document as no values at all. Numbers,
    // booleans and nested values are refused, not converted.
    if (value.is_null()) {
      out[key] = "";
    } else if (value.is_string()) {
      out[key] = value.get<std::string>();
    } else {
      return fail("字段 " + key + " 不是字符串");
    }
  }
  return out;
}

}  // namespace

core::Result<std::unique_ptr<Store>> Store::Open(const std::string& config_dir, core::Env* env) {
  const std::string dir = core::TrimSpace(config_dir);
  if (dir.empty()) return core::Status::Error("敏感信息目录不能为空", core::ErrorKind::kInvalidArgument);
  // Must come before the key is loaded, since creating the key file needs the directory.
  if (core::Status s = core::MakePrivateDirs(dir); !s.ok()) return core::Status::Wrap("创建敏感信息目录失败：", s);
  auto key = LoadOrCreateMasterKey(core::JoinPath({dir, kMasterKeyFile}), env);
  if (!key.ok()) return key.status();
  return std::unique_ptr<Store>(new Store(std::move(*key), core::JoinPath({dir, kSecretsFile}), env));
}

// Creates neither directory nor key, so a missing key file is an error here, whereas Open would
// generate one.
core::Result<std::unique_ptr<Store>> Store::OpenExisting(const std::string& config_dir, core::Env* env) {
  const std::string dir = core::TrimSpace(config_dir);
  if (dir.empty()) return core::Status::Error("敏感信息目录不能为空", core::ErrorKind::kInvalidArgument);
  auto key = ReadMasterKey(core::JoinPath({dir, kMasterKeyFile}));
  if (!key.ok()) return key.status();
  return std::unique_ptr<Store>(new Store(std::move(*key), core::JoinPath({dir, kSecretsFile}), env));
}

core::Status Store::Ready(const core::Context& ctx) const {
  // A cancelled or expired context is reported first, before any file is touched.
  KELPO_RETURN_IF_ERROR(ctx.Err());
  if (key_.empty() || env_ == nullptr) {
    return core::Status::Error("敏感信息存储未初始化", core::ErrorKind::kUnavailable);
  }
  return core::Status();
}

core::Status Store::Put(const core::Context& ctx, const std::string& reference, const Values& values) {
  KELPO_RETURN_IF_ERROR(Ready(ctx));
  if (reference.empty()) return EmptyReference();
  auto plaintext = EncodeValues(values);
  if (!plaintext.ok()) return plaintext.status();
  std::array<uint8_t, kNonceSize> nonce_bytes{};
  // Every Put draws a new nonce, even when it overwrites the same reference, because GCM loses its
  // protection if a nonce repeats under one key.
  if (core::Status s = env_->RandomBytes(nonce_bytes); !s.ok()) return core::Status::Wrap("生成敏感信息随机数失败：", s);
  const std::string nonce(nonce_bytes.begin(), nonce_bytes.end());
  // The reference is authenticated along with the values, so a ciphertext moved to another
  // reference in the file no longer opens.
  auto sealed = Seal(key_, nonce, *plaintext, reference);
  if (!sealed.ok()) return sealed.status();

  // Taken only now, so that encoding and encryption do not hold up other calls.
  std::lock_guard<std::mutex> lock(mu_);
  auto doc = ReadDocument(path_);
  if (!doc.ok()) return doc.status();
  // Replaces any earlier entry under this reference completely; old values are not merged in.
  doc->items[reference] = EncryptedItem{core::Base64RawEncode(nonce), core::Base64RawEncode(*sealed), env_->Now()};
  return WriteDocument(path_, *doc);
}

core::Result<Values> Store::Get(const core::Context& ctx, const std::string& reference) {
  KELPO_RETURN_IF_ERROR(Ready(ctx));
  std::lock_guard<std::mutex> lock(mu_);
  auto doc = ReadDocument(path_);
  if (!doc.ok()) return doc.status();
  auto it = doc->items.find(reference);
  if (it == doc->items.end()) return NotFound(reference);
  // Only the encoding is checked here; a nonce of the wrong length is refused when the cipher is
  // set up.
  auto nonce = core::Base64RawDecode(it->second.nonce);
  if (!nonce.ok()) return core::Status::Wrap("解析敏感信息随机数失败：", nonce.status());
  auto sealed = core::Base64RawDecode(it->second.ciphertext);
  if (!sealed.ok()) return core::Status::Wrap("解析敏感信息密文失败：", sealed.status());
  // Qualified because the plain name would find the static Store::Open inside this member
  // function.
  auto plaintext = secretstore::Open(key_, *nonce, *sealed, reference);
  if (!plaintext.ok()) return plaintext.status();
  return DecodeValues(*plaintext);
}

core::Result<bool> Store::Has(const core::Context& ctx, const std::string& reference) {
  KELPO_RETURN_IF_ERROR(Ready(ctx));
  if (reference.empty()) return EmptyReference();
  std::lock_guard<std::mutex> lock(mu_);
  auto doc = ReadDocument(path_);
  if (!doc.ok()) return doc.status();
  // Tests presence alone. Nothing is decrypted, so true does not promise that Get will succeed.
  return doc->items.count(reference) > 0;
}

core::Result<std::vector<Metadata>> Store::List(const core::Context& ctx, std::string_view prefix) {
  KELPO_RETURN_IF_ERROR(Ready(ctx));
  std::lock_guard<std::mutex> lock(mu_);
  auto doc = ReadDocument(path_);
  if (!doc.ok()) return doc.status();
  std::vector<Metadata> out;  // std::map iterates in byte order already
  for (const auto& [reference, item] : doc->items) {
    // Returns names and times without decrypting, so a damaged ciphertext does not break the
    // listing.
    if (core::StartsWith(reference, prefix)) out.push_back({reference, item.updated_at});
  }
  return out;
}

core::Status Store::Delete(const core::Context& ctx, const std::string& raw_reference) {
  KELPO_RETURN_IF_ERROR(Ready(ctx));
  // Surrounding whitespace is removed before the empty check, so a reference of blanks counts as
  // empty.
  const std::string reference = core::TrimSpace(raw_reference);
  if (reference.empty()) return EmptyReference();
  std::lock_guard<std::mutex> lock(mu_);
  auto doc = ReadDocument(path_);
  if (!doc.ok()) return doc.status();
  // Returns before the write, so deleting an unknown reference leaves the file untouched.
  if (doc->items.erase(reference) == 0) return NotFound(reference);
  return WriteDocument(path_, *doc);
}

}  // namespace kelpo::secretstore

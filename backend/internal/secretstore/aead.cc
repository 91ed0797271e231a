/*
 * Encrypts and authenticates short texts through OpenSSL's EVP interface, and reverses it. Both
 * directions start in Init, which checks the key and nonce lengths and loads them, then feed the
 * associated data, then the text, and finish by producing or checking the tag; GCM requires that
 * order. Each call uses its own cipher context, so nothing is shared between calls. Failures go
 * through Fail, which adds the message of the step. The caller supplies the nonce and must not
 * repeat it under the same key.
 */
#include "backend/internal/secretstore/aead.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "backend/internal/core/openssl_handles.h"

namespace kelpo::secretstore {
namespace {

using CipherCtx = core::EvpCipherCtxPtr;

core::Status OpenSSLError(const char* what) { return core::Status::Error(core::OpenSSLErrorText(what)); }

enum class Step { kCipher, kMode, kAuth };

// kAuth leaves the switch for the decryption message at the end and ignores `encrypt`, since only
// Open reports that step.
core::Status Fail(bool encrypt, Step step, const core::Status& cause) {
  switch (step) {
    case Step::kCipher:
      return core::Status::Wrap(encrypt ? "初始化敏感信息加密器失败：" : "初始化敏感信息解密器失败：", cause);
    case Step::kMode:
      return core::Status::Wrap(encrypt ? "初始化敏感信息加密模式失败：" : "初始化敏感信息解密模式失败：", cause);
    case Step::kAuth:
      break;
  }
  return core::Status::Wrap("解密敏感信息失败：", cause);
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Builds the context up to the point where the nonce is set; `encrypt` picks the direction.
core::Result<CipherCtx> Init(std::string_view key, std::string_view nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(encrypt, Step::kCipher, OpenSSLError("EVP_CIPHER_CTX_new"));
  // EVP_CipherInit_ex takes no key length and would read 32 bytes from whatever it is given, so a
  // shorter key has to be stopped before its pointer is passed on.
  if (key.size() != kKeySize) {
    return Fail(encrypt, Step::kCipher,
                core::Status::Error("crypto/aes: invalid key size " + std::to_string(key.size())));
  }
  // Selects the cipher and direction without key or nonce, because the nonce length can be set
  // only once the cipher is known and must be set before the nonce is loaded.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
    return Fail(encrypt, Step::kCipher, OpenSSLError("EVP_CipherInit_ex"));
  }
  if (nonce.size() != kNonceSize) {
    // A stored nonce of another length must be refused here rather than silently used.
    return Fail(encrypt, Step::kMode,
                core::Status::Error("cipher: incorrect nonce length given to GCM: " + std::to_string(nonce.size())));
  }
  // The -1 keeps the direction chosen by the first init call.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce), -1) != 1) {
    return Fail(encrypt, Step::kMode, OpenSSLError("GCM init"));
  }
  return ctx;
}

bool AddAAD(EVP_CIPHER_CTX* ctx, std::string_view aad) {
  int len = 0;
  // A null output pointer is how EVP is told that the input is associated data: it is
  // authenticated but yields no output.
  return aad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, U(aad), static_cast<int>(aad.size())) == 1;
}

}  // namespace

core::Result<std::string> Seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad) {
  auto ctx = Init(key, nonce, true);
  if (!ctx.ok()) return ctx.status();
  // GCM adds no padding, so the ciphertext is as long as the plaintext: 20 bytes in give 36 out,
  // the last 16 being the tag.
  std::string out(plaintext.size() + kTagSize, '\0');
  int len = 0;
  int total = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (!AddAAD(ctx->get(), aad) ||
      EVP_CipherUpdate(ctx->get(), dst, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return Fail(true, Step::kMode, OpenSSLError("GCM seal"));
  }
  total = len;
  // Finishing computes the tag, so it must come before the tag is fetched.
  if (EVP_CipherFinal_ex(ctx->get(), dst + total, &len) != 1) return Fail(true, Step::kMode, OpenSSLError("GCM seal"));
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), dst + total) != 1) {
    return Fail(true, Step::kMode, OpenSSLError("GCM tag"));
  }
  out.resize(static_cast<size_t>(total) + kTagSize);
  return out;
}

core::Result<std::string> Open(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad) {
  auto ctx = Init(key, nonce, false);
  if (!ctx.ok()) return ctx.status();
  const core::Status auth_failed = core::Status::Error("cipher: message authentication failed");
  // Also keeps the subtraction below from wrapping around. Exactly 16 bytes is valid and means an
  // empty plaintext.
  if (sealed.size() < kTagSize) return Fail(false, Step::kAuth, auth_failed);
  const std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  // Copied because the control call takes a non-const pointer.
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size(), '\0');
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (!AddAAD(ctx->get(), aad) ||
      EVP_CipherUpdate(ctx->get(), dst, &len, U(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    // The OpenSSL error is not reported here, so it is removed from the thread's queue, where a
    // later failure could pick it up.
    ERR_clear_error();
    return Fail(false, Step::kAuth, auth_failed);
  }
  int fin = 0;
  // The tag is compared here. Until this succeeds the bytes in `out` are unauthenticated and must
  // not leave the function.
  if (EVP_CipherFinal_ex(ctx->get(), dst + len, &fin) != 1) {
    ERR_clear_error();
    return Fail(false, Step::kAuth, auth_failed);
  }
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

}  // namespace kelpo::secretstore

/*
 * Builds a server context from a certificate chain and key on disk and hands out the latest pair
 * that loaded. Open must succeed once before there is a source; after that Current compares file
 * stamps under the mutex and swaps the context when a new pair loads. Connections already holding
 * the old context keep it alive through their shared pointer.
 */
#include "desktop/tls_context.h"

namespace kelpo::desktop {
namespace {

namespace ssl = boost::asio::ssl;

core::Result<std::shared_ptr<ssl::context>> Load(const std::string& cert_file, const std::string& key_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                   ec);
  if (!ec) ctx->use_certificate_chain_file(cert_file, ec);
  if (!ec) ctx->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return core::Status::Error("加载 TLS 证书或私钥失败：" + ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) return core::Status::Error("TLS 证书与私钥不匹配");
  return ctx;
}

// Device and inode reveal a file swapped by rename; size and modification time reveal one
// rewritten in place.
bool Same(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

core::Result<std::unique_ptr<TLSContextSource>> TLSContextSource::Open(std::string cert_file, std::string key_file) {
  std::unique_ptr<TLSContextSource> source(new TLSContextSource(std::move(cert_file), std::move(key_file)));
  Stamp now;
  // Stamped before loading, so files replaced during the load still differ from the stamp and are
  // loaded again by Current.
  source->Changed(&now);
  auto ctx = Load(source->cert_file_, source->key_file_);
  if (!ctx.ok()) return ctx.status();
  source->current_ = std::move(*ctx);
  source->loaded_ = now;
  return source;
}

bool TLSContextSource::Changed(Stamp* now) const {
  // A missing file counts as unchanged, which keeps the current context in use.
  if (::stat(cert_file_.c_str(), &now->cert) != 0 || ::stat(key_file_.c_str(), &now->key) != 0) return false;
  return !Same(now->cert, loaded_.cert) || !Same(now->key, loaded_.key);
}

std::shared_ptr<boost::asio::ssl::context> TLSContextSource::Current() {
  std::lock_guard lock(mu_);
  Stamp now;
  if (Changed(&now)) {
    if (auto ctx = Load(cert_file_, key_file_); ctx.ok()) {
      current_ = std::move(*ctx);
      loaded_ = now;
    }
  }
  return current_;
}

}  // namespace kelpo::desktop

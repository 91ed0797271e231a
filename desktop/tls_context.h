// The listener's TLS server context, loaded again when the certificate or
// key file changes (a renewal replaces them) so new connections present the
// new certificate without a restart.
#pragma once

#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include <boost/asio/ssl/context.hpp>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>

#include "backend/internal/core/status.h"

namespace kelpo::desktop {

class TLSContextSource {
 public:
  // Loads both files once; an error when they do not form a usable pair.
  static core::Result<std::unique_ptr<TLSContextSource>> Open(std::string cert_file, std::string key_file);

  // The context for a new connection: reloaded first when either file
  // changed since the last load. A change that does not load (a file half
  // replaced) keeps the previous context and is tried again next time.
  std::shared_ptr<boost::asio::ssl::context> Current();

 private:
  struct Stamp {
    struct stat cert{};
    struct stat key{};
  };
  TLSContextSource(std::string cert_file, std::string key_file)
      : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)) {}
  bool Changed(Stamp* now) const;

  const std::string cert_file_;
  const std::string key_file_;
  std::mutex mu_;
  Stamp loaded_;
  std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace kelpo::desktop

/*
 * Splits PEM text into typed DER blocks and derives certificates, private keys and readable
 * certificate facts from them. The parsers walk PemBlocks, choose blocks by type and pass the DER
 * to OpenSSL; CheckKeyPair combines the leaf and key parsers. Functions taking an X509 pointer
 * borrow it and do not free it. OpenSSL keeps its error queue per thread, so several functions
 * clear it after calls that may fail as a matter of course; leftovers would otherwise surface in
 * an unrelated error.
 */
#include "backend/internal/certificate/pem.h"

#include "backend/internal/core/hostport.h"


#include <cstdio>
#include <ctime>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace kelpo::certificate {
namespace {


core::TimePoint FromASN1(const ASN1_TIME* t) {
  std::tm tm{};
  // An absent or unreadable time becomes the zero time point, which as an expiry reads as long
  // past.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return core::TimePoint{};
  // Nanosecond time points end in 2262; later dates (e.g. 9999) are clamped.
  if (tm.tm_year + 1900 >= 2262) return core::TimePoint::max();
  // timegm takes the fields as UTC, so the local time zone has no influence.
  return core::TimePoint(std::chrono::seconds(timegm(&tm)));
}

bool IsKeyType(const std::string& type) {
  // The suffix is 12 characters long; requiring more means some text has to precede it, as in "RSA
  // PRIVATE KEY".
  return type == "PRIVATE KEY" || (type.size() > 12 && type.ends_with(" PRIVATE KEY"));
}

}  // namespace

std::vector<PemBlock> PemBlocks(std::string_view bytes) {
  std::vector<PemBlock> out;
  core::BioPtr bio = core::MemoryBio(bytes);
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Text between blocks is skipped. A malformed block ends the walk just as the end of input
    // does, and the blocks before it are still returned.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // PEM_read_bio allocates these buffers; the owners release them on each pass, even if
    // push_back throws.
    core::OpensslString n(name), h(header);
    core::OpensslBytes d(data);
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
  }
  // Running out of blocks leaves a "no start line" error in the queue.
  ERR_clear_error();
  return out;
}

int CertificateChainLength(std::string_view bytes) {
  int n = 0;
  for (const auto& block : PemBlocks(bytes)) n += block.type == "CERTIFICATE" ? 1 : 0;
  return n;
}

namespace {
core::Result<std::shared_ptr<X509>> ParseDER(const std::string& der) {
  // d2i_X509 advances the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return core::Status::Error(core::OpenSSLErrorText("x509: malformed certificate"));
  return core::ShareX509(cert);
}
}  // namespace

core::Result<std::shared_ptr<X509>> ParseLeafCertificate(std::string_view bytes) {
  for (const auto& block : PemBlocks(bytes)) {
    // The first certificate decides: if its DER is malformed, the error is returned and later
    // blocks are not tried.
    if (block.type == "CERTIFICATE") return ParseDER(block.der);
  }
  return core::Status::Error("未找到 PEM 证书");
}

core::Result<std::vector<std::shared_ptr<X509>>> ParseCertificates(std::string_view bytes) {
  std::vector<std::shared_ptr<X509>> out;
  for (const auto& block : PemBlocks(bytes)) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = ParseDER(block.der);
    // One malformed certificate fails the whole chain, so callers do not get a chain with gaps.
    if (!cert.ok()) return core::Status::Wrap("解析证书链失败：", cert.status());
    out.push_back(*cert);
  }
  if (out.empty()) return core::Status::Error("未找到 PEM 证书链");
  return out;
}

core::Result<core::EvpKeyPtr> ParsePrivateKey(std::string_view bytes) {
  for (const auto& block : PemBlocks(bytes)) {
    if (!IsKeyType(block.type)) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    // The key format is detected from the DER itself, so the block type serves only to find the
    // key.
    core::EvpKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block.der.size())));
    ERR_clear_error();
    if (!key) return core::Status::Error("tls: failed to parse private key");
    const int id = EVP_PKEY_get_base_id(key.get());
    // Other algorithms, such as DSA, parse successfully but are refused here.
    if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519) {
      return core::Status::Error("tls: unknown private key type");
    }
    return key;
  }
  return core::Status::Error("tls: failed to find any PEM data in key input");
}

core::Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto leaf = ParseLeafCertificate(cert_pem);
  if (!leaf.ok()) return core::Status::Error("tls: failed to find any PEM data in certificate input");
  auto key = ParsePrivateKey(key_pem);
  if (!key.ok()) return key.status();
  // Borrowed from the leaf: it must not be freed and is valid only while `leaf` lives.
  EVP_PKEY* pub = X509_get0_pubkey(leaf->get());
  if (pub == nullptr) return core::Status::Error("tls: failed to parse certificate public key");
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_get_base_id(key->get())) {
    return core::Status::Error("tls: private key type does not match public key type");
  }
  // Gives 1 for equal, 0 for different and a negative value when the keys cannot be compared, so
  // anything but 1 is a mismatch.
  const int eq = EVP_PKEY_eq(pub, key->get());
  ERR_clear_error();
  if (eq != 1) return core::Status::Error("tls: private key does not match public key");
  return core::Status();
}

std::vector<std::string> DNSNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // A certificate without the extension, or with one that cannot be decoded, gives an empty list
  // and not an error.
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = name->d.dNSName;
    // Copied by length, because an ASN.1 string may hold embedded zero bytes.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string SerialHex(X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (serial == nullptr) return "<nil>";
  core::BignumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return "<nil>";
  // BN_bn2hex gives uppercase in whole bytes, so "0A1F" still has to become "a1f". The sign is set
  // aside first, since the zeros follow it: "-0A" becomes "-a".
  core::OpensslString hex(BN_bn2hex(bn.get()));
  std::string text = hex ? hex.get() : "0";
  std::string sign;
  if (!text.empty() && text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const size_t first = text.find_first_not_of('0');
  // A serial made up of zeros keeps one digit.
  text = first == std::string::npos ? "0" : text.substr(first);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return sign + text;
}

std::string FingerprintSHA256(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(cert, EVP_sha256(), md, &len);
  std::string out;
  // Two hex digits plus the terminating zero.
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", md[i]);
    out += buf;
  }
  return out;
}

core::TimePoint NotBefore(X509* cert) { return FromASN1(X509_get0_notBefore(cert)); }
core::TimePoint NotAfter(X509* cert) { return FromASN1(X509_get0_notAfter(cert)); }

// The flag comes from the basic constraints extension, so an old root certificate without that
// extension gives false.
bool IsCA(X509* cert) { return (X509_get_extension_flags(cert) & EXFLAG_CA) != 0; }

std::string ToPEM(X509* cert) {
  core::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO and have to be copied before it is freed on return.
  return std::string(data, static_cast<size_t>(len));
}

core::Status VerifyHostname(X509* cert, const std::string& host) {
  int rc;
  if (core::IsIPLiteral(host)) {
    rc = X509_check_ip_asc(cert, host.c_str(), 0);
  } else {
    // Without the first flag OpenSSL would fall back to the common name when there is no DNS name;
    // the second refuses patterns such as "w*.example.com".
    rc = X509_check_host(cert, host.data(), host.size(),
                         X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  }
  ERR_clear_error();
  // Zero means no match and negative values mean an internal error; both end in the mismatch
  // message.
  if (rc == 1) return core::Status();
  const std::vector<std::string> names = DNSNames(cert);
  if (names.empty()) {
    return core::Status::Error("x509: certificate is not valid for any names, but wanted to match " + host);
  }
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  return core::Status::Error("x509: certificate is valid for " + list + ", not " + host);
}

}  // namespace kelpo::certificate

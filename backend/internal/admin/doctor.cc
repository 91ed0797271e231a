/*
 * Inspects an installation and turns each finding into a Check with a verdict and a text, which
 * PrintDoctorReport prints and condenses into an exit code. RunDoctor loads the configuration
 * first and stops there if that fails, because the later checks take their paths and settings from
 * it. It then opens the database and the secret store once and hands them to the checks that need
 * them. When the database is unusable, the certificate check is still listed, as a failure.
 */
#include "backend/internal/admin/doctor.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backend/internal/certificate/file_store.h"
#include "backend/internal/certificate/pem.h"
#include "backend/internal/core/atomic_file.h"
#include "backend/internal/core/instance_lock.h"
#include "backend/internal/config/config.h"
#include "backend/internal/core/paths.h"
#include "backend/internal/core/text.h"
#include "backend/internal/core/unique_fd.h"
#include "backend/internal/database/database.h"
#include "backend/internal/database/migrate.h"
#include "backend/internal/database/sqlite_conn.h"
#include "backend/internal/repository/domain_repository.h"
#include "backend/internal/secretstore/store.h"

namespace kelpo::admin {
namespace {

const core::Context kCtx = core::Context::Background();

// Four octal digits and the terminator fit in the buffer: a mode of 0100644 is masked to 0644 and
// printed as such, without the file-type bits.
std::string ModeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Owner-only access: nothing for group or others.
Check Permission(const std::string& name, const std::string& path, bool directory, bool required) {
  const char* wanted = directory ? "0700" : "0600";
  struct stat st{};
  // lstat looks at the link itself, so a symbolic link is reported as the wrong kind even when its
  // target would pass.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && !required) return {name, Verdict::kWarn, "不存在：" + path};
    return {name, Verdict::kFail, "无法读取：" + path + "：" + std::strerror(errno)};
  }
  if (directory != S_ISDIR(st.st_mode) || (!directory && !S_ISREG(st.st_mode))) {
    return {name, Verdict::kFail, std::string(directory ? "不是目录：" : "不是普通文件：") + path};
  }
  // Tests the group and other bits alone: 0640 & 077 is 040 and fails, while a stricter 0400
  // passes although `wanted` names 0600.
  if ((st.st_mode & 077) != 0) {
    return {name, Verdict::kFail, "权限过宽（" + ModeText(st.st_mode) + "，应为 " + wanted + "）：" + path};
  }
  return {name, Verdict::kOK, ModeText(st.st_mode) + " " + path};
}

// A pool over the configured database that cannot change it: SQLite opened
// read-only (a missing file is not created), MySQL as configured.
core::Result<std::shared_ptr<database::Pool>> OpenReadOnly(const config::DatabaseConfig& cfg) {
  if (cfg.driver == database::kDriverSQLite) {
    // An in-memory database lives inside the process that opened it, so opening one here would
    // give a new empty one.
    if (cfg.dsn.empty() || database::IsMemoryDSN(cfg.dsn)) return core::Status::Error("内存数据库无法从外部检查");
    auto pool = std::make_shared<database::Pool>(
        cfg.driver, [dsn = cfg.dsn] { return database::OpenSQLiteConnReadOnly(dsn); },
        database::PoolLimits{1, 1, core::Duration::zero()});
    // Ping needs a working connection, so a missing or unreadable file fails here and not in a
    // later check.
    KELPO_RETURN_IF_ERROR(pool->Ping(kCtx));
    return pool;
  }
  auto db = database::Open(kCtx, cfg);
  if (!db.ok()) return db.status();
  return db->DB();
}

Check SchemaCheck(database::Pool* db) {
  auto versions = database::AppliedVersions(kCtx, db);
  if (!versions.ok()) return {"数据库", Verdict::kFail, "读取迁移记录失败：" + versions.status().message()};
  // Takes the last listed version as the current one, and 0 when no migration is recorded. A
  // version above kLatestSchemaVersion passes the test below.
  const int current = versions->empty() ? 0 : versions->back();
  if (current < database::kLatestSchemaVersion) {
    return {"数据库", Verdict::kFail,
            "尚未迁移到最新版本（当前 " + std::to_string(current) + "，最新 " +
                std::to_string(database::kLatestSchemaVersion) + "）"};
  }
  return {"数据库", Verdict::kOK, "可连接，已迁移到版本 " + std::to_string(current)};
}

Check SecretStoreCheck(secretstore::Store* store) {
  auto items = store->List(kCtx, "");
  if (!items.ok()) return {"敏感信息存储", Verdict::kFail, items.status().message()};
  // Listing gives references; each secret is fetched as well, since a value that does not decrypt
  // with the master key shows up at Get. The first failure ends the check.
  for (const secretstore::Metadata& m : *items) {
    if (auto v = store->Get(kCtx, m.reference); !v.ok()) {
      return {"敏感信息存储", Verdict::kFail, m.reference + " 无法解密：" + v.status().message()};
    }
  }
  return {"敏感信息存储", Verdict::kOK, "主密钥可读，" + std::to_string(items->size()) + " 条敏感信息均可解密"};
}

Check DNSCheck(const config::Config& cfg, secretstore::Store* store) {
  const std::string name = "DNS 凭据";
  if (core::IsBlank(cfg.dns.provider)) {
    // A missing provider is a failure once setup is marked ready and a warning before that.
    return {name, cfg.setup_ready ? Verdict::kFail : Verdict::kWarn, "未配置 DNS 服务商"};
  }
  if (core::IsBlank(cfg.dns.credential_ref)) return {name, Verdict::kFail, cfg.dns.provider + " 未配置凭据引用"};
  if (store == nullptr) return {name, Verdict::kFail, "敏感信息存储不可用，无法读取凭据"};
  auto values = store->Get(kCtx, cfg.dns.credential_ref);
  if (!values.ok()) {
    const bool missing = values.status().Has(core::ErrorKind::kNotFound);
    return {name, Verdict::kFail,
            missing ? cfg.dns.provider + " 的凭据不存在：" + cfg.dns.credential_ref : values.status().message()};
  }
  // One non-blank value is enough; the check does not know which fields a provider needs.
  bool any = false;
  for (const auto& [key, value] : *values) any = any || !core::IsBlank(value);
  if (!any) return {name, Verdict::kFail, cfg.dns.provider + " 的凭据为空"};
  return {name, Verdict::kOK, cfg.dns.provider + " 的凭据已配置"};
}

std::vector<Check> CertificateChecks(const config::Config& cfg, const std::shared_ptr<database::Pool>& db,
                                     const DoctorOptions& options) {
  repository::SQLDomainRepository domains(db);
  auto list = domains.List(kCtx);
  if (!list.ok()) return {{"证书", Verdict::kFail, "读取域名列表失败：" + list.status().message()}};
  if (list->empty()) return {{"证书", Verdict::kOK, "尚未添加域名"}};
  const certificate::FileStore files{cfg.paths.certificate, cfg.paths.backup, options.env};
  const core::TimePoint now = options.env->Now();
  std::vector<Check> out;
  for (const domain::Domain& d : *list) {
    const std::string name = "证书 " + d.name;
    auto dir = files.CurrentDirectory(d.name, d.certificate_type);
    if (!dir.ok()) {
      // A domain that never had a certificate has nothing to read yet.
      if (!d.expires_at) {
        out.push_back({name, Verdict::kWarn, "尚未签发证书"});
      } else {
        out.push_back({name, Verdict::kFail, "证书无法读取：" + dir.status().message()});
      }
      continue;
    }
    auto pem = core::ReadFile(core::JoinPath({*dir, certificate::kCertFile}));
    // Carries a read error over into the same Result type, so the branch below handles unreadable
    // and unparsable files alike.
    auto leaf = pem.ok() ? certificate::ParseLeafCertificate(*pem) : core::Result<std::shared_ptr<X509>>(pem.status());
    if (!leaf.ok()) {
      out.push_back({name, Verdict::kFail, "证书无法读取：" + leaf.status().message()});
      continue;
    }
    const core::TimePoint not_after = certificate::NotAfter(leaf->get());
    // Both steps drop fractions: 47 h 59 min counts as 47 hours and then as 1 day. The last day
    // before expiry gives 0, and so does the first day after it, so expiry is tested on the time
    // points instead.
    const auto left = std::chrono::duration_cast<std::chrono::hours>(not_after - now).count() / 24;
    if (not_after <= now) {
      out.push_back({name, Verdict::kFail, "证书已过期"});
    } else if (left < options.expiry_warning_days) {
      // The comparison is strict: with a limit of 30, 29 days left warns and 30 does not.
      out.push_back({name, Verdict::kWarn, "证书将在 " + std::to_string(left) + " 天内过期"});
    } else {
      out.push_back({name, Verdict::kOK, "证书还有 " + std::to_string(left) + " 天过期"});
    }
  }
  return out;
}

// Binds the listener's address once and closes it again at once.
Check ListenCheck(const config::ServerConfig& server) {
  const std::string address = server.host + ":" + std::to_string(server.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(server.port);
  if (const int rc = ::getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return {"监听地址", Verdict::kFail, address + " 无法解析：" + ::gai_strerror(rc)};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  // Tries the first address of the list; others that the host resolves to are not bound.
  core::UniqueFd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  if (fd.get() < 0) return {"监听地址", Verdict::kFail, address + " 无法创建套接字：" + std::strerror(errno)};
  // SO_REUSEADDR lets the bind succeed while old connections on the port linger in TIME_WAIT; a
  // socket that is listening there still makes it fail.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    return {"监听地址", Verdict::kFail, address + " 不可用：" + std::strerror(errno)};
  }
  return {"监听地址", Verdict::kOK, address + " 可用"};
}

}  // namespace

const char* VerdictText(Verdict v) {
  switch (v) {
    case Verdict::kOK:
      return "正常";
    case Verdict::kWarn:
      return "警告";
    case Verdict::kFail:
      break;
  }
  return "失败";
}

std::vector<Check> RunDoctor(const DoctorOptions& options) {
  std::vector<Check> out;
  auto loaded = config::LoadWithEnv(options.config_path, options.lookup);
  if (!loaded.ok()) {
    out.push_back({"配置文件", Verdict::kFail, loaded.status().message() + "（其余检查无法进行）"});
    return out;
  }
  const config::Config& cfg = *loaded;
  out.push_back({"配置文件", Verdict::kOK, options.config_path + " 有效"});
  out.push_back(Permission("配置文件权限", options.config_path, false, true));
  out.push_back(Permission("基础目录权限", cfg.paths.install, true, true));
  out.push_back(Permission("配置目录权限", cfg.paths.config, true, true));
  // The last argument is false here and for the secrets file: both may be absent before first use,
  // so absence is a warning.
  out.push_back(Permission("证书目录权限", cfg.paths.certificate, true, false));
  const std::string key_path = core::JoinPath({cfg.paths.config, secretstore::kMasterKeyFile});
  const std::string secrets_path = core::JoinPath({cfg.paths.config, secretstore::kSecretsFile});
  out.push_back(Permission("主密钥权限", key_path, false, true));
  out.push_back(Permission("敏感信息文件权限", secrets_path, false, false));

  auto db = OpenReadOnly(cfg.database);
  const Check schema =
      db.ok() ? SchemaCheck(db->get()) : Check{"数据库", Verdict::kFail, "无法连接：" + db.status().message()};
  out.push_back(schema);

  auto store = secretstore::Store::OpenExisting(cfg.paths.config);
  if (!store.ok()) {
    out.push_back({"敏感信息存储", Verdict::kFail, store.status().message()});
  } else {
    out.push_back(SecretStoreCheck(store->get()));
  }
  out.push_back(DNSCheck(cfg, store.ok() ? store->get() : nullptr));
  // An OK schema implies that db holds a pool, which makes the *db below valid.
  if (schema.verdict == Verdict::kOK) {
    for (Check& c : CertificateChecks(cfg, *db, options)) out.push_back(std::move(c));
  } else {
    out.push_back({"证书", Verdict::kFail, "数据库不可用，无法检查域名证书"});
  }
  // Closed after the certificate checks, which query the same pool.
  if (db.ok()) (*db)->Close();
  // Binding is tried only if no instance holds the lock; a running service would make ListenCheck
  // fail on its own port.
  if (core::InstanceLock::Held(core::JoinPath({cfg.paths.config, core::kInstanceLockFile}))) {
    // The running service holds its own port; that is the healthy case.
    out.push_back({"监听地址", Verdict::kOK,
                   cfg.server.host + ":" + std::to_string(cfg.server.port) + " 由正在运行的 Kelpo 服务使用"});
  } else {
    out.push_back(ListenCheck(cfg.server));
  }
  return out;
}

// The comparisons add 0 or 1 to the counters. Warnings alone still give exit code 0; one failure
// gives 1.
int PrintDoctorReport(const std::vector<Check>& checks, std::ostream& out) {
  int failed = 0, warned = 0;
  for (const Check& c : checks) {
    out << "[" << VerdictText(c.verdict) << "] " << c.name << "：" << c.detail << "\n";
    failed += c.verdict == Verdict::kFail;
    warned += c.verdict == Verdict::kWarn;
  }
  if (failed > 0) {
    out << "检查完成：" << failed << " 项失败，" << warned << " 项警告\n";
  } else {
    out << "检查完成：未发现失败项（" << warned << " 项警告）\n";
  }
  out.flush();
  return failed > 0 ? 1 : 0;
}

}  // namespace kelpo::admin

#include "backend/internal/deployment/ssh_factory.h"

#include <poll.h>

#include <algorithm>

#include "backend/internal/core/text.h"
#include "backend/internal/deployment/ssh_client.h"
#include "backend/internal/deployment/ssh_handles.h"
#include "backend/internal/core/tcp_dial.h"
#include "backend/internal/sshkey/key.h"

namespace kelpo::deployment {
namespace {

using core::Status;
using core::DialTCP;
using core::SteadyClock;
using core::WaitFd;

// How long one wait for the socket lasts before a non-blocking step is retried.
constexpr std::chrono::milliseconds kStepSlice(50);

Status SessionError(ssh_session session) {
  return Status::Error(ssh_get_error(session), core::ErrorKind::kUnavailable);
}

// Repeats a non-blocking libssh step while it answers `again`, waiting for
// the socket in short slices so the context and the deadline are honoured.
template <typename Step>
core::Result<int> Pump(const core::Context& ctx, ssh_session session, SteadyClock::time_point deadline, int again,
                       Step step) {
  for (;;) {
    const int rc = step();
    if (rc != again) return rc;
    const auto now = SteadyClock::now();
    if (now >= deadline) return Status::Error("等待服务器响应超时", core::ErrorKind::kDeadlineExceeded);
    const short events = POLLIN | ((ssh_get_poll_flags(session) & SSH_WRITE_PENDING) ? POLLOUT : 0);
    const Status waited = WaitFd(ctx, ssh_get_fd(session), events, std::min(deadline, now + kStepSlice));
    // A slice ending is no failure. The context's own error is asked for
    // again: it may have ended just after the slice did.
    if (!waited.ok()) KELPO_RETURN_IF_ERROR(ctx.Err());
  }
}

Status SetOptions(ssh_session session, const Server& server) {
  const bool process_config = false;
  const int port = static_cast<int>(server.port);
  // The user's and the system's files never take part: the stored record decides.
  const bool ok = ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &process_config) == SSH_OK &&
                  ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
                  ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
                  ssh_options_set(session, SSH_OPTIONS_HOST, server.address.c_str()) == SSH_OK &&
                  ssh_options_set(session, SSH_OPTIONS_PORT, &port) == SSH_OK &&
                  ssh_options_set(session, SSH_OPTIONS_USER, server.username.c_str()) == SSH_OK;
  return ok ? Status::OK() : SessionError(session);
}

// Key exchange, the host-key pin and public-key authentication on a
// connected socket, which the session owns from then on.
core::Result<SessionPtr> Handshake(const core::Context& ctx, core::UniqueFd fd, const Server& server, ssh_key key,
                                   SteadyClock::time_point deadline) {
  SessionPtr session(ssh_new());
  if (session == nullptr) return Status::Error("创建 SSH 会话失败");
  KELPO_RETURN_IF_ERROR(SetOptions(session.get(), server));
  const socket_t socket = fd.get();
  // While this can fail, fd still owns the socket and closes it; ownership moves only after the
  // session has taken the descriptor.
  if (ssh_options_set(session.get(), SSH_OPTIONS_FD, &socket) != SSH_OK) return SessionError(session.get());
  ssh_set_blocking(session.get(), 0);
  fd.release();  // ssh_connect hands the socket to the session, which closes it

  core::Result<int> rc = Pump(ctx, session.get(), deadline, SSH_AGAIN, [&] { return ssh_connect(session.get()); });
  if (!rc.ok()) return rc.status();
  if (*rc != SSH_OK) return SessionError(session.get());

  ssh_key offered_raw = nullptr;
  if (ssh_get_server_publickey(session.get(), &offered_raw) != SSH_OK) return SessionError(session.get());
  const sshkey::KeyPtr offered(offered_raw);
  const core::Result<std::string> fingerprint = sshkey::Fingerprint(offered.get());
  if (!fingerprint.ok()) return fingerprint.status();
  // Compared before authentication, so a host with a different key gets neither the user name nor
  // a signature. The text has to match exactly, in the form sshkey::Fingerprint gives.
  if (*fingerprint != server.host_key_fingerprint) {
    return Status::Error("SSH 主机指纹不匹配：服务器 " + server.name + " 返回 " + *fingerprint,
                         core::ErrorKind::kInvalidArgument);
  }

  // The null user name makes libssh use the one from SetOptions. Key exchange and authentication
  // share one deadline.
  rc = Pump(ctx, session.get(), deadline, SSH_AUTH_AGAIN,
            [&] { return ssh_userauth_publickey(session.get(), nullptr, key); });
  if (!rc.ok()) return rc.status();
  if (*rc == SSH_AUTH_SUCCESS) return session;
  if (*rc == SSH_AUTH_ERROR) return SessionError(session.get());
  // SSH_AUTH_PARTIAL ends here too: a server that wants a further method after the key counts as
  // refusing.
  return Status::Error("服务器拒绝了 SSH 公钥认证（用户 " + server.username + "）", core::ErrorKind::kInvalidArgument);
}

}  // namespace

// Zero or a negative value means the default, not an unlimited wait.
core::Duration SSHFactory::Timeout() const {
  return timeout_ > core::Duration::zero() ? timeout_ : core::Duration(kDefaultConnectTimeout);
}

core::Result<std::unique_ptr<Client>> SSHFactory::Connect(const core::Context& ctx, const Server& raw) {
  // From here on the normalised copy is used instead of raw, so what is validated is also what is
  // dialled.
  const Server server = raw.Normalize();
  KELPO_RETURN_IF_ERROR(server.Validate());
  if (secrets_ == nullptr) return Status::Error("SSH 敏感信息存储未初始化", core::ErrorKind::kUnavailable);
  const core::Result<secretstore::Values> entry = secrets_->Get(ctx, server.private_key_ref);
  if (!entry.ok()) return Status::Wrap("读取 SSH 私钥失败：", entry.status());
  auto field = [&](const char* name) {
    const auto it = entry->find(name);
    // A missing field reads as empty: for the key that is refused below, for the passphrase an
    // empty string is passed on.
    return it == entry->end() ? std::string() : it->second;
  };
  const std::string key_text = core::TrimSpace(field("private_key"));
  if (key_text.empty()) return Status::Error("SSH 私钥内容不能为空", core::ErrorKind::kInvalidArgument);
  const core::Result<sshkey::KeyPtr> key = sshkey::ImportPrivateKey(key_text, field("passphrase"));
  // The parser's cause is not shown: it could echo key material.
  if (!key.ok()) return Status::Error("解析 SSH 私钥失败：私钥格式或口令无效", core::ErrorKind::kInvalidArgument);

  const core::Duration timeout = Timeout();
  core::Result<core::UniqueFd> fd =
      DialTCP(ctx, server.address, static_cast<int>(server.port), SteadyClock::now() + timeout);
  if (!fd.ok()) return Status::Wrap("连接 SSH 服务器失败：", fd.status());
  // Handshake only borrows the key, which stays owned here until Connect returns, while the socket
  // is moved in.
  core::Result<SessionPtr> session =
      Handshake(ctx, std::move(*fd), server, key->get(), SteadyClock::now() + timeout);
  if (!session.ok()) return Status::Wrap("SSH 握手失败：", session.status());
  core::Result<std::unique_ptr<SSHClient>> client = SSHClient::Open(std::move(*session), timeout);
  if (!client.ok()) return Status::Wrap("创建 SFTP 客户端失败：", client.status());
  return std::unique_ptr<Client>(std::move(*client));
}

}  // namespace kelpo::deployment

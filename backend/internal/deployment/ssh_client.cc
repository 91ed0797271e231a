/*
 * Carries out file operations and remote commands on one blocking libssh session. An operation
 * starts with Ready, which refuses a cancelled context or a closed client, then arms the watchdog
 * through Watch and sends its blocking requests; SftpFailure or SessionFailure turns an error into
 * a status. A blocked request does not look at the context, so cancelling takes effect before an
 * operation or, in ReadOutput, between two slices of output. Open has to succeed first, and after
 * Close operations are refused.
 */
#include "backend/internal/deployment/ssh_client.h"

#include <fcntl.h>

#include <algorithm>

#include "backend/internal/core/timefmt.h"
#include "backend/internal/deployment/command_line.h"

namespace kelpo::deployment {
namespace {

using core::Status;

// Slice of one wait for command output, after which the context is looked at again.
constexpr int kOutputSliceMs = 50;
// Larger SFTP writes are refused by some servers.
constexpr size_t kWriteChunk = 32 * 1024;

const char* SftpCodeText(int code) {
  switch (code) {
    case SSH_FX_EOF: return "已到文件末尾";
    case SSH_FX_NO_SUCH_FILE: return "文件不存在";
    case SSH_FX_PERMISSION_DENIED: return "权限不足";
    case SSH_FX_BAD_MESSAGE: return "SFTP 报文无效";
    case SSH_FX_NO_CONNECTION:
    case SSH_FX_CONNECTION_LOST: return "SFTP 连接已断开";
    case SSH_FX_OP_UNSUPPORTED: return "服务器不支持该操作";
    case SSH_FX_INVALID_HANDLE: return "文件句柄无效";
    case SSH_FX_NO_SUCH_PATH: return "路径不存在";
    case SSH_FX_FILE_ALREADY_EXISTS: return "文件已存在";
    case SSH_FX_WRITE_PROTECT: return "文件系统只读";
    case SSH_FX_NO_MEDIA: return "存储介质不可用";
    default: return "操作失败";
  }
}

}  // namespace

// The descriptor comes from session_, as the parameter is empty after the move; this works because
// session_ is declared before watchdog_ and so is set first.
SSHClient::SSHClient(SessionPtr session, core::Duration io_timeout)
    : session_(std::move(session)),
      watchdog_(std::make_unique<IoWatchdog>(ssh_get_fd(session_.get()))),
      io_timeout_(io_timeout) {}

core::Result<std::unique_ptr<SSHClient>> SSHClient::Open(SessionPtr session, core::Duration io_timeout) {
  ssh_set_blocking(session.get(), 1);
  // libssh's own limit for blocking SSH-level waits (channel open, exit status).
  const long seconds = static_cast<long>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(io_timeout).count()));
  // Whole seconds, rounded up and at least 1: a timeout of 1500 ms gives 2, one of 200 ms gives 1.
  if (ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &seconds) != SSH_OK) {
    return Status::Error(std::string("设置 SSH 超时失败：") + ssh_get_error(session.get()));
  }
  std::unique_ptr<SSHClient> client(new SSHClient(std::move(session), io_timeout));
  const auto guard = client->Watch();
  client->sftp_.reset(sftp_new(client->session_.get()));
  if (client->sftp_ == nullptr) return client->SessionFailure("打开 SFTP 通道失败");
  if (sftp_init(client->sftp_.get()) != SSH_OK) return client->SftpFailure("初始化 SFTP 会话失败", "");
  return client;
}

// Has to come before Watch in an operation: Close resets watchdog_, which Watch dereferences
// without a check.
Status SSHClient::Ready(const core::Context& ctx) const {
  KELPO_RETURN_IF_ERROR(ctx.Err());
  if (session_ == nullptr) return Status::Error("SSH 连接已关闭", core::ErrorKind::kUnavailable);
  return Status::OK();
}

Status SSHClient::SessionFailure(const std::string& what) const {
  if (watchdog_ != nullptr && watchdog_->fired()) {
    return Status::Error(what + "：等待服务器响应超过 " + core::FormatDuration(io_timeout_) + "，连接已中断",
                         core::ErrorKind::kDeadlineExceeded);
  }
  return Status::Error(what + "：" + ssh_get_error(session_.get()), core::ErrorKind::kUnavailable);
}

// Call it right after the failed request, before another SFTP call replaces the status code.
// SSH_FX_OK names no cause, so the session's error is used then. MakeDirs, Exists and Remove take
// kFileNotExist as an answer rather than a failure.
Status SSHClient::SftpFailure(const std::string& what, const std::string& path) const {
  const int code = sftp_get_error(sftp_.get());
  const std::string subject = path.empty() ? what : what + " " + path;
  // The SFTP status code is left over from an earlier request when the
  // transport itself failed, so that is looked at first.
  if ((watchdog_ != nullptr && watchdog_->fired()) || !ssh_is_connected(session_.get()) || code == SSH_FX_OK) {
    return SessionFailure(subject);
  }
  return Status::Error(subject + "：" + SftpCodeText(code),
                       code == SSH_FX_NO_SUCH_FILE ? core::ErrorKind::kFileNotExist : core::ErrorKind::kGeneric);
}

Status SSHClient::MkdirAll(const core::Context& ctx, const std::string& path) {
  KELPO_RETURN_IF_ERROR(Ready(ctx));
  const auto guard = Watch();
  return MakeDirs(path);
}

// Climbs until a directory exists, then creates on the way back: with only /srv present,
// /srv/ssl/web recurses to /srv/ssl and /srv, then makes /srv/ssl and /srv/ssl/web. sftp_stat
// follows links, so a link to a directory counts as one. MkdirAll's guard spans the whole
// recursion.
Status SSHClient::MakeDirs(const std::string& path) {
  if (const SftpAttributesPtr attrs(sftp_stat(sftp_.get(), path.c_str())); attrs != nullptr) {
    if (attrs->type == SSH_FILEXFER_TYPE_DIRECTORY) return Status::OK();
    return Status::Error("创建目录 " + path + "：已存在同名文件");
  }
  if (Status s = SftpFailure("查看", path); !s.Has(core::ErrorKind::kFileNotExist)) return s;
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) KELPO_RETURN_IF_ERROR(MakeDirs(path.substr(0, slash)));
  if (sftp_mkdir(sftp_.get(), path.c_str(), 0755) == SSH_OK) return Status::OK();
  // Kept before the second look, which would overwrite the SFTP status code.
  const Status failure = SftpFailure("创建目录", path);
  // Someone else may have created it in the meantime.
  if (const SftpAttributesPtr attrs(sftp_stat(sftp_.get(), path.c_str()));
      attrs != nullptr && attrs->type == SSH_FILEXFER_TYPE_DIRECTORY) {
    return Status::OK();
  }
  return failure;
}

// False means the server reported no such file. Any other failure is passed on, since a wrong
// false would let a deployment skip the backup.
core::Result<bool> SSHClient::Exists(const core::Context& ctx, const std::string& path) {
  KELPO_RETURN_IF_ERROR(Ready(ctx));
  const auto guard = Watch();
  // lstat: a symbolic link at the target is itself what gets moved aside.
  if (const SftpAttributesPtr attrs(sftp_lstat(sftp_.get(), path.c_str())); attrs != nullptr) return true;
  const Status failure = SftpFailure("查看", path);
  if (failure.Has(core::ErrorKind::kFileNotExist)) return false;
  return failure;
}

Status SSHClient::Upload(const core::Context& ctx, const std::string& path, std::string_view data, uint32_t mode) {
  KELPO_RETURN_IF_ERROR(Ready(ctx));
  const auto guard = Watch();
  // Created with the final mode, so a key is never readable by others, not even briefly.
  SftpFilePtr file(sftp_open(sftp_.get(), path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
  if (file == nullptr) return SftpFailure("打开", path);
  // Advances by what was written, not by what was offered: 70000 bytes go out as 32768, 32768 and
  // 4464 if each write is taken whole. Empty data leaves an empty file.
  for (size_t offset = 0; offset < data.size();) {
    const size_t n = std::min(kWriteChunk, data.size() - offset);
    const ssize_t written = sftp_write(file.get(), data.data() + offset, n);
    // Zero counts as a failure too, or the loop could repeat the same write forever.
    if (written <= 0) return SftpFailure("写入", path);
    offset += static_cast<size_t>(written);
  }
  // The server's umask can narrow the mode given at creation, and a file that already existed
  // keeps its old one.
  if (sftp_chmod(sftp_.get(), path.c_str(), mode) != SSH_OK) return SftpFailure("设置权限", path);
  // sftp_close frees the handle even when it fails, so the pointer gives it up first to avoid a
  // second close.
  if (sftp_close(file.release()) != SSH_OK) return SftpFailure("关闭", path);
  return Status::OK();
}

Status SSHClient::Rename(const core::Context& ctx, const std::string& from, const std::string& to) {
  KELPO_RETURN_IF_ERROR(Ready(ctx));
  const auto guard = Watch();
  if (sftp_rename(sftp_.get(), from.c_str(), to.c_str()) == SSH_OK) return Status::OK();
  return SftpFailure("重命名", from + " -> " + to);
}

// A missing file is success, so a rollback can remove a temporary file without knowing whether the
// upload got as far as creating it.
Status SSHClient::Remove(const core::Context& ctx, const std::string& path) {
  KELPO_RETURN_IF_ERROR(Ready(ctx));
  const auto guard = Watch();
  if (sftp_unlink(sftp_.get(), path.c_str()) == SSH_OK) return Status::OK();
  const Status failure = SftpFailure("删除", path);
  if (failure.Has(core::ErrorKind::kFileNotExist)) return Status::OK();
  return failure;
}

Status SSHClient::Run(const core::Context& ctx, const std::vector<std::string>& argv, CommandResult* result) {
  // Set first, so that an error return leaves -1; a command that ran and failed gives OK with its
  // own exit code.
  result->output.clear();
  result->exit_code = -1;
  KELPO_RETURN_IF_ERROR(Ready(ctx));
  const core::Result<std::string> line = RemoteCommandLine(argv);
  if (!line.ok()) return line.status();
  ChannelPtr channel;
  {
    // The guard ends with this block, because a command may run longer than the timeout for one
    // reply; ReadOutput waits without it.
    const auto guard = Watch();
    channel.reset(ssh_channel_new(session_.get()));
    if (channel == nullptr || ssh_channel_open_session(channel.get()) != SSH_OK) {
      return SessionFailure("打开远程命令通道失败");
    }
    if (ssh_channel_request_exec(channel.get(), line->c_str()) != SSH_OK) return SessionFailure("执行远程命令失败");
    // The command gets no input.
    if (ssh_channel_send_eof(channel.get()) != SSH_OK) return SessionFailure("执行远程命令失败");
  }
  KELPO_RETURN_IF_ERROR(ReadOutput(ctx, channel.get(), &result->output));
  const auto guard = Watch();
  const int status = ssh_channel_get_exit_status(channel.get());
  if (status >= 0) {
    result->exit_code = status;
    return Status::OK();
  }
  // A missing exit code is explained in this order: the caller cancelled, the connection broke, or
  // the command ended without reporting one.
  KELPO_RETURN_IF_ERROR(ctx.Err());
  if (watchdog_->fired() || !ssh_is_connected(session_.get())) return SessionFailure("等待远程命令结束失败");
  return Status::Error("远程命令未返回退出码（可能被信号终止）");
}

Status SSHClient::ReadOutput(const core::Context& ctx, ssh_channel channel, std::string* output) {
  char buffer[4096];
  for (;;) {
    if (Status s = ctx.Err(); !s.ok()) {
      // Best effort: servers that ignore the signal still end the command
      // once the channel closes (when the channel handle is released).
      ssh_channel_request_send_signal(channel, "TERM");
      return s;
    }
    // Standard output waits one slice; standard error is drained without waiting.
    int out = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, kOutputSliceMs);
    if (out == SSH_EOF) out = 0;
    if (out < 0) return SessionFailure("读取远程命令输出失败");
    output->append(buffer, static_cast<size_t>(out));
    int err = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 1);
    if (err == SSH_EOF) err = 0;
    if (err < 0) return SessionFailure("读取远程命令输出失败");
    output->append(buffer, static_cast<size_t>(err));
    // Leaving needs a pass without data, so output that arrived together with the end mark is
    // still collected. A silent command is waited for until its channel ends or the context is
    // cancelled.
    if (out == 0 && err == 0 && (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel))) return Status::OK();
  }
}

Status SSHClient::Close() {
  // Goes first, since it works on the session's descriptor, whose number could belong to something
  // else once the session has closed it.
  watchdog_.reset();
  sftp_.reset();
  session_.reset();  // disconnects
  return Status::OK();
}

}  // namespace kelpo::deployment

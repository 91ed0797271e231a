/*
 * Gets the backup passphrase from the environment, or from the controlling terminal when the
 * variable is unset or empty. ReadPassphrase picks the source, Prompt puts one question and reads
 * one line, and EchoOff keeps the terminal quiet for as long as that Prompt runs. Input from
 * either source is held to kMaxPassphrase bytes.
 */
#include "desktop/passphrase.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "backend/internal/core/digest.h"
#include "backend/internal/core/unique_fd.h"

namespace kelpo::desktop {
namespace {

constexpr size_t kMaxPassphrase = 1024;

// Restores the terminal's echo however the read ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // With ECHONL the Enter key still moves the cursor to a new line although the typed
      // characters stay hidden.
      quiet.c_lflag |= ECHONL;
      // TCSAFLUSH drops input typed before the prompt, so it cannot become part of the passphrase.
      // If either call fails, active_ stays false and the destructor leaves the terminal alone.
      active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

core::Result<std::string> Prompt(int tty, const std::string& prompt) {
  // Echo goes off before the prompt shows, so nothing typed after it is echoed.
  EchoOff quiet(tty);
  if (::write(tty, prompt.data(), prompt.size()) < 0) return core::Status::FromErrno("write /dev/tty", errno);
  std::string line;
  char c;
  while (true) {
    const ssize_t n = ::read(tty, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Status::FromErrno("read /dev/tty", errno);
    if (n == 0 || c == '\n') break;
    // Checked before the byte is added: 1024 bytes pass and the 1025th is refused.
    if (line.size() >= kMaxPassphrase) return core::Status::Error("备份口令过长");
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

core::Result<std::string> ReadPassphrase(const core::EnvLookup& env, bool confirm) {
  if (auto from_env = env(kPassphraseVariable); from_env && !from_env->empty()) {
    if (from_env->size() > kMaxPassphrase) return core::Status::Error("备份口令过长");
    return *from_env;
  }
  core::UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (tty.get() < 0) {
    return core::Status::Error(std::string("无法读取备份口令：没有可用的终端，请设置环境变量 ") + kPassphraseVariable);
  }
  auto first = Prompt(tty.get(), "请输入备份口令：");
  if (!first.ok()) return core::Status::Wrap("读取备份口令失败：", first.status());
  if (first->empty()) return core::Status::Error("备份口令不能为空");
  if (confirm) {
    auto again = Prompt(tty.get(), "请再次输入备份口令：");
    if (!again.ok()) return core::Status::Wrap("读取备份口令失败：", again.status());
    if (!core::ConstantTimeEqual(*first, *again)) return core::Status::Error("两次输入的备份口令不一致");
  }
  return first;
}

}  // namespace kelpo::desktop

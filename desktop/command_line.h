// The program's command line: what each command and flag means, parsed into
// one Command; main only dispatches on it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/core/status.h"

namespace kelpo::desktop {

enum class CommandKind { kWindow, kServe, kResetPassword, kBackup, kRestore, kDoctor, kHelp, kVersion };

struct Command {
  CommandKind kind = CommandKind::kWindow;
  std::string listen;  // serve: HOST:PORT, empty for the configured address
  std::string file;    // backup and restore: the archive
  std::string topic;   // help: the command asked about, empty for all
  bool operator==(const Command&) const = default;
};

// Exit status for a command line that could not be understood.
inline constexpr int kUsageExit = 2;

// `args` without the program name. An error is one Chinese line that ends
// with the hint to run "kelpo --help".
core::Result<Command> ParseCommandLine(const std::vector<std::string>& args);

// The overview of every command, or one command's help ("serve", "doctor",
// "admin backup", ...). An unknown topic gives the overview.
std::string HelpText(std::string_view topic = {});
// "kelpo <version>（提交 <commit>，构建于 <date>）".
std::string VersionText();

}  // namespace kelpo::desktop

/*
 * Turns an argument vector into one shell line, refusing the whole command as soon as one element
 * is invalid.
 */
#include "backend/internal/deployment/command_line.h"

#include "backend/internal/core/text.h"

namespace kelpo::deployment {

core::Result<std::string> RemoteCommandLine(const std::vector<std::string>& argv) {
  if (argv.empty()) return core::Status::Error("远程命令不能为空", core::ErrorKind::kInvalidArgument);
  std::string line;
  for (const std::string& arg : argv) {
    // The explicit length 3 is needed: the literal starts with NUL and would otherwise count as
    // empty.
    if (core::IsBlank(arg) || arg.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return core::Status::Error("远程命令参数无效", core::ErrorKind::kInvalidArgument);
    }
    if (!line.empty()) line += ' ';
    line += '\'';
    for (const char c : arg) {
      if (c == '\'') line += "'\\''";
      else line += c;
    }
    line += '\'';
  }
  return line;
}

}  // namespace kelpo::deployment

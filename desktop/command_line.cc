/*
 * Turns the words after the program name into one Command and writes the help and version texts. A
 * single table describes the commands: the parsers look names up in it and the help pages are
 * printed from it. ParseCommandLine chooses a parser by the first word and passes the index of the
 * word after it. A help flag accepted by a parser becomes a kHelp command whose topic HelpText
 * later resolves, and mistakes go through Usage, so they share one form.
 */
#include "desktop/command_line.h"

#include <array>

#include "desktop/build_info.h"

namespace kelpo::desktop {
namespace {

constexpr char kHint[] = "运行“kelpo --help”查看用法";

// One row of the command table. The views point at string literals, so they stay valid for the
// life of the program.
struct Spec {
  std::string_view name;  // as typed after "kelpo"; "" for the window
  CommandKind kind;
  std::string_view usage;
  std::string_view summary;
  std::string_view details;  // more lines of the command's own help
};

// The overview lists the commands in this order. Names are matched whole, so a subcommand is
// stored with its parent, as in "admin backup", and the "admin " prefix also selects the rows for
// the admin help page. A new row appears in the help by itself but still needs a branch in
// ParseCommandLine, unless it is an admin subcommand.
constexpr std::array kCommands = {
    Spec{"", CommandKind::kWindow, "kelpo", "打开桌面窗口（不带命令时的默认行为）",
         "在本机打开“Kelpo SSL 证书管理”窗口，不开放任何网络端口。\n"},
    Spec{"serve", CommandKind::kServe, "kelpo serve [--listen HOST:PORT]", "不打开窗口，作为网络服务运行",
         "以无窗口方式运行同一后端，并在网络上提供管理界面和接口。\n"
         "  --listen HOST:PORT  监听地址（也可写作 --listen=HOST:PORT），默认使用配置中的 server.host 和 server.port\n"
         "按 Ctrl-C 或发送 SIGTERM 后有序退出。\n"},
    Spec{"admin reset-password", CommandKind::kResetPassword, "kelpo admin reset-password",
         "为超级管理员打开一次性密码重置窗口",
         "生成一次性重置码并显示重置地址，按 Ctrl-C 关闭重置窗口。可在服务运行时使用。\n"},
    Spec{"admin backup", CommandKind::kBackup, "kelpo admin backup <文件>", "把整个安装备份到一个加密文件",
         "备份配置、敏感信息存储（主密钥以备份口令加密）、数据库快照和证书目录，服务运行时也可执行。\n"
         "备份口令从终端读取（不回显），或取自环境变量 KELPO_BACKUP_PASSPHRASE。已存在的文件不会被覆盖。\n"
         "SQLite 数据库取一致快照；MySQL 数据库在一次一致读取中导出为 INSERT 语句。\n"},
    Spec{"admin restore", CommandKind::kRestore, "kelpo admin restore <文件>", "从备份文件恢复到空的安装目录",
         "只恢复到不存在或为空的安装目录（基础目录下的 Kelpo 目录），否则拒绝。\n"
         "口令错误或文件损坏时不写入任何内容。配置中的路径会改为新安装目录下的默认布局。\n"
         "MySQL 备份导入 KELPO_DATABASE_DSN 指定的数据库（未设置时为备份配置中的数据库），该数据库必须为空。\n"
         "备份口令从终端读取（不回显），或取自环境变量 KELPO_BACKUP_PASSPHRASE。\n"},
    Spec{"doctor", CommandKind::kDoctor, "kelpo doctor", "检查安装是否完好（只读）",
         "逐项检查配置、目录和文件权限、数据库及迁移版本、敏感信息存储、各域名证书有效期、DNS 凭据和监听地址，\n"
         "每项输出“正常”“警告”或“失败”。不修改任何内容，不占用实例锁；有失败项时退出状态为 1。\n"},
    Spec{"help", CommandKind::kHelp, "kelpo help [命令]", "显示全部命令或某个命令的说明",
         "例如：kelpo help serve、kelpo help admin backup。也可使用 kelpo --help 或 kelpo <命令> --help。\n"},
    Spec{"--version", CommandKind::kVersion, "kelpo --version", "显示版本号和构建信息", ""},
};

constexpr std::string_view kEnvironment =
    "环境变量：\n"
    "  KELPO_DESKTOP_BASE_DIR  基础目录（安装位于其中的 Kelpo 目录）\n"
    "  KELPO_CONFIG_PATH       配置文件路径\n"
    "  KELPO_BACKUP_PASSPHRASE 备份和恢复使用的口令（供脚本使用）\n";

// Exact match only; gives nullptr for an unknown name. An empty name finds the window row, so
// callers that treat empty as "all commands" must test for it first.
const Spec* Find(std::string_view name) {
  for (const Spec& s : kCommands) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

bool IsHelpFlag(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// Builds the single error line: program name, the mistake, then the hint. `what` comes without a
// final full stop, which is added here.
core::Status Usage(const std::string& what) {
  return core::Status::Error("kelpo：" + what + "。" + kHint, core::ErrorKind::kInvalidArgument);
}

// `i` is the first word after "serve". Words are handled from left to right, so a help flag wins
// only over mistakes that come after it, and a repeated --listen replaces the earlier value. The
// address itself is not checked here.
core::Result<Command> ParseServe(const std::vector<std::string>& args, size_t i) {
  Command c{.kind = CommandKind::kServe};
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (IsHelpFlag(arg)) return Command{.kind = CommandKind::kHelp, .topic = "serve"};
    if (arg == "--listen") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return Usage("选项“--listen”需要 HOST:PORT");
      c.listen = args[++i];
    } else if (arg.starts_with("--listen=")) {
      // 9 is the length of "--listen=", so "--listen=[::1]:9000" leaves "[::1]:9000".
      c.listen = arg.substr(9);
      if (c.listen.empty()) return Usage("选项“--listen”需要 HOST:PORT");
    } else if (arg.starts_with("-")) {
      return Usage("未知选项“" + arg + "”");
    } else {
      return Usage("命令“serve”不接受参数“" + arg + "”");
    }
  }
  return c;
}

core::Result<Command> ParseAdmin(const std::vector<std::string>& args, size_t i) {
  // A bare "admin" shows the list of subcommands instead of an error.
  if (i >= args.size() || IsHelpFlag(args[i])) return Command{.kind = CommandKind::kHelp, .topic = "admin"};
  const Spec* spec = Find("admin " + args[i]);
  if (spec == nullptr) return Usage("未知命令“admin " + args[i] + "”");
  const std::string topic(spec->name);
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  // Flags are looked at before the arguments are counted, so "admin restore --help" gives help and
  // not a complaint about the missing file. A lone "-" is not taken for a flag and passes as a
  // file name.
  for (const std::string& arg : rest) {
    if (IsHelpFlag(arg)) return Command{.kind = CommandKind::kHelp, .topic = topic};
    if (arg.starts_with("-") && arg != "-") return Usage("未知选项“" + arg + "”");
  }
  if (spec->kind == CommandKind::kResetPassword) {
    if (!rest.empty()) return Usage("命令“" + topic + "”不接受参数");
    return Command{.kind = spec->kind};
  }
  if (rest.size() != 1 || rest[0].empty()) return Usage("命令“" + topic + "”需要且只需要一个文件参数");
  return Command{.kind = spec->kind, .file = rest[0]};
}

// Commands that take nothing after them.
core::Result<Command> ParseBare(const Spec& spec, const std::vector<std::string>& args, size_t i) {
  // Looking at the first extra word is enough, because any word here ends in either help or an
  // error.
  if (i < args.size()) {
    if (IsHelpFlag(args[i])) return Command{.kind = CommandKind::kHelp, .topic = std::string(spec.name)};
    return Usage(args[i].starts_with("-") ? "未知选项“" + args[i] + "”"
                                          : "命令“" + std::string(spec.name) + "”不接受参数“" + args[i] + "”");
  }
  return Command{.kind = spec.kind};
}

}  // namespace

core::Result<Command> ParseCommandLine(const std::vector<std::string>& args) {
  // The default Command has the kind kWindow, so starting the program without arguments opens the
  // window.
  if (args.empty()) return Command{};
  const std::string& first = args[0];
  if (IsHelpFlag(first)) {
    if (args.size() > 1) return Usage("选项“" + first + "”不接受参数“" + args[1] + "”");
    return Command{.kind = CommandKind::kHelp};
  }
  // Dereferencing Find is fine for these fixed names as long as their rows stay in kCommands;
  // renaming "--version" or "doctor" there means changing the calls too.
  if (first == "--version" || first == "version") return ParseBare(*Find("--version"), args, 1);
  if (first == "serve") return ParseServe(args, 1);
  if (first == "admin") return ParseAdmin(args, 1);
  if (first == "doctor") return ParseBare(*Find("doctor"), args, 1);
  if (first == "help") {
    std::string topic;
    // Joins the words with single spaces to get a table name: "help admin backup" gives the topic
    // "admin backup".
    for (size_t i = 1; i < args.size(); ++i) topic += (topic.empty() ? "" : " ") + args[i];
    if (topic == "--version" || topic == "version") topic = "--version";
    // "admin" has no row of its own, but HelpText has a page for it, so it is let through here.
    if (!topic.empty() && topic != "admin" && Find(topic) == nullptr) return Usage("没有命令“" + topic + "”的说明");
    return Command{.kind = CommandKind::kHelp, .topic = topic};
  }
  // Every flag belongs to a command, so a flag before any command is an error.
  return Usage(first.starts_with("-") ? "未知选项“" + first + "”" : "未知命令“" + first + "”");
}

std::string HelpText(std::string_view topic) {
  std::string out;
  if (topic == "admin") {
    out = "用法：kelpo admin <子命令>\n\n子命令：\n";
    for (const Spec& s : kCommands) {
      if (s.name.starts_with("admin ")) out += "  " + std::string(s.usage) + "\n      " + std::string(s.summary) + "\n";
    }
    return out + "\n运行“kelpo help admin <子命令>”查看详细说明。\n";
  }
  // The empty topic is kept away from Find, which would return the window row instead of leading
  // to the overview. An unknown topic falls through to the overview as well.
  if (const Spec* s = topic.empty() ? nullptr : Find(topic)) {
    return "用法：" + std::string(s->usage) + "\n\n" + std::string(s->summary) + "。\n" + std::string(s->details);
  }
  out = "Kelpo SSL 证书管理\n\n用法：kelpo [命令] [选项]\n\n命令：\n";
  for (const Spec& s : kCommands) out += "  " + std::string(s.usage) + "\n      " + std::string(s.summary) + "\n";
  out += "  kelpo --help\n      显示本说明\n\n";
  out += kEnvironment;
  return out + "\n运行“kelpo help <命令>”查看某个命令的详细说明。\n";
}

// The version, commit and build date are macros joined in when the program is built.
std::string VersionText() {
  return std::string("kelpo ") + KELPO_VERSION + "（提交 " + KELPO_GIT_COMMIT + "，构建于 " + KELPO_BUILD_DATE + "）";
}

}  // namespace kelpo::desktop

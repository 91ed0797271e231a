/*
 * Turns a MySQL DSN into MySQLOptions and back into text. ParseMySQLDSN cuts the string at its
 * last slash: credentials and address come before it, the database name and parameters after it.
 * Each parameter value is unescaped and handed to ApplyParam, which stores it, ignores it or
 * refuses it. Parts the DSN omits keep the defaults of MySQLOptions, and the first bad part ends
 * the parse with an error.
 */
#include "backend/internal/database/mysql_dsn.h"

#include <charconv>

#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"

namespace kelpo::database {
namespace {

core::Status Bad(std::string msg) { return core::Status::Error(std::move(msg), core::ErrorKind::kInvalidArgument); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

core::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // An escape needs two more characters: "%4" is refused, while "%2F" gives 2 * 16 + 15 = 47,
      // a slash.
      if (i + 2 >= s.size()) return Bad("无效的转义序列");
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Bad("无效的转义序列");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Go-style duration ("30s", "1m", "500ms") rounded up to whole seconds.
core::Result<unsigned> ParseTimeoutSecs(const std::string& name, std::string_view v) {
  double total = 0;
  size_t i = 0;
  // Without this check an empty value would skip the loop and pass as zero seconds.
  if (v.empty()) return Bad("参数 " + name + " 无效");
  while (i < v.size()) {
    size_t j = i;
    while (j < v.size() && ((v[j] >= '0' && v[j] <= '9') || v[j] == '.')) ++j;
    if (j == i) return Bad("参数 " + name + " 无效");
    double n = 0;
    // The whole run must be one number: "1.2.3s" stops at the second dot and is refused.
    if (auto [p, ec] = std::from_chars(v.data() + i, v.data() + j, n); ec != std::errc() || p != v.data() + j) {
      return Bad("参数 " + name + " 无效");
    }
    size_t k = j;
    while (k < v.size() && !((v[k] >= '0' && v[k] <= '9') || v[k] == '.')) ++k;
    // A bare "5" leaves the unit empty and is refused by the last branch; "1m30s" takes two rounds
    // and adds up to 90.
    const std::string_view unit = v.substr(j, k - j);
    if (unit == "h") total += n * 3600;
    else if (unit == "m") total += n * 60;
    else if (unit == "s") total += n;
    else if (unit == "ms") total += n / 1e3;
    else if (unit == "us" || unit == "µs") total += n / 1e6;
    else if (unit == "ns") total += n / 1e9;
    else return Bad("参数 " + name + " 无效");
    i = k;
  }
  // Adding just under one before truncating rounds up: "500ms" gives 1.499999 and so 1, while "5s"
  // stays 5.
  return static_cast<unsigned>(total + 0.999999);
}

// Keys are matched case-sensitively, and only the tls value is lowercased. A repeated key
// overwrites the earlier value.
core::Status ApplyParam(MySQLOptions& o, const std::string& key, const std::string& value) {
  const std::string lower = core::ToLower(value);
  if (key == "parseTime" || key == "loc") return core::Status::OK();  // forced on below
  if (key == "charset") {
    o.charset = core::Split(value, ',').front();
    return core::Status::OK();
  }
  if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
    core::Result<unsigned> secs = ParseTimeoutSecs(key, value);
    if (!secs.ok()) return secs.status();
    (key == "timeout" ? o.connect_timeout_secs : key == "readTimeout" ? o.read_timeout_secs : o.write_timeout_secs) =
        *secs;
    return core::Status::OK();
  }
  if (key == "tls") {
    if (lower != "true" && lower != "false" && lower != "skip-verify" && lower != "preferred") {
      return Bad("参数 tls 无效：" + value);
    }
    o.tls = lower;
    return core::Status::OK();
  }
  // Options that only tune the client side and need nothing here.
  static constexpr std::string_view kAccepted[] = {"collation", "allowNativePasswords", "allowOldPasswords",
                                                   "interpolateParams", "maxAllowedPacket", "columnsWithAlias",
                                                   "rejectReadOnly", "checkConnLiveness", "multiStatements"};
  for (std::string_view a : kAccepted) {
    if (key == a) return core::Status::OK();
  }
  return Bad("不支持的连接参数：" + key);
}

}  // namespace

core::Result<MySQLOptions> ParseMySQLDSN(const std::string& dsn) {
  MySQLOptions o;
  // The last slash is used because a socket path holds slashes too. A slash inside a parameter
  // value must therefore be written as %2F.
  const size_t slash = dsn.rfind('/');
  if (slash == std::string::npos) return Bad("缺少数据库名前的 \"/\"");
  std::string_view head = std::string_view(dsn).substr(0, slash);
  std::string_view tail = std::string_view(dsn).substr(slash + 1);

  // The last "@" ends the credentials and the first colon ends the user name, so a password may
  // hold both characters but a user name no colon.
  if (const size_t at = head.rfind('@'); at != std::string_view::npos) {
    const std::string_view cred = head.substr(0, at);
    const size_t colon = cred.find(':');
    o.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) o.password = std::string(cred.substr(colon + 1));
    head = head.substr(at + 1);
  }
  if (!head.empty()) {
    const size_t open = head.find('(');
    std::string_view addr;
    if (open != std::string_view::npos) {
      if (head.back() != ')') return Bad("网络地址缺少右括号");
      o.net = std::string(head.substr(0, open));
      addr = head.substr(open + 1, head.size() - open - 2);
    } else {
      o.net = std::string(head);
    }
    if (o.net == "unix") {
      o.socket = addr.empty() ? "/tmp/mysql.sock" : std::string(addr);
    } else if (o.net == "tcp") {
      if (!addr.empty()) {
        const size_t colon = addr.rfind(':');
        const bool bracketed = !addr.empty() && addr.front() == '[';
        // With brackets, a colon starts a port only right after "]": "[::1]:3310" has port 3310,
        // "[::1]" has none. A bracketed address begins with "[", so colon - 1 stays in range.
        if (colon != std::string_view::npos && (!bracketed || addr[colon - 1] == ']')) {
          std::string_view port = addr.substr(colon + 1);
          unsigned p = 0;
          auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
          // Refuses an empty port, trailing characters, overflow and numbers outside 1 to 65535.
          if (ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535) {
            return Bad("端口无效：" + std::string(port));
          }
          o.port = p;
          addr = addr.substr(0, colon);
        }
        if (bracketed && addr.size() >= 2 && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
        o.host = std::string(addr);
      }
    } else {
      return Bad("不支持的网络类型：" + o.net);
    }
  }

  const size_t q = tail.find('?');
  // A "+" stays a plus in the database name but becomes a space in parameter values.
  core::Result<std::string> db = Unescape(tail.substr(0, q), false);
  if (!db.ok()) return db.status();
  o.dbname = *db;
  if (q != std::string_view::npos) {
    // Splitting comes before unescaping, so a value can carry "&" as %26.
    for (const std::string& pair : core::Split(tail.substr(q + 1), '&')) {
      if (pair.empty()) continue;
      const size_t eq = pair.find('=');
      if (eq == std::string::npos) return Bad("连接参数缺少值：" + pair);
      core::Result<std::string> value = Unescape(std::string_view(pair).substr(eq + 1), true);
      if (!value.ok()) return value.status();
      KELPO_RETURN_IF_ERROR(ApplyParam(o, pair.substr(0, eq), *value));
    }
  }
  o.parse_time = true;
  o.loc = "UTC";
  return o;
}

// Timeouts are not written, so parsing the result again gives their defaults.
std::string FormatMySQLDSN(const MySQLOptions& o) {
  std::string out = o.user;
  if (!o.password.empty()) out += ":" + o.password;
  if (!out.empty()) out += "@";
  if (o.net == "unix") {
    out += "unix(" + o.socket + ")";
  } else {
    // The stored host has lost its brackets; a colon marks it as IPv6 and brings them back, which
    // keeps the port separable.
    const bool v6 = o.host.find(':') != std::string::npos;
    out += "tcp(" + (v6 ? "[" + o.host + "]" : o.host) + ":" + std::to_string(o.port) + ")";
  }
  out += "/" + o.dbname + "?parseTime=true&loc=UTC";
  if (!o.charset.empty()) out += "&charset=" + o.charset;
  if (!o.tls.empty()) out += "&tls=" + o.tls;
  return out;
}

}  // namespace kelpo::database

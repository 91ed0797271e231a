/*
 * Turns one event and the notification settings into a finished mail. BuildMailContent first
 * checks the addresses and returns at the first bad one, then composes the subject and the body
 * from the same title, status word and domain. Event values do not cause errors: unknown or blank
 * ones fall back to generic wording or leave their line out.
 */
#include "backend/internal/notification/content.h"

#include "backend/internal/config/email.h"
#include "backend/internal/core/text.h"

namespace kelpo::notification {
namespace {

using core::Status;

// One RFC 5322 address with nothing around it: no display name, no angle
// brackets, no comment, and no quoting that parsing would remove.
bool IsBareAddress(const std::string& text) {
  // The comparison is exact, so callers trim the text before asking.
  const auto parsed = config::ParseAddrSpec(text);
  return parsed.ok() && *parsed == text;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The result holds several lines but has no trailing newline, so it can be added as a single entry
// of the body. Server statuses are printed as reported, not translated by StatusWord.
std::string DeploymentLines(const deployment::Report& report) {
  std::string out = "部署结果：总计 " + std::to_string(report.total) + " 台，成功 " + std::to_string(report.success) +
                    " 台，失败 " + std::to_string(report.failed) + " 台，状态 " + report.status;
  for (const auto& r : report.results) out += "\n- " + r.server + "：" + r.status + "（" + r.message + "）";
  return out;
}

}  // namespace

std::string StatusWord(const std::string& status) {
  const std::string s = core::ToLower(core::TrimSpace(status));
  if (s == "success") return "成功";
  if (s == "failed" || s == "failure") return "失败";
  if (s == "error") return "错误";
  return "未知";
}

std::string EventTitle(const std::string& event_mode, const std::string& type) {
  // The mode is compared exactly and takes precedence over the type; only the type is trimmed and
  // lower-cased.
  if (event_mode == "unified") return "证书任务通知";
  const std::string t = core::ToLower(core::TrimSpace(type));
  if (t == "certificate_issue") return "证书申请";
  if (t == "certificate_import") return "证书导入";
  if (t == "certificate_renewal") return "证书续期";
  return "证书任务";
}

core::Result<MailContent> BuildMailContent(const config::NotificationConfig& settings, const Event& event,
                                           const UTCOffsetFn& zone) {
  MailContent mail;
  mail.sender = core::TrimSpace(settings.sender_email);
  if (mail.sender.empty()) return Status::Error("通知发件人地址不能为空", core::ErrorKind::kInvalidArgument);
  if (!IsBareAddress(mail.sender)) return Status::Error("通知发件人地址格式无效", core::ErrorKind::kInvalidArgument);
  mail.sender_name = settings.sender_name;

  // A missing list counts as an empty one. Blank entries are skipped, but a single malformed one
  // fails the whole mail, so nobody is dropped silently. Duplicates are kept.
  for (const auto& entry : settings.recipients.value_or(std::vector<std::string>{})) {
    std::string r = core::TrimSpace(entry);
    if (r.empty()) continue;
    if (!IsBareAddress(r)) return Status::Error("通知收件人地址格式无效：" + r, core::ErrorKind::kInvalidArgument);
    mail.recipients.push_back(std::move(r));
  }
  if (mail.recipients.empty()) return Status::Error("通知收件人不能为空", core::ErrorKind::kInvalidArgument);

  const std::string status = StatusWord(event.status);
  // The name is preferred, then the ID, then a fixed text, so the subject and the domain line are
  // not left blank.
  std::string domain = core::TrimSpace(event.domain);
  if (domain.empty()) domain = core::TrimSpace(event.domain_id);
  if (domain.empty()) domain = "未指定域名";
  const std::string title = EventTitle(settings.event_mode, event.type);
  mail.subject = "[Kelpo] " + title + "：" + domain + "（" + status + "）";

  std::vector<std::string> lines = {"Kelpo 证书管理服务通知", "任务类型：" + title, "任务状态：" + status,
                                    "域名：" + domain};
  if (!event.domains.empty()) lines.push_back("证书域名：" + Join(event.domains, "、"));
  // A zero time point means no expiry, just like an absent one; otherwise the mail would show a
  // date around 1970.
  if (event.expires_at && *event.expires_at != core::TimePoint{}) {
    lines.push_back("证书到期时间：" + FormatLocalDateTime(*event.expires_at, zone));
  }
  if (!event.certificate_serial.empty()) lines.push_back("证书序列号：" + event.certificate_serial);
  if (!event.management_url.empty()) lines.push_back("管理后台：" + event.management_url);
  if (event.deployment.total > 0) lines.push_back(DeploymentLines(event.deployment));
  if (!event.error.empty()) lines.push_back("错误信息：" + event.error);
  mail.text = Join(lines, "\n");
  return mail;
}

}  // namespace kelpo::notification

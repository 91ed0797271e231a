/*
 * Tests the composed mail: its subject, its body, the time zone of the expiry and the address
 * checks. Each test starts from the valid Settings, changes only what it examines and calls
 * BuildMailContent. Expected texts are written out in full, so a change of wording, order or
 * punctuation in the mail shows up here. Offsets are fixed, which keeps results independent of the
 * machine's own zone.
 */
#include "backend/internal/notification/content.h"

#include <gtest/gtest.h>

#include <chrono>

#include "backend/internal/core/timefmt.h"

namespace kelpo::notification {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

config::NotificationConfig Settings() {
  config::NotificationConfig s;
  s.event_mode = "detailed";
  s.sender_name = "Kelpo";
  s.sender_email = "noreply@example.com";
  s.recipients = std::vector<std::string>{"ops@example.com"};
  return s;
}

// The parse result is dereferenced without a check, so pass only well-formed literals.
core::TimePoint At(const char* rfc3339) { return *core::ParseRFC3339(rfc3339); }

TEST(MailContentTest, SubjectFromTypeStatusAndDomain) {
  // The rows cover the three titles with their own wording, the generic title for other or empty
  // types, case and surrounding spaces, and the fallback from name to ID to fixed text. The row
  // with both "b.example.com" and "id-2" shows that the name wins.
  struct Case {
    std::string event_mode, type, status, domain, domain_id, want;
  } cases[] = {
      {"detailed", "certificate_renewal", "success", "a.example.com", "", "[Kelpo] 证书续期：a.example.com（成功）"},
      {"unified", "certificate_renewal", "success", "a.example.com", "", "[Kelpo] 证书任务通知：a.example.com（成功）"},
      {"detailed", " Certificate_Issue ", "FAILED", "a.example.com", "", "[Kelpo] 证书申请：a.example.com（失败）"},
      {"detailed", "certificate_import", "failure", "", " id-1 ", "[Kelpo] 证书导入：id-1（失败）"},
      {"detailed", "certificate_deploy", " error ", "  ", "", "[Kelpo] 证书任务：未指定域名（错误）"},
      {"detailed", "", "queued", "b.example.com", "id-2", "[Kelpo] 证书任务：b.example.com（未知）"},
      // Only the exact word switches to the unified title.
      {"Unified", "certificate_issue", "success", "c.example.com", "", "[Kelpo] 证书申请：c.example.com（成功）"},
  };
  for (const auto& c : cases) {
    auto s = Settings();
    s.event_mode = c.event_mode;
    // Designated initializers must follow the declaration order of Event, hence domain_id before
    // domain.
    Event e{.type = c.type, .status = c.status, .domain_id = c.domain_id, .domain = c.domain};
    auto mail = BuildMailContent(s, e, FixedUTCOffset(hours(8)));
    ASSERT_TRUE(mail.ok()) << mail.status().message();
    EXPECT_EQ(mail->subject, c.want) << c.type << "/" << c.status;
  }
}

TEST(MailContentTest, TextCarriesEveryFieldTheEventHas) {
  Event full;
  full.type = "certificate_issue";
  full.status = "failed";
  full.domain = "a.example.com";
  full.domains = {"a.example.com", "*.a.example.com"};
  // With the offset of eight hours used below, 06:05:09 UTC is printed as 14:05:09 on the same
  // day.
  full.expires_at = At("2026-03-03T06:05:09Z");
  full.certificate_serial = "04ab";
  full.management_url = "https://kelpo.example.com";
  // The totals are computed from the results rather than set by hand: one success and one failure
  // give total 2 and the status "partial" expected below.
  full.deployment = deployment::Summarize({{.server_id = "1", .server = "web-1", .status = "success", .message = "部署成功"},
                                           {.server_id = "2", .server = "web-2", .status = "failed", .message = "重载失败"}});
  full.error = "部署失败";
  auto mail = BuildMailContent(Settings(), full, FixedUTCOffset(hours(8)));
  ASSERT_TRUE(mail.ok());
  // Comparing the whole text fixes the order of the lines as well as their content.
  EXPECT_EQ(mail->text,
            "Kelpo 证书管理服务通知\n"
            "任务类型：证书申请\n"
            "任务状态：失败\n"
            "域名：a.example.com\n"
            "证书域名：a.example.com、*.a.example.com\n"
            "证书到期时间：2026-03-03 14:05:09\n"
            "证书序列号：04ab\n"
            "管理后台：https://kelpo.example.com\n"
            "部署结果：总计 2 台，成功 1 台，失败 1 台，状态 partial\n"
            "- web-1：success（部署成功）\n"
            "- web-2：failed（重载失败）\n"
            "错误信息：部署失败");

  // Without the optional fields only the four fixed lines remain; an empty
  // deployment report and a zero expiry print nothing.
  Event bare{.type = "certificate_renewal", .status = "success", .domain = "b.example.com"};
  // The optional holds a value here, but a zero one, which is a different case from leaving it
  // unset.
  bare.expires_at = core::TimePoint{};
  mail = BuildMailContent(Settings(), bare, FixedUTCOffset(hours(8)));
  ASSERT_TRUE(mail.ok());
  EXPECT_EQ(mail->text, "Kelpo 证书管理服务通知\n任务类型：证书续期\n任务状态：成功\n域名：b.example.com");
}

TEST(MailContentTest, ExpiryInTheGivenZone) {
  // The instant is chosen close to midnight on New Year's Eve so that the offset must carry into
  // the date: 23:30 plus 8 hours is 07:30 on 1 January 2027, while minus 5 hours stays on 31
  // December at 18:30. The offset of 5:30 shows that minutes count too.
  struct Case {
    std::chrono::seconds offset;
    std::string want;
  } cases[] = {
      {hours(0), "证书到期时间：2026-12-31 23:30:00"},
      {hours(8), "证书到期时间：2027-01-01 07:30:00"},
      {-hours(5), "证书到期时间：2026-12-31 18:30:00"},
      {hours(5) + minutes(30), "证书到期时间：2027-01-01 05:00:00"},
  };
  for (const auto& c : cases) {
    Event e{.domain = "a.example.com"};
    e.expires_at = At("2026-12-31T23:30:00Z");
    auto mail = BuildMailContent(Settings(), e, FixedUTCOffset(c.offset));
    ASSERT_TRUE(mail.ok());
    // Only the expiry line matters here, so the rest of the body is not compared.
    EXPECT_NE(mail->text.find(c.want), std::string::npos) << mail->text;
  }
}

TEST(MailContentTest, SenderAndRecipientsMustBeBareAddresses) {
  // Recipient errors quote the offending entry, sender errors do not. A list of blanks and an
  // absent list end in the same error, since neither leaves a recipient.
  struct Case {
    std::string sender;
    std::optional<std::vector<std::string>> recipients;
    std::string want_error;  // empty: accepted
  } cases[] = {
      {" noreply@example.com ", std::vector<std::string>{" ops@example.com", "", "  ", "dev@example.com "}, ""},
      {"", std::vector<std::string>{"ops@example.com"}, "通知发件人地址不能为空"},
      {"Kelpo <noreply@example.com>", std::vector<std::string>{"ops@example.com"}, "通知发件人地址格式无效"},
      {"<noreply@example.com>", std::vector<std::string>{"ops@example.com"}, "通知发件人地址格式无效"},
      {"\"no reply\"@example.com", std::vector<std::string>{"ops@example.com"}, "通知发件人地址格式无效"},
      {"noreply@example.com", std::vector<std::string>{"Ops <ops@example.com>"},
       "通知收件人地址格式无效：Ops <ops@example.com>"},
      {"noreply@example.com", std::vector<std::string>{"ops@example.com", "not-an-address"},
       "通知收件人地址格式无效：not-an-address"},
      {"noreply@example.com", std::vector<std::string>{" ", ""}, "通知收件人不能为空"},
      {"noreply@example.com", std::nullopt, "通知收件人不能为空"},
  };
  for (const auto& c : cases) {
    auto s = Settings();
    s.sender_email = c.sender;
    s.recipients = c.recipients;
    // An empty event is enough, because missing event fields do not make the mail fail.
    auto mail = BuildMailContent(s, Event{}, FixedUTCOffset(hours(0)));
    if (c.want_error.empty()) {
      ASSERT_TRUE(mail.ok()) << mail.status().message();
      // The accepted row proves that outer spaces are removed, blank recipients dropped and the
      // order kept.
      EXPECT_EQ(mail->sender, "noreply@example.com");
      EXPECT_EQ(mail->recipients, (std::vector<std::string>{"ops@example.com", "dev@example.com"}));
    } else {
      ASSERT_FALSE(mail.ok()) << c.sender;
      EXPECT_EQ(mail.status().message(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace kelpo::notification

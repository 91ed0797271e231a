/*
 * Pins the text that the mail helpers produce, from single headers and addresses up to a whole
 * message, the JSON bodies and the mail API URLs. Expected values are mostly written out in full,
 * so a change of one byte in the output fails a test. DecodeHeader turns encoded headers back into
 * UTF-8, so long texts can be checked by a round trip without fixing where the lines fold. Times
 * and zone offsets are passed in as fixed values, which keeps the results independent of the
 * machine's clock and time zone.
 */
#include "backend/internal/notification/message.h"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "backend/internal/core/text.h"
#include "backend/internal/core/timefmt.h"
#include "backend/internal/notification/endpoint_url.h"
#include "backend/internal/notification/payload.h"
#include "backend/internal/notification/smtp_mail.h"

namespace kelpo::notification {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Decodes a header written by EncodeHeaderText back to UTF-8, checking the
// encoded-word rules on the way.
std::string DecodeHeader(const std::string& header) {
  std::string out;
  // Folded words sit on separate lines. Trimming drops the folding whitespace, and the decoded
  // parts are joined with nothing between them, because white space between adjacent encoded words
  // is not part of the text.
  for (const std::string& line : core::Split(header, '\n')) {
    std::string word = core::TrimSpace(line);
    if (!core::StartsWith(word, "=?UTF-8?Q?")) return header;  // not encoded
    EXPECT_TRUE(core::EndsWith(word, "?=")) << word;
    EXPECT_LE(word.size(), 75u) << word;
    // The prefix takes 10 characters and the closing "?=" takes 2, hence 12 less than the whole
    // word.
    const std::string body = word.substr(10, word.size() - 12);
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '_') {
        out += ' ';
      } else if (body[i] == '=') {
        // "=E8" gives stoi("E8") = 232, the byte 0xE8. Skipping 2 here plus the loop's own step
        // passes the three characters.
        out += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        // Besides letters and digits, these are the literals RFC 2047 allows in a display name, so
        // the same encoding serves subjects and names. The cast keeps isalnum defined for bytes
        // above 0x7F.
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(body[i])) || std::string("!*+-/").find(body[i]) != std::string::npos)
            << "literal " << body[i] << " in " << word;
        out += body[i];
      }
    }
  }
  return out;
}

TEST(MailMessageTest, HeaderTextIsEncodedOnlyWhenNeeded) {
  EXPECT_EQ(EncodeHeaderText("[Kelpo] renewal: a.example.com (ok)"), "[Kelpo] renewal: a.example.com (ok)");
  EXPECT_EQ(EncodeHeaderText("证书"), "=?UTF-8?Q?=E8=AF=81=E4=B9=A6?=");
  EXPECT_EQ(EncodeHeaderText("a b=c?_"), "a b=c?_");  // printable ASCII stays as it is
  // One character outside ASCII is enough to encode the whole text: the space turns into "_" and
  // the plain "x" goes inside the word too.
  EXPECT_EQ(EncodeHeaderText("é x"), "=?UTF-8?Q?=C3=A9_x?=");
  // A line break is never written raw into a header.
  EXPECT_EQ(EncodeHeaderText("a\r\nBcc: x@y"), "=?UTF-8?Q?a=0D=0ABcc=3A_x=40y?=");

  // The 200 letters cannot fit into one word of 75 characters, so this text has to fold.
  for (const std::string& text : std::vector<std::string>{"[Kelpo] 证书续期：a.example.com（成功）", "证书申请：" + std::string(200, 'x') + "（失败）",
                                 "混合 text with spaces, punctuation: <>&\"'"}) {
    const std::string encoded = EncodeHeaderText(text);
    // 78 leaves room around a 75-character word for the folding space and a CR that the split may
    // leave behind.
    for (const auto& line : core::Split(encoded, '\n')) EXPECT_LE(line.size(), 78u) << line;
    EXPECT_EQ(DecodeHeader(encoded), text);
  }
}

// A name of nothing but spaces counts as no name, and outer spaces are trimmed before the name is
// quoted or encoded. Inside a quoted name the double quotes get a backslash.
TEST(MailMessageTest, FormattedAddresses) {
  struct Case {
    std::string address, name, want;
  } cases[] = {
      {"ops@example.com", "", "ops@example.com"},
      {"ops@example.com", "  ", "ops@example.com"},
      {"noreply@example.com", "Kelpo", "Kelpo <noreply@example.com>"},
      {"noreply@example.com", " Kelpo SSL ", "Kelpo SSL <noreply@example.com>"},
      {"noreply@example.com", "证书助手", "=?UTF-8?Q?=E8=AF=81=E4=B9=A6=E5=8A=A9=E6=89=8B?= <noreply@example.com>"},
      // Address punctuation in a plain name would split or bend the header.
      {"noreply@example.com", "Kelpo, Ops", "\"Kelpo, Ops\" <noreply@example.com>"},
      {"noreply@example.com", "a \"b\" <c>", "\"a \\\"b\\\" <c>\" <noreply@example.com>"},
      // Text that is no address is used as it is.
      {"not an address", "", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatAddress(c.address, c.name), c.want) << c.name;
}

// CR LF counts as one break, so "a\r\r\n" holds two: a lone CR, then a pair. Empty input still
// gives one CR LF, and a text that already ends in a break gets no second one.
TEST(MailMessageTest, LineEndingsBecomeCRLF) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\nb", "a\r\nb\r\n"},     {"a\r\nb\r\n", "a\r\nb\r\n"}, {"a\rb", "a\r\nb\r\n"},
      {"a\n\n", "a\r\n\r\n"},     {"a\r\r\n", "a\r\n\r\n"},     {"", "\r\n"},
      {"x\r", "x\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeCRLF(c.in), c.want) << c.in;
}

TEST(MailMessageTest, DateInRFC5322Form) {
  // One instant is shown in several zones. Seven hours west it is still 23:05:09 on the day
  // before, so weekday and day of month must follow the shifted time. For -3:30 the sign covers
  // hours and minutes together, giving -0330.
  const core::TimePoint t = *core::ParseRFC3339("2026-03-03T06:05:09Z");
  struct Case {
    std::chrono::seconds offset;
    std::string want;
  } cases[] = {
      {hours(8), "Tue, 03 Mar 2026 14:05:09 +0800"},
      {hours(0), "Tue, 03 Mar 2026 06:05:09 +0000"},
      {-hours(7), "Mon, 02 Mar 2026 23:05:09 -0700"},
      {-(hours(3) + minutes(30)), "Tue, 03 Mar 2026 02:35:09 -0330"},
      {hours(5) + minutes(45), "Tue, 03 Mar 2026 11:50:09 +0545"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatMailDate(t, FixedUTCOffset(c.offset)), c.want);
}

// The text has no final line break, yet the body must end with one. The line ".dot" keeps its
// single dot here, because doubling it is the job of SMTPClient::WriteData.
TEST(MailMessageTest, MessageBytes) {
  MailContent mail{.sender = "noreply@example.com",
                   .sender_name = "Kelpo",
                   .recipients = {"ops@example.com", "dev@example.com"},
                   .subject = "[Kelpo] 证书续期：a.example.com（成功）",
                   .text = "Kelpo 证书管理服务通知\n任务类型：证书续期\n.dot"};
  const std::string msg =
      BuildMessage(mail, *core::ParseRFC3339("2026-03-03T06:05:09Z"), FixedUTCOffset(hours(8)));
  // The expected subject comes from the encoder itself, so the checks after the comparison confirm
  // separately that it is encoded and decodes to the original.
  const std::string subject = EncodeHeaderText(mail.subject);
  EXPECT_EQ(msg,
            "From: Kelpo <noreply@example.com>\r\n"
            "To: ops@example.com, dev@example.com\r\n"
            "Subject: " + subject + "\r\n"
            "Date: Tue, 03 Mar 2026 14:05:09 +0800\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "Kelpo 证书管理服务通知\r\n任务类型：证书续期\r\n.dot\r\n");
  EXPECT_TRUE(core::StartsWith(subject, "=?UTF-8?Q?"));
  EXPECT_EQ(DecodeHeader(subject), mail.subject);
}

TEST(MailPayloadTest, CompactJSONWithHTMLCharactersEscaped) {
  MailContent mail{.sender = "noreply@example.com",
                   .sender_name = "Kelpo",
                   .recipients = {"ops@example.com"},
                   .subject = "S <&>",
                   .text = "a<b>&\"c'\n\xE2\x80\xA8"};
  auto body = EncodeMailPayload(mail);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body,
            R"({"from":{"name":"Kelpo","email":"noreply@example.com"},"to":[{"email":"ops@example.com"}],)"
            R"("subject":"S \u003c\u0026\u003e","text":"a\u003cb\u003e\u0026\"c'\n\u2028",)"
            R"("html":"\u003cpre\u003ea\u0026lt;b\u0026gt;\u0026amp;\u0026#34;c\u0026#39;\n\u2028\u003c/pre\u003e",)"
            R"("cc":[],"bcc":[],"attrs":[]})");
  // The receiver reads the same values back.
  const auto doc = nlohmann::json::parse(*body);
  // Parsing undoes the JSON layer, so "text" matches the input again while "html" keeps its
  // entities.
  EXPECT_EQ(doc["text"], mail.text);
  EXPECT_EQ(doc["html"], "<pre>a&lt;b&gt;&amp;&#34;c&#39;\n\xE2\x80\xA8</pre>");

  // Without a sender name the "name" key is left out instead of being sent empty.
  mail.sender_name.clear();
  body = EncodeMailPayload(mail);
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE(core::StartsWith(*body, R"({"from":{"email":"noreply@example.com"},)")) << *body;

  auto login = EncodeLoginBody("ops", "p<w>&d");
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(*login, R"({"account":"ops","password":"p\u003cw\u003e\u0026d"})");
}

// An empty want_error marks a case that must succeed. The endpoint keeps its query but loses its
// fragment and trailing slashes. A "?" in the path becomes %3F, so it cannot begin a query. The
// origin carries scheme, host and port without user, password or path.
TEST(MailAPIURLTest, EndpointPlusPath) {
  struct Case {
    std::string endpoint, path, want_url, want_origin, want_error;
  } cases[] = {
      {"https://mail.example.com", "/api/email/send", "https://mail.example.com/api/email/send",
       "https://mail.example.com", ""},
      {" https://mail.example.com/base/ ", " /api/email/send ", "https://mail.example.com/base/api/email/send",
       "https://mail.example.com", ""},
      {"HTTP://127.0.0.1:8025/base//?tenant=7#frag", "/api/login", "http://127.0.0.1:8025/base/api/login?tenant=7",
       "http://127.0.0.1:8025", ""},
      {"https://u:p@[::1]:8443", "/send", "https://u:p@[::1]:8443/send", "https://[::1]:8443", ""},
      {"https://mail.example.com", "/a b?c", "https://mail.example.com/a%20b%3Fc", "https://mail.example.com", ""},
      {"ftp://mail.example.com", "/send", "", "", "第三方邮箱 API 地址格式无效"},
      {"mail.example.com/api", "/send", "", "", "第三方邮箱 API 地址格式无效"},
      {"https:///path", "/send", "", "", "第三方邮箱 API 地址格式无效"},
      {"", "/send", "", "", "第三方邮箱 API 地址格式无效"},
      {"https://mail.example.com", "api/email/send", "", "", "HTTP 通知请求路径必须以 / 开头"},
      {"https://mail.example.com", "  ", "", "", "HTTP 通知请求路径必须以 / 开头"},
  };
  for (const auto& c : cases) {
    auto url = BuildMailAPIURL(c.endpoint, c.path);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(url.ok()) << c.endpoint;
      EXPECT_EQ(url.status().message(), c.want_error);
      // A refused case has no URL to look at, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(url.ok()) << c.endpoint << ": " << url.status().message();
    EXPECT_EQ(url->url, c.want_url);
    EXPECT_EQ(url->origin, c.want_origin);
  }
}

// Outer spaces go first, then the brackets, so " [2001:db8::5] " becomes "2001:db8::5". An IPv6
// address written without brackets passes unchanged.
TEST(SMTPDialHostTest, BracketsAroundIPv6Removed) {
  EXPECT_EQ(SMTPDialHost("smtp.example.com"), "smtp.example.com");
  EXPECT_EQ(SMTPDialHost(" 127.0.0.1 "), "127.0.0.1");
  EXPECT_EQ(SMTPDialHost("::1"), "::1");
  EXPECT_EQ(SMTPDialHost("[::1]"), "::1");
  EXPECT_EQ(SMTPDialHost(" [2001:db8::5] "), "2001:db8::5");
}

}  // namespace
}  // namespace kelpo::notification

#include "backend/internal/httpapi/reset_page.h"

namespace kelpo::httpapi {
namespace {

// The styles are inlined because the content security policy permits inline styles and no external
// stylesheet.
constexpr char kStyle[] =
    "body{margin:0;font-family:system-ui,-apple-system,\"Segoe UI\",\"Microsoft YaHei\",sans-serif;"
    "background:#f3f5f8;color:#1f2933}"
    "main{max-width:420px;margin:8vh auto;background:#fff;border-radius:8px;padding:32px;"
    "box-shadow:0 2px 12px rgba(15,23,42,.08)}"
    "h1{font-size:22px;margin:0 0 12px}p.lead{color:#52606d;font-size:14px;line-height:1.6}"
    "label{display:block;margin:16px 0 6px;font-size:14px}"
    "input{box-sizing:border-box;width:100%;padding:10px;border:1px solid #cbd2d9;border-radius:6px;font-size:15px}"
    "button{margin-top:24px;width:100%;padding:12px;border:0;border-radius:6px;background:#2563eb;color:#fff;"
    "font-size:15px;cursor:pointer}"
    ".message{padding:10px 12px;border-radius:6px;font-size:14px;margin:16px 0}"
    ".error{background:#fdecec;color:#b42318}.success{background:#e7f6ec;color:#116329}";

std::string Head(std::string_view title) {
  return std::string(
             "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
             "<meta name=\"robots\" content=\"noindex,nofollow,noarchive\">\n<title>") +
         EscapeHTML(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n<main>\n";
}

constexpr char kTail[] = "</main>\n</body>\n</html>\n";

// An empty message yields no element at all, so a first visit to the form shows no empty box.
std::string Message(const ResetPageData& data) {
  if (data.message.empty()) return "";
  return std::string("<div class=\"message ") + (data.success ? "success" : "error") + "\">" +
         EscapeHTML(data.message) + "</div>\n";
}

}  // namespace

// One pass over the input, so the '&' of an inserted reference is not escaped again: "<&" becomes
// "&lt;&amp;". Bytes of multi-byte UTF-8 characters fall through to default unchanged. Quotes are
// covered because values also land inside attributes.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Only the token and the message are inserted; a submitted code or password is not sent back. The
// length attributes act in the browser alone, so the server has to check the password itself.
std::string RenderResetPage(const ResetPageData& data) {
  return Head("Kelpo 超级管理员密码重置") +
         "<h1>超级管理员密码重置</h1>\n"
         "<p class=\"lead\">本入口由 Kelpo-admin 临时开启，仅允许使用一次性校验码重置密码。</p>\n" +
         Message(data) +
         "<form method=\"post\" action=\"/reset\" autocomplete=\"off\">\n"
         "<input type=\"hidden\" name=\"csrf_token\" value=\"" +
         EscapeHTML(data.csrf_token) +
         "\">\n"
         "<label for=\"reset_code\">一次性校验码</label>\n"
         "<input id=\"reset_code\" name=\"reset_code\" type=\"text\" required maxlength=\"32\" "
         "autocomplete=\"one-time-code\">\n"
         "<label for=\"new_password\">新密码</label>\n"
         "<input id=\"new_password\" name=\"new_password\" type=\"password\" required minlength=\"8\" "
         "maxlength=\"12\" autocomplete=\"off\">\n"
         "<label for=\"confirm_password\">确认新密码</label>\n"
         "<input id=\"confirm_password\" name=\"confirm_password\" type=\"password\" required minlength=\"8\" "
         "maxlength=\"12\" autocomplete=\"off\">\n"
         "<button type=\"submit\">确认重置密码</button>\n"
         "</form>\n" +
         kTail;
}

std::string RenderResetSuccessPage(const ResetPageData& data) {
  return Head("Kelpo 密码重置完成") + "<h1>密码重置完成</h1>\n" + Message(data) + kTail;
}

// The empty first member is the token, which a page without a form does not need; false selects
// the error style.
std::string RenderResetRefusalPage(std::string_view message) {
  return Head("Kelpo 超级管理员密码重置") + "<h1>超级管理员密码重置</h1>\n" +
         Message({"", std::string(message), false}) + kTail;
}

namespace {

// Nothing of the window is kept by a cache, indexed or sent on as a referrer.
void SetResetHeaders(Response& res) {
  SetHeader(res.headers, "Cache-Control", "no-store, no-cache, must-revalidate");
  SetHeader(res.headers, "Pragma", "no-cache");
  SetHeader(res.headers, "X-Robots-Tag", "noindex, nofollow, noarchive");
  SetHeader(res.headers, "Referrer-Policy", "no-referrer");
}

}  // namespace

void WriteResetJSON(Response& res, int status, const nlohmann::json& body) {
  SetResetHeaders(res);
  WriteJSON(res, status, body);
}

void WriteResetHTML(Response& res, int status, std::string html) {
  res.status = status;
  SetResetHeaders(res);
  SetHeader(res.headers, "Content-Security-Policy",
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; "
            "base-uri 'none'");
  SetHeader(res.headers, "Content-Type", "text/html; charset=utf-8");
  res.body = std::move(html);
}

}  // namespace kelpo::httpapi

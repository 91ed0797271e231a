/*
 * Builds the JSON bodies for sending a mail and for logging in to the mail API. Both builders fill
 * an ordered object and pass it to Encode, which serialises and then escapes it. The order of the
 * assignments is the order of the keys in the output, so moving a line changes the bytes.
 */
#include "backend/internal/notification/payload.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "backend/internal/core/json_bind.h"

namespace kelpo::notification {
namespace {

using Json = nlohmann::ordered_json;

// Compact JSON with invalid UTF-8 replaced, then the HTML-sensitive
// characters escaped. Outside strings compact JSON has none of them (and no
// U+2028/U+2029), so a pass over the whole text only touches string contents.
core::Result<std::string> Encode(const Json& value) {
  std::string raw;
  try {
    // -1 selects compact output, and false keeps characters outside ASCII as UTF-8. Without the
    // replace handler, invalid UTF-8 would make dump throw.
    raw = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return core::JSONError(e);
  }
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. The length test keeps the
      // look-ahead inside the string.
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string HTMLBody(const std::string& text) {
  std::string out = "<pre>";
  // Working through the input once means that the "&" of an inserted entity is not escaped again.
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out + "</pre>";
}

core::Result<std::string> EncodeMailPayload(const MailContent& mail) {
  Json from = Json::object();
  if (!mail.sender_name.empty()) from["name"] = mail.sender_name;
  from["email"] = mail.sender;
  Json to = Json::array();
  for (const auto& r : mail.recipients) to.push_back(Json{{"email", r}});
  Json body = Json::object();
  body["from"] = std::move(from);
  body["to"] = std::move(to);
  body["subject"] = mail.subject;
  body["text"] = mail.text;
  body["html"] = HTMLBody(mail.text);
  // The three unused lists are sent as empty arrays, not left out.
  body["cc"] = Json::array();
  body["bcc"] = Json::array();
  body["attrs"] = Json::array();
  return Encode(body);
}

core::Result<std::string> EncodeLoginBody(const std::string& account, const std::string& password) {
  Json body = Json::object();
  body["account"] = account;
  body["password"] = password;
  return Encode(body);
}

}  // namespace kelpo::notification

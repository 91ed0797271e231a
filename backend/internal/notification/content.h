// The mail both channels send for one event: validated sender and
// recipients, the subject and the plain-text body.
#pragma once

#include <string>
#include <vector>

#include "backend/internal/config/config.h"
#include "backend/internal/core/status.h"
#include "backend/internal/notification/event.h"
#include "backend/internal/notification/local_time.h"

namespace kelpo::notification {

struct MailContent {
  std::string sender;       // bare address
  std::string sender_name;  // display name as configured (may be empty)
  std::vector<std::string> recipients;  // bare addresses, in configured order
  std::string subject;
  std::string text;  // lines joined with "\n"
};

// "成功", "失败", "错误" or "未知".
std::string StatusWord(const std::string& status);
// "证书任务通知" in unified mode, else the title of the event type.
std::string EventTitle(const std::string& event_mode, const std::string& type);

// Fails with a plain Chinese sentence when the sender or a recipient is not
// one bare address, or when no recipient is left.
core::Result<MailContent> BuildMailContent(const config::NotificationConfig& settings, const Event& event,
                                           const UTCOffsetFn& zone);

}  // namespace kelpo::notification

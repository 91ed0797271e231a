// The bytes of a notification mail as handed to SMTP DATA: headers with
// RFC 2047 encoded words where needed, an RFC 5322 date and a CR LF body.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/core/env.h"
#include "backend/internal/notification/content.h"
#include "backend/internal/notification/local_time.h"

namespace kelpo::notification {

// Header text as it may be written: unchanged when it is printable ASCII,
// else RFC 2047 Q-encoded UTF-8 words (at most 75 characters each, folded
// onto continuation lines).
std::string EncodeHeaderText(std::string_view text);

// "addr" without a name; with one, the name (encoded word, or a quoted string
// when it holds address punctuation) followed by " <addr>".
std::string FormatAddress(std::string_view address, std::string_view name);

// CR LF, lone CR and lone LF all become CR LF; the result ends with CR LF.
std::string NormalizeCRLF(std::string_view text);

std::string BuildMessage(const MailContent& mail, core::TimePoint now, const UTCOffsetFn& zone);

}  // namespace kelpo::notification

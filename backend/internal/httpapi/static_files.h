// Static-file responder: content type by extension, Last-Modified and
// If-Modified-Since, single byte ranges, HEAD, the "/index.html" redirect and
// refusal of URL paths that contain a ".." element.
#pragma once

#include <string>

#include "backend/internal/httpapi/http.h"

namespace kelpo::httpapi {

// Serves the regular file at `file_path` for `req` (whose URL path is checked).
void ServeFile(const Request& req, Response& res, const std::string& file_path);
// MIME type for a file name by its extension ("application/octet-stream" if unknown).
std::string ContentTypeFor(const std::string& name);
// IMF-fixdate ("Mon, 02 Jan 2006 15:04:05 GMT") and its parser.
std::string HttpDate(time_t t);
bool ParseHttpDate(const std::string& text, time_t* out);

}  // namespace kelpo::httpapi

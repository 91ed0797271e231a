// Static-file responder: content type by extension, Last-Modified and
// If-Modified-Since, single byte ranges, HEAD, the "/index.html" redirect and
// refusal of URL paths that contain a ".." element.
#pragma once

#include <string>
#include <string_view>

#include "backend/internal/httpapi/http.h"

namespace kelpo::httpapi {

// Serves the regular file at `file_path` for `req` (whose URL path is checked).
void ServeFile(const Request& req, Response& res, const std::string& file_path);
// MIME type for a file name by its extension ("application/octet-stream" if unknown).
std::string ContentTypeFor(const std::string& name);
// IMF-fixdate ("Mon, 02 Jan 2006 15:04:05 GMT") and its parser.
std::string HttpDate(time_t t);
bool ParseHttpDate(const std::string& text, time_t* out);

// How the web interface's files are served, wherever they come from (the API
// server's frontend directory, the embedded set of the window and listener):
// Cache-Control of the file at `path` (a URL path or file name; its last
// element counts): index.html is checked again at every load, since it names
// the current build's hashed assets; every other file is kept for a year.
std::string_view InterfaceCacheControl(std::string_view path);
// Whether a GET of `path` that matches no file is one of the interface's own
// routes, answered with index.html so a reload or a deep link shows that
// screen: not a backend path (with or without one trailing slash), and no
// extension in its last element.
bool IsInterfaceRoute(std::string_view path);

}  // namespace kelpo::httpapi

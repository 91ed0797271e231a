// Which requests of the web view (or a browser) reach the core handler and
// which are answered from the embedded interface.
#pragma once

#include <string_view>

#include "backend/internal/httpapi/http.h"
#include "desktop/assets.h"

namespace kelpo::desktop {

// GETs of non-core paths answer 404; everything else reaches `core`.
httpapi::Handler DesktopHandler(httpapi::Handler core);

// The embedded interface in front of `next`, for the web view and for the
// network listener: an embedded
// file for GET/HEAD of a file in the set ("/" is index.html), index.html for a
// GET of a non-backend path without a file extension (the interface's own
// routes, so a reload shows the same screen), everything else to the next
// handler with the request intact.
httpapi::Handler AssetServer(const AssetSet& assets, httpapi::Handler next);

}  // namespace kelpo::desktop

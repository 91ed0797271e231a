// Which requests of the web view (or a browser) reach the core handler and
// which are answered from the embedded interface.
#pragma once

#include <string_view>

#include "backend/internal/httpapi/http.h"
#include "desktop/assets.h"

namespace kelpo::desktop {

// GETs of non-core paths answer 404; everything else reaches `core`.
httpapi::Handler DesktopHandler(httpapi::Handler core);

// The web view's asset server: an embedded file for GET/HEAD of a file in
// the set ("/" is index.html), otherwise `fallback` with the request intact.
httpapi::Handler WindowAssetServer(const AssetSet& assets, httpapi::Handler fallback);
// The network listener's variant: embedded file first; a GET of a non-core
// path without a file extension answers index.html (client-side routes);
// everything else goes to `core`.
httpapi::Handler ListenerAssetServer(const AssetSet& assets, httpapi::Handler core);

}  // namespace kelpo::desktop

// The configured folders a request works in with the plugin's privileged account: the work
// root, the download folder and the micromamba root (with the lock file beside it). Whoever
// can write one of them or a folder above it can swap a run folder, an archive between its
// digest and its extraction, or plant a link where the lock file is made, and have the plugin
// act on it as root or the system. Such a deployment is refused, request by request, until it
// is fixed.
#pragma once

#include <functional>

#include "base/error.h"
#include "config/plugin_config.h"

namespace qrp::web {

// Fails when any of the three folders, one of their existing parents, or the folder of the lock
// file beside the installation can be changed by anybody but the administrators, or a missing
// level of them could be made by anybody else first (see files::OthersWhoCanWrite: the real
// folders are judged, their access lists included), naming the setting, the folder and who can
// write it; also when that cannot be found out.
[[nodiscard]] ErrorPtr CheckConfiguredFolders(const config::Conda& cfg);

// What a handler runs before it acts: the error refuses the request. Empty: nothing to check.
using FolderCheck = std::function<ErrorPtr()>;

} // namespace qrp::web

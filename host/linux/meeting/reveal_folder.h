// Shows a folder in the desktop's file manager: selected in its parent through the
// org.freedesktop.FileManager1 D-Bus interface, or, where no file manager offers it, opened with
// the default handler for folders. Blocks the calling task until that has been answered.
#pragma once

#include <string>

#include "core/base/result.h"

namespace pindral::linux_backend {

Status revealFolderInFileManager(const std::string& folder);

}  // namespace pindral::linux_backend

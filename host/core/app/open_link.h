// Windows on the app's own pages and the links that steer the app: the path checks, linkPath and
// the opened-path hand-over to the main window's page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pindral {

// The app path a link leads to, or nothing when the link is not one the app accepts.
// `serviceOrigin` is the deployment's service origin, whose https links the app takes in.
std::optional<std::string> linkPath(std::string_view url, std::string_view serviceOrigin);
std::optional<std::string> linkPath(std::string_view url);

// True for a path a window may be opened on ("/app" and at most six segments, optional "#full").
bool isWindowPath(std::string_view path);

}  // namespace pindral

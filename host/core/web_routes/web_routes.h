// The local routes in front of the carried web client: page paths map onto the few HTML files,
// pages get the content policies and security headers and the bridge tag, the bridge script is
// served, and the runtime endpoint is kept from foreign origins.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/config/deployment.h"
#include "core/shell/http.h"

namespace pindral {

inline constexpr const char* kRuntimeEndpoint = "/pindral/runtime";
inline constexpr const char* kRuntimeModule = "/pindral/runtime.js";
inline constexpr const char* kBridgePath = "/desktop-bridge.js";
inline constexpr const char* kBridgeTag =
    "<head><script type=\"module\" src=\"/desktop-bridge.js\"></script>";

struct PagePolicies {
  std::string enforced;
  std::string reportOnly;
};

// Builds both policies from the app page's text (absent when it cannot be read).
PagePolicies computePagePolicies(const std::optional<std::string>& appHtml,
                                 const DeploymentSettings& settings);

// Computes the policies once, on first use, from the app page the reader returns; concurrent
// first callers all wait for the one computation and see the same pair.
class PagePolicyCache {
 public:
  PagePolicyCache(std::function<std::optional<std::string>()> readAppHtml,
                  DeploymentSettings settings);
  const PagePolicies& get();

 private:
  std::once_flag once_;
  std::function<std::optional<std::string>()> readAppHtml_;
  DeploymentSettings settings_;
  PagePolicies policies_;
};

// The module script served at /desktop-bridge.js.
const std::string& bridgeScript();

// Runs `next` into a buffer and, for HTML, inserts the bridge tag after the first "<head>";
// `base` carries headers already set on the real response.
void withBridge(const Handler& next, Response base, Request request, Respond respond);

Handler documentRoutes(Handler next, std::shared_ptr<PagePolicyCache> policies);

}  // namespace pindral

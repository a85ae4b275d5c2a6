// Deployment settings: the service's origins and identifiers, compiled in from the profile file
// under config/ that the web build reads too.
#pragma once

#include <string>
#include <vector>

namespace pindral {

struct DeploymentSettings {
  std::string profile;
  std::string serviceOrigin;
  std::string apiOrigin;
  std::string authOrigin;
  std::string contentOrigin;
  std::string realtimeOrigin;
  std::string identityApiOrigin;
  std::string googleApiOrigin;
  std::string analyticsScriptOrigin;
  std::vector<std::string> analyticsOrigins;
  std::string appIdentifier;
  std::string googleAuthHost;  // host of Google's authorization page
  std::string appleAuthHost;   // host of Apple's authorization page
  std::string hostedUiSuffix;
  std::string userPoolId;
  std::string signInClientId;
  std::string connectClientId;
  std::string identityRegion;
  std::string apiTokenPrefix;
  std::string updateFeedUrl;    // the update feed (JSON) listing the released versions
  std::string updatePublicKey;  // Base64 of the Ed25519 key that signs release archives
};

const DeploymentSettings& builtInDeployment();

// The window shell's local origin and its scheme.
inline constexpr const char* kLocalScheme = "pindral-app";
inline constexpr const char* kLocalOrigin = "pindral-app://localhost";

}  // namespace pindral

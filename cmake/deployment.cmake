# Turns config/<profile>.json into a C++ source holding the deployment settings, so the host and
# the web build (which reads the same file) always agree.
function(pindral_generate_deployment json_file out_file)
  file(READ "${json_file}" doc)
  set(fields serviceOrigin apiOrigin authOrigin contentOrigin realtimeOrigin identityApiOrigin
      googleApiOrigin analyticsScriptOrigin appIdentifier googleAuthHost appleAuthHost hostedUiSuffix userPoolId
      signInClientId connectClientId identityRegion apiTokenPrefix updateFeedUrl updatePublicKey profile)
  set(body "")
  foreach(f IN LISTS fields)
    string(JSON v GET "${doc}" ${f})
    string(APPEND body "  s.${f} = R\"pdq(${v})pdq\";\n")
  endforeach()
  string(JSON n LENGTH "${doc}" analyticsOrigins)
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    string(JSON v GET "${doc}" analyticsOrigins ${i})
    string(APPEND body "  s.analyticsOrigins.push_back(R\"pdq(${v})pdq\");\n")
  endforeach()
  set(content "// Generated from ${json_file}; edit that file instead.\n#include \"core/config/deployment.h\"\n\nnamespace pindral {\nnamespace {\nDeploymentSettings make() {\n  DeploymentSettings s;\n${body}  return s;\n}\n}  // namespace\n\nconst DeploymentSettings& builtInDeployment() {\n  static const DeploymentSettings settings = make();\n  return settings;\n}\n\n}  // namespace pindral\n")
  file(CONFIGURE OUTPUT "${out_file}" CONTENT "${content}" @ONLY)
endfunction()

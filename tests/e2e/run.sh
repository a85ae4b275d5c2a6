#!/usr/bin/env bash
# Runs the end-to-end tests against the real app: a private X display with openbox, a private
# D-Bus session, and a throw-away home folder, so nothing of the user's desktop is touched.
# Usage: run.sh PATH_TO_PINDRAL [TEST_FILE...] (all tests/e2e/*.test.mjs by default)
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# The identity provider, Google and Apple stand-ins serve HTTPS on port 443 of a loopback address
# under the profile's host names. The run gets a mount namespace of its own, in which the names
# are added to /etc/hosts and the run's throw-away CA to the system trust bundle (which WebKit and
# curl read); outside it nothing changes, and both vanish with the run. Without root, or where
# namespaces are not allowed, the tests that need the stand-ins are skipped.
if [[ -z "${PINDRAL_E2E_NAMESPACE:-}" ]]; then
  if [[ $EUID -eq 0 ]] && unshare --mount --propagation private true 2>/dev/null; then
    PINDRAL_E2E_NAMESPACE=1 exec unshare --mount --propagation private bash "${BASH_SOURCE[0]}" "$@"
  fi
  echo "run.sh: no private mount namespace (needs root); the stand-in tests are skipped" >&2
fi
source "$HERE/../../scripts/lib.sh"

export PINDRAL_BIN="$(realpath "$1")"
shift
TESTS=("$@")
[[ ${#TESTS[@]} -gt 0 ]] || TESTS=("$HERE"/*.test.mjs)
export PINDRAL_ARTIFACTS="${PINDRAL_ARTIFACTS:-$ROOT/build/e2e-artifacts}"
# The tests read the interface's English texts; the page takes its language from the system's
# preferred languages until one is chosen, so the run prefers English whatever the machine's.
export LANGUAGE=en_US
mkdir -p "$PINDRAL_ARTIFACTS"
enter_sandbox

if [[ -n "${PINDRAL_E2E_NAMESPACE:-}" ]]; then
  # The run's own CA and a certificate for every stand-in host name; the keys never leave $SANDBOX.
  PROFILE_JSON="$ROOT/config/${PINDRAL_PROFILE:-local}.json"
  read -r STANDIN_ADDRESS STANDIN_HOSTS < <(node -e '
    const p = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const host = (o) => new URL(o).hostname;
    const names = new Set([host(p.identityApiOrigin), host(p.authOrigin), p.googleAuthHost, p.appleAuthHost]);
    console.log(p.devStandInAddress, [...names].join(" "));' "$PROFILE_JSON")
  TLS="$SANDBOX/tls"
  mkdir -p "$TLS" && chmod 700 "$TLS"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Pindral e2e CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$TLS/ca.key" -out "$TLS/ca.pem" 2>/dev/null
  SANS="$(for h in $STANDIN_HOSTS; do printf 'DNS:%s,' "$h"; done)"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=Pindral e2e stand-ins" \
    -keyout "$TLS/standin.key" -out "$TLS/standin.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
    "${SANS%,}" > "$TLS/standin.ext"
  openssl x509 -req -in "$TLS/standin.csr" -CA "$TLS/ca.pem" -CAkey "$TLS/ca.key" -CAcreateserial -days 2 \
    -extfile "$TLS/standin.ext" -out "$TLS/standin.pem" 2>/dev/null
  { cat /etc/hosts; echo "$STANDIN_ADDRESS $STANDIN_HOSTS"; } > "$TLS/hosts"
  { cat /etc/ssl/certs/ca-certificates.crt; cat "$TLS/ca.pem"; } > "$TLS/ca-bundle.crt"
  mount --bind "$TLS/hosts" /etc/hosts
  mount --bind "$TLS/ca-bundle.crt" /etc/ssl/certs/ca-certificates.crt
  on_exit 'umount /etc/ssl/certs/ca-certificates.crt /etc/hosts 2>/dev/null'

  export PINDRAL_STANDIN_CERT="$TLS/standin.pem" PINDRAL_STANDIN_KEY="$TLS/standin.key" NODE_EXTRA_CA_CERTS="$TLS/ca.pem"
fi

# The sign-in tests talk to the local service and its stand-ins on loopback addresses only.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

start_virtual_display
# The app keeps sessions and its storage key in the Secret Service: the private bus gets a
# gnome-keyring whose login collection is created and unlocked with a throw-away password.
dbus-run-session -- bash -c '
  set -euo pipefail
  eval "$(head -c 24 /dev/urandom | base64 | tr -d "\n" | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  exec node --test --test-concurrency=1 "$@"
' e2e "${TESTS[@]}" 2> >(grep -v -E "SystemPrompter|gcr-prompter|^$" >&2)

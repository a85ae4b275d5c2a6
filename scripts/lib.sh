# Shared helpers for the project's scripts. Source it; do not run it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"

say() { printf '\033[1m==> %s\033[0m\n' "$*"; }

# Clean-up steps run when the script exits, last registered first. Scripts add theirs with
# on_exit instead of replacing each other's EXIT trap.
EXIT_STEPS=()
run_exit_steps() {
  local i
  for ((i = ${#EXIT_STEPS[@]} - 1; i >= 0; i--)); do eval "${EXIT_STEPS[i]}" || true; done
}
on_exit() {
  EXIT_STEPS+=("$1")
  trap run_exit_steps EXIT
}

# Points HOME and the XDG folders at a fresh folder ($SANDBOX), removed on exit, so a run touches
# nothing of the user's own files.
enter_sandbox() {
  SANDBOX="$(mktemp -d)"
  on_exit 'rm -rf "$SANDBOX"'
  export HOME="$SANDBOX/home" XDG_CONFIG_HOME="$SANDBOX/config" XDG_DATA_HOME="$SANDBOX/data" \
    XDG_CACHE_HOME="$SANDBOX/cache" XDG_RUNTIME_DIR="$SANDBOX/run"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

# Installs every Debian package named in scripts/deps/*.txt that is not installed yet.
install_debian_packages() {
  local wanted=() missing=()
  mapfile -t wanted < <(cat "$ROOT"/scripts/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
  # Node.js 20 with npm: Debian's own packages only where the machine has no node and npm yet
  # (a machine may carry a newer Node.js with npm built in, which Debian's npm would conflict with).
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    wanted+=(nodejs npm)
  fi
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then return 0; fi
  say "Installing Debian packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}"
}

# Installs a Node project's packages from its lock file, once per lock file change.
install_npm_packages() {
  local dir="$1"
  [ -f "$dir/package-lock.json" ] || return 0
  local stamp="$dir/node_modules/.pindral-lock.sha256"
  local want
  want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then return 0; fi
  say "Installing npm packages in ${dir#$ROOT/}"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" > "$stamp"
}

install_all() {
  install_debian_packages
  install_npm_packages "$ROOT/web"
  install_npm_packages "$ROOT/service"
}

build_preset() {
  local preset="$1"
  say "Building ($preset)"
  cmake --preset "$preset" -DPINDRAL_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
}

# Runs a googletest binary in $JOBS processes at once, each taking its share of the tests, from
# the folder ctest would run it in. Under a sanitizer each start of the test binary costs about a
# second, so ctest's one process per test spent most of the step starting processes. A failing
# share prints its whole output; the others print their summary line.
run_gtest_shards() {
  local bin="$1" n="$JOBS" i rc=0 logs pids=()
  logs="$(mktemp -d)"
  for ((i = 0; i < n; i++)); do
    (cd "$(dirname "$bin")" && GTEST_TOTAL_SHARDS=$n GTEST_SHARD_INDEX=$i "$bin" --gtest_brief=1 \
      >"$logs/$i.log" 2>&1) &
    pids+=($!)
  done
  for ((i = 0; i < n; i++)); do
    if wait "${pids[i]}"; then
      grep -E '^\[ *(PASSED|SKIPPED) *\]' "$logs/$i.log" | sed "s/^/share $((i + 1))\/$n: /" || true
    else
      rc=1
      say "Share $((i + 1)) of $n failed:"
      cat "$logs/$i.log"
    fi
  done
  rm -rf "$logs"
  return $rc
}

# Starts Xvfb with openbox on a free display and exports DISPLAY; stops them on exit. Xvfb picks
# the display itself (-displayfd) and names it once it accepts connections: two runs choosing a
# number from the free sockets they saw could both take the same one, and the first to finish took
# the other's display with it.
start_virtual_display() {
  local named n=""
  named="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$named" >/dev/null 2>&1 &
  XVFB_PID=$!
  on_exit 'kill ${OPENBOX_PID:-} $XVFB_PID 2>/dev/null'
  for _ in $(seq 1 100); do
    n="$(tr -dc 0-9 <"$named")"
    [ -n "$n" ] && break
    sleep 0.1
  done
  rm -f "$named"
  if [ -z "$n" ]; then
    echo "start_virtual_display: Xvfb did not start" >&2
    return 1
  fi
  export DISPLAY=":$n"
  openbox >/dev/null 2>&1 &
  OPENBOX_PID=$!
}

# Runs a command on a private D-Bus session whose gnome-keyring has a login collection made and
# unlocked with a throw-away password, as a new user's desktop has: the app keeps its storage key
# and sessions in the Secret Service.
with_private_keyring() {
  dbus-run-session -- bash -c '
    set -euo pipefail
    eval "$(head -c 24 /dev/urandom | base64 | tr -d "\n" | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    exec "$@"
  ' with-private-keyring "$@"
}

# Runs a benchmark script of the real app: PINDRAL_BIN is the given build of the app (the release
# build by default), in a throw-away home, on a private virtual display, with a private unlocked
# keyring (the app keeps its storage key in the Secret Service).
run_app_bench() {
  local script="$1" bin="${2:-$ROOT/build/release/host/pindral}"
  export PINDRAL_BIN="$(realpath "$bin")"
  enter_sandbox
  start_virtual_display
  with_private_keyring node "$script"
}

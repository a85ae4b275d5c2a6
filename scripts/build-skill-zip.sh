#!/usr/bin/env bash
# Builds the carried skill bundle from skill/pindral into OUT.zip: file entries only, all under
# "pindral/", in sorted order, with fixed timestamps and modes, so the same sources always give
# the same bytes. The script's API origin is taken from the deployment profile
# (config/$PINDRAL_PROFILE.json, "local" by default).
#   usage: scripts/build-skill-zip.sh OUT.zip
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 OUT.zip" >&2
  exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
profile=${PINDRAL_PROFILE:-local}

python3 - "$root/skill/pindral" "$root/config/$profile.json" "$1" <<'PY'
import json, os, re, sys, tempfile, zipfile

source, profile_file, out = sys.argv[1], sys.argv[2], sys.argv[3]
with open(profile_file, encoding="utf-8") as f:
    api_origin = json.load(f)["apiOrigin"]

names = []
for folder, dirs, files in os.walk(source):
    dirs[:] = [d for d in dirs if d != "__pycache__" and not d.startswith(".")]
    for name in files:
        if name.startswith(".") or name.endswith(".pyc"):
            continue
        rel = os.path.relpath(os.path.join(folder, name), source).replace(os.sep, "/")
        names.append(rel)
names.sort()

out_dir = os.path.dirname(os.path.abspath(out))
os.makedirs(out_dir, exist_ok=True)
fd, temp = tempfile.mkstemp(prefix=".skill-", suffix=".zip", dir=out_dir)
os.close(fd)
try:
    with zipfile.ZipFile(temp, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for rel in names:
            with open(os.path.join(source, rel), "rb") as f:
                data = f.read()
            if rel == "scripts/pindral.py":
                data, n = re.subn(rb'(?m)^DEFAULT_API_ORIGIN = ".*"$',
                                  b'DEFAULT_API_ORIGIN = ' + json.dumps(api_origin).encode(),
                                  data)
                if n != 1:
                    sys.exit("build-skill-zip: DEFAULT_API_ORIGIN not found in pindral.py")
            info = zipfile.ZipInfo("pindral/" + rel, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so the mode below is read as Unix permissions
            mode = 0o755 if rel.startswith("scripts/") and rel.endswith(".py") else 0o644
            info.external_attr = (0o100000 | mode) << 16
            z.writestr(info, data)
    os.replace(temp, out)
except BaseException:
    if os.path.exists(temp):
        os.unlink(temp)
    raise
PY

"""The local Pindral service (service/ in this repository) for the skill's end-to-end tests.

When PINDRAL_TEST_SERVICE_ORIGIN names a running service (the integration scripts start one),
that one is used; otherwise `start()` runs `node service/src/main.js --test` (the test flag adds
the development mailbox) on a free loopback port with a database in a temporary folder, and `stop()` ends it (also when this process ends). Accounts,
sessions and API tokens are made through the service's own endpoints: sign-up, the development
mailbox for the confirmation code, and the token endpoint.
"""

import atexit
import ctypes
import json
import os
import queue
import re
import signal
import subprocess
import tempfile
import threading
import urllib.error
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAIN = os.path.join(ROOT, "service", "src", "main.js")
START_LIMIT = 30  # seconds; the service listens well within one


class ServiceError(Exception):
    pass


def _end_with_parent():
    """Runs in the child before node starts: it gets SIGTERM when this test process dies."""
    try:
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class LocalService:
    def __init__(self):
        self.origin = None
        self.proc = None
        self.folder = None
        self.output = []
        self._serial = 0

    def start(self):
        given = os.environ.get("PINDRAL_TEST_SERVICE_ORIGIN")
        if given:
            self.origin = given.rstrip("/")
            return self
        if not os.path.isdir(os.path.join(ROOT, "service", "node_modules", "better-sqlite3")):
            raise ServiceError("the service's packages are missing: run `npm ci` in service/")
        self.folder = tempfile.TemporaryDirectory(prefix="pindral-service-")
        env = dict(os.environ, PINDRAL_SERVICE_PORT="0", PINDRAL_RATE_LIMIT="0",
                   PINDRAL_SERVICE_DB=os.path.join(self.folder.name, "service.db"))
        self.proc = subprocess.Popen(["node", MAIN, "--test"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     env=env, preexec_fn=_end_with_parent)
        atexit.register(self.stop)
        lines = queue.Queue()

        def drain():  # keeps reading so the service never blocks on a full pipe
            for line in self.proc.stdout:
                self.output.append(line)
                lines.put(line)
            lines.put(None)

        threading.Thread(target=drain, daemon=True).start()
        try:
            while True:
                line = lines.get(timeout=START_LIMIT)
                if line is None:
                    raise ServiceError("the service ended: " + "".join(self.output))
                m = re.match(r"^listening on (http://127\.0\.0\.1:\d+)$", line.strip())
                if m:
                    self.origin = m.group(1)
                    return self
        except queue.Empty:
            self.stop()
            raise ServiceError("the service did not start: " + "".join(self.output)) from None
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.proc = None
        if self.folder is not None:
            self.folder.cleanup()
            self.folder = None

    # --- Calls -------------------------------------------------------------------------------

    def call(self, method, path, body=None, bearer=None):
        """Answers (status, decoded JSON or None)."""
        headers = {}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        if bearer:
            headers["Authorization"] = "Bearer " + bearer
        req = urllib.request.Request(self.origin + path, data=data, method=method, headers=headers)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(req, timeout=10) as resp:
                status, raw = resp.status, resp.read()
        except urllib.error.HTTPError as e:
            status, raw = e.code, e.read()
        try:
            return status, json.loads(raw) if raw else None
        except ValueError:
            return status, None

    def must(self, method, path, body=None, bearer=None, status=200):
        got, answer = self.call(method, path, body, bearer)
        if got != status:
            raise ServiceError(f"{method} {path}: {got} {answer}")
        return answer

    def account(self, label):
        """A new confirmed account: {"email", "id", "access_token", "workspace"}."""
        self._serial += 1
        email = f"{label}-{os.getpid()}-{self._serial}@example.com"
        self.must("POST", "/account/session/signup",
                  {"email": email, "password": "correct horse battery staple"})
        mail = self.must("GET", "/dev/mailbox?email=" + email)
        codes = [m for item in mail["items"] for m in re.findall(r"code is (\d{6})", item["body"])]
        if not codes:
            raise ServiceError(f"no confirmation code in the mailbox: {mail}")
        session = self.must("POST", "/account/session/signup/confirm",
                            {"email": email, "code": codes[0]})
        me = self.must("GET", "/account", bearer=session["access_token"])
        return {"email": email, "id": me["id"], "access_token": session["access_token"],
                "workspace": me["workspace_id"]}

    def api_token(self, account, write=True, team=None, name="Agents on this Mac"):
        """A new API token record (with "token" and "workspace_id") of the account."""
        scopes = ["notes:read", "notes:write"] if write else ["notes:read"]
        base = f"/teams/{team}/api-tokens" if team else "/api-tokens"
        return self.must("POST", base, {"name": name, "scopes": scopes, "expires_days": 30},
                         bearer=account["access_token"], status=201)

#!/usr/bin/env python3
"""Pindral for agents: list, search, read, create and update the notes of a connected workspace.

The Pindral desktop app records the connected workspaces in ~/.config/pindral/agents.json and
keeps each workspace's API token in the system keyring (service "Pindral API token", account =
the workspace identifier). This tool reads both, so it needs no configuration of its own.

    pindral.py COMMAND [OPTIONS]      run one command (see `pindral.py --help`)
    pindral.py mcp                    serve the same commands as an MCP server on stdin/stdout

Only the Python standard library is used.
"""

import argparse
import contextlib
import io
import json
import os
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

VERSION = "1.0.0"
# The service's API origin; the build writes the deployment's value here.
DEFAULT_API_ORIGIN = "http://127.0.0.1:8788"
TOKEN_SERVICE = "Pindral API token"
LEGACY_ACCOUNT = "pindral"
MAX_LIST_PAGES = 50
PAGE_SIZE = 1000  # the most the service gives in one page of a list
REQUEST_TIMEOUT = 30

# True while serving MCP: standard input then carries the protocol and must not be read as data.
_serving_mcp = False


class PindralError(Exception):
    """A failure explained to the user in one sentence."""


# --- Registry and token ----------------------------------------------------------------------


def registry_path():
    return os.path.join(os.path.expanduser("~"), ".config", "pindral", "agents.json")


def read_registry():
    try:
        with open(registry_path(), "r", encoding="utf-8") as f:
            data = json.load(f)
    except RecursionError:
        # Rewriting it as empty would forget every connection; the app refuses it the same way.
        raise PindralError("agents.json is nested too deeply to be read") from None
    except (OSError, ValueError):
        return {}
    return data if isinstance(data, dict) else {}


def write_registry(registry):
    """Writes the registry atomically, keeping every key the app or this tool stored."""
    path = registry_path()
    folder = os.path.dirname(path)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    text = json.dumps(registry, indent=2, sort_keys=True, ensure_ascii=False) + "\n"
    fd, temp = tempfile.mkstemp(prefix=".pindral-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(temp, 0o600)
        os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise


def connected_workspaces(registry):
    workspaces = registry.get("workspaces")
    if not isinstance(workspaces, dict):
        return {}
    return {k: v for k, v in workspaces.items() if isinstance(v, dict)}


def folder_choice(registry, folder):
    """The workspace chosen for `folder` or the nearest folder above it."""
    locations = registry.get("locations")
    if not isinstance(locations, dict):
        return None
    best, best_len = None, -1
    folder = os.path.realpath(folder)
    for path, workspace in locations.items():
        if not isinstance(workspace, str):
            continue
        real = os.path.realpath(path)
        inside = folder == real or folder.startswith(real.rstrip(os.sep) + os.sep)
        if inside and len(real) > best_len:
            best, best_len = workspace, len(real)
    return best


def choose_workspace(requested):
    """Answers (workspace id or None, keyring account)."""
    registry = read_registry()
    workspaces = connected_workspaces(registry)
    if requested:
        return requested, requested
    if not workspaces:
        # Earlier app versions kept a single token under a fixed account and no registry.
        return None, LEGACY_ACCOUNT
    chosen = folder_choice(registry, os.getcwd())
    if chosen in workspaces:
        return chosen, chosen
    if len(workspaces) == 1:
        only = next(iter(workspaces))
        return only, only
    names = ", ".join(f"{k} ({v.get('name', '')})" for k, v in sorted(workspaces.items()))
    raise PindralError(
        "several workspaces are connected: " + names +
        ". Run `use WORKSPACE` in this folder or pass --workspace.")


def keyring_environment():
    """The environment for the keyring tool. MCP clients start servers with little more than
    HOME, PATH and USER: without DBUS_SESSION_BUS_ADDRESS, secret-tool would try to start a bus
    of its own and fail. The user's session bus listens on the socket "bus" in the per-user
    runtime folder, so it is named from there when the environment does not name it."""
    env = dict(os.environ)
    if env.get("DBUS_SESSION_BUS_ADDRESS"):
        return env
    runtime = env.get("XDG_RUNTIME_DIR") or f"/run/user/{os.getuid()}"
    bus = os.path.join(runtime, "bus")
    try:
        info = os.stat(bus)
    except OSError:
        return env
    # Only the user's own socket: another account's bus would answer with its keyring.
    if stat.S_ISSOCK(info.st_mode) and info.st_uid == os.getuid():
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
        env.setdefault("XDG_RUNTIME_DIR", runtime)
    return env


def read_token(account):
    env = None
    if sys.platform == "darwin":
        command = ["/usr/bin/security", "find-generic-password", "-s", TOKEN_SERVICE, "-a",
                   account, "-w"]
    else:
        tool = shutil.which("secret-tool")
        if tool is None:
            raise PindralError("secret-tool is not installed (package libsecret-tools)")
        command = [tool, "lookup", "service", TOKEN_SERVICE, "account", account]
        env = keyring_environment()
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                              env=env)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise PindralError(f"the keyring could not be reached ({e})") from None
    token = done.stdout.decode("utf-8", "replace").strip()
    problem = done.stderr.decode("utf-8", "replace").strip()
    # Both tools end with a status of their own and say nothing more when no item matches; any
    # complaint on standard error means the keyring itself did not answer.
    if done.returncode != 0 and problem:
        reason = problem.splitlines()[-1]
        raise PindralError(f"the keyring could not be reached ({reason})")
    if done.returncode != 0 or not token:
        if account == LEGACY_ACCOUNT:
            raise PindralError(
                "no Pindral workspace is connected: connect one in the Pindral desktop app "
                "(Settings, Integrations)")
        raise PindralError(f"no API token for workspace {account}: connect it again in the "
                           "Pindral desktop app")
    return token


# --- Service ---------------------------------------------------------------------------------


class Service:
    def __init__(self, origin, token):
        self.origin = origin.rstrip("/")
        self.token = token
        self.region = None

    def request(self, method, path, body=None):
        try:
            return self._send(method, path, body)
        except urllib.error.HTTPError as e:
            answer = _json_or_none(e.read())
            code = answer.get("code") if isinstance(answer, dict) else None
            if e.code == 404 and code == "workspace_location_changed" and self.region is None:
                self._find_region(path)
                return self._send(method, path, body)
            raise PindralError(_http_message(e.code, answer)) from None

    def _send(self, method, path, body):
        if self.region:
            path = f"/regions/{self.region}{path}"
        data = None
        headers = {"Authorization": f"Bearer {self.token}", "Accept": "application/json",
                   "X-Pindral-Client": "agent-skill"}
        if body is not None:
            data = json.dumps(body).encode("utf-8")
            headers["Content-Type"] = "application/json"
        req = urllib.request.Request(self.origin + path, data=data, method=method,
                                     headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=REQUEST_TIMEOUT) as resp:
                raw = resp.read()
        except urllib.error.URLError as e:
            if isinstance(e, urllib.error.HTTPError):
                raise
            raise PindralError(f"could not reach Pindral at {self.origin}: {e.reason}") from None
        answer = _json_or_none(raw)
        if answer is None and raw.strip():
            raise PindralError("Pindral returned an unreadable answer")
        return answer

    def _find_region(self, path):
        parts = path.split("/")
        if len(parts) < 3 or parts[1] != "workspaces":
            return
        saved, self.region = self.region, None
        try:
            answer = self._send("GET", f"/routing/workspaces/{parts[2]}", None)
        except urllib.error.HTTPError:
            answer = None
        region = answer.get("region") if isinstance(answer, dict) else None
        self.region = region if isinstance(region, str) and region else saved


def _json_or_none(raw):
    try:
        return json.loads(raw.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        return None


def _http_message(status, answer):
    text = answer.get("error") if isinstance(answer, dict) else None
    if status == 409:
        return "This note changed in another session. Read it again and redo the change."
    if status in (401, 403) and not text:
        text = "the API token was refused (revoked, expired, or without access)"
    return f"{text or 'request failed'} (HTTP {status})"


def workspace_path(workspace, rest=""):
    return "/workspaces/" + urllib.parse.quote(workspace, safe="") + rest


def list_items(answer):
    if isinstance(answer, list):
        return answer, None
    if not isinstance(answer, dict):
        return [], None
    for key in ("items", "notes", "pages"):
        if isinstance(answer.get(key), list):
            items = answer[key]
            break
    else:
        items = []
    cursor = answer.get("cursor") or answer.get("next_cursor")
    return items, cursor if isinstance(cursor, str) and cursor else None


def _paged(service, path, query, limit=None):
    """Reads a paged list, following the service's cursor, until `limit` items or the end."""
    items, cursor = [], None
    for _ in range(MAX_LIST_PAGES):
        page = dict(query, limit=min(limit - len(items), PAGE_SIZE) if limit else PAGE_SIZE)
        if cursor:
            page["cursor"] = cursor
        answer = service.request("GET", path + "?" + urllib.parse.urlencode(page))
        found, cursor = list_items(answer)
        items.extend(n for n in found if isinstance(n, dict))
        if not cursor or (limit and len(items) >= limit):
            break
    return items[:limit] if limit else items


def recent_notes(service, workspace, limit=None):
    """Notes newest first, as the service orders its document list: trashed notes and the
    workspace's home page are not in it. Only the first `limit` are read."""
    return _paged(service, workspace_path(workspace, "/documents"), {}, limit)


def all_notes(service, workspace):
    """Every note that is not in the trash, with its body, newest first."""
    notes = _paged(service, workspace_path(workspace, "/notes"), {"deleted": "exclude"})
    notes = [n for n in notes if not n.get("deleted_at")]
    notes.sort(key=lambda n: str(n.get("updated_at") or ""), reverse=True)
    return notes


def note_line(note):
    title = note.get("title") or "Untitled"
    return f"{note.get('id', '?')}\t{note.get('updated_at', '')}\t{title}"


# --- Commands --------------------------------------------------------------------------------


def read_body(args):
    if args.body is not None:
        return args.body
    if args.body_file == "-":
        if _serving_mcp:
            raise PindralError("--body-file - is not available through MCP; pass --body")
        return sys.stdin.read()
    try:
        with open(args.body_file, "r", encoding="utf-8") as f:
            return f.read()
    except OSError as e:
        raise PindralError(f"cannot read {args.body_file}: {e.strerror}") from None


def cmd_workspaces(args, out):
    registry = read_registry()
    workspaces = connected_workspaces(registry)
    if not workspaces:
        print("No workspace is connected.", file=out)
        return
    here = folder_choice(registry, os.getcwd())
    if args.json:
        print(json.dumps({"workspaces": workspaces, "current": here}, indent=2), file=out)
        return
    for key, value in sorted(workspaces.items()):
        mark = "*" if key == here or len(workspaces) == 1 else " "
        print(f"{mark} {key}\t{value.get('name', '')}", file=out)


def cmd_use(args, out):
    registry = read_registry()
    if args.workspace_id not in connected_workspaces(registry):
        raise PindralError(f"workspace {args.workspace_id} is not connected on this computer")
    locations = registry.get("locations")
    if not isinstance(locations, dict):
        locations = {}
    locations[os.path.realpath(os.getcwd())] = args.workspace_id
    registry["locations"] = locations
    write_registry(registry)
    print(f"Using {args.workspace_id} in {os.getcwd()}.", file=out)


def connect(args):
    workspace, account = choose_workspace(args.workspace)
    origin = os.environ.get("PINDRAL_API_ORIGIN") or DEFAULT_API_ORIGIN
    service = Service(origin, read_token(account))
    if workspace is None:
        own = service.request("GET", "/workspace")
        workspace = own.get("id") if isinstance(own, dict) else None
        if not isinstance(workspace, str) or not workspace:
            raise PindralError("Pindral did not name the token's workspace")
    return service, workspace


def cmd_list(args, out):
    service, workspace = connect(args)
    notes = recent_notes(service, workspace, args.limit)
    if args.json:
        print(json.dumps(notes, indent=2, ensure_ascii=False), file=out)
    elif not notes:
        print("No notes.", file=out)
    for note in [] if args.json else notes:
        print(note_line(note), file=out)


def cmd_search(args, out):
    service, workspace = connect(args)
    needle = args.text.casefold()
    found = []
    for note in all_notes(service, workspace):
        hay = " ".join(str(note.get(k) or "") for k in ("title", "excerpt", "body")).casefold()
        if needle in hay:
            found.append(note)
            if args.limit and len(found) >= args.limit:
                break
    if args.json:
        print(json.dumps(found, indent=2, ensure_ascii=False), file=out)
    elif not found:
        print(f"No note mentions {args.text!r}.", file=out)
    for note in [] if args.json else found:
        print(note_line(note), file=out)


def get_note(service, workspace, note_id):
    answer = service.request("GET", workspace_path(workspace, "/notes/" + _quote(note_id)))
    note = answer.get("note", answer) if isinstance(answer, dict) else None
    if not isinstance(note, dict):
        raise PindralError("Pindral returned no note")
    return note


def _quote(value):
    return urllib.parse.quote(value, safe="")


def cmd_read(args, out):
    service, workspace = connect(args)
    note = get_note(service, workspace, args.note_id)
    if args.json:
        print(json.dumps(note, indent=2, ensure_ascii=False), file=out)
        return
    print(f"Title: {note.get('title') or 'Untitled'}", file=out)
    print(f"Updated: {note.get('updated_at', '')}  Revision: {note.get('revision', '')}", file=out)
    print("", file=out)
    out.write(note.get("body") or "")
    if not (note.get("body") or "").endswith("\n"):
        out.write("\n")


def cmd_create(args, out):
    body = read_body(args) if (args.body is not None or args.body_file) else ""
    service, workspace = connect(args)
    payload = {"title": args.title, "body": body}
    if args.collection:
        payload["collection_id"] = args.collection
    answer = service.request("POST", workspace_path(workspace, "/notes"), payload)
    note = answer.get("note", answer) if isinstance(answer, dict) else {}
    if args.json:
        print(json.dumps(note, indent=2, ensure_ascii=False), file=out)
    else:
        print(f"Created {note.get('id', '?')}\t{note.get('title', args.title)}", file=out)


def cmd_update(args, out):
    body = read_body(args)
    service, workspace = connect(args)
    note = get_note(service, workspace, args.note_id)
    if args.append:
        old = note.get("body") or ""
        body = old + ("" if not old or old.endswith("\n") else "\n") + body
    payload = {"body": body, "revision": note.get("revision")}
    path = workspace_path(workspace, "/notes/" + _quote(args.note_id) + "/content")
    answer = service.request("PATCH", path, payload)
    if args.json:
        print(json.dumps(answer, indent=2, ensure_ascii=False), file=out)
    else:
        revision = answer.get("revision") if isinstance(answer, dict) else None
        print(f"Updated {args.note_id} (revision {revision})", file=out)


def build_parser():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--workspace", help="workspace identifier (default: the connected one)")
    common.add_argument("--json", action="store_true", help="print JSON")
    parser = argparse.ArgumentParser(prog="pindral.py", description=__doc__.splitlines()[0])
    parser.add_argument("--version", action="version", version=VERSION)
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("workspaces", parents=[common], help="list connected workspaces")
    p.set_defaults(run=cmd_workspaces)
    p = sub.add_parser("use", parents=[common], help="use a workspace in this folder")
    p.add_argument("workspace_id")
    p.set_defaults(run=cmd_use)
    p = sub.add_parser("list", parents=[common], help="list notes, newest first")
    p.add_argument("--limit", type=int, default=50)
    p.set_defaults(run=cmd_list)
    p = sub.add_parser("search", parents=[common], help="find notes containing a text")
    p.add_argument("text")
    p.add_argument("--limit", type=int, default=20)
    p.set_defaults(run=cmd_search)
    p = sub.add_parser("read", parents=[common], help="print a note")
    p.add_argument("note_id")
    p.set_defaults(run=cmd_read)
    p = sub.add_parser("create", parents=[common], help="create a note")
    p.add_argument("--title", required=True)
    p.add_argument("--collection", help="collection (folder) identifier")
    group = p.add_mutually_exclusive_group()
    group.add_argument("--body")
    group.add_argument("--body-file")
    p.set_defaults(run=cmd_create)
    p = sub.add_parser("update", parents=[common], help="replace or extend a note's body")
    p.add_argument("note_id")
    p.add_argument("--append", action="store_true", help="add to the end of the body")
    group = p.add_mutually_exclusive_group(required=True)
    group.add_argument("--body")
    group.add_argument("--body-file")
    p.set_defaults(run=cmd_update)
    return parser


def run(argv, out, err):
    """Runs one command line; answers the exit status."""
    parser = build_parser()
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            args = parser.parse_args(argv)
    except SystemExit as e:
        return e.code if isinstance(e.code, int) else 2
    try:
        args.run(args, out)
    except PindralError as e:
        print(f"pindral: {e}", file=err)
        return 1
    return 0


# --- MCP server ------------------------------------------------------------------------------

# The protocol versions this server speaks, newest first; initialize answers the client's version
# when it is one of them, else the newest.
MCP_PROTOCOLS = ("2025-06-18", "2025-03-26", "2024-11-05")
TOOL = {
    "name": "pindral",
    "description": (
        "Work with the user's Pindral notes. `args` is the command line of the Pindral tool as a "
        "list of words. Commands: workspaces; use WORKSPACE; list [--limit N]; search TEXT "
        "[--limit N]; read NOTE_ID; create --title TITLE [--body TEXT]; update NOTE_ID --body "
        "TEXT [--append]. Every command takes --workspace WORKSPACE and --json."),
    "inputSchema": {
        "type": "object",
        "properties": {
            "args": {"type": "array", "items": {"type": "string"},
                     "description": "for example [\"search\", \"roadmap\"]"},
            "command": {"type": "string",
                        "description": "the same command line as one text, if args is absent"},
        },
    },
}


def mcp_answer(message):
    """Answers one JSON-RPC message, or None for a notification."""
    if not isinstance(message, dict) or message.get("jsonrpc") != "2.0" or \
            not isinstance(message.get("method"), str):
        return _rpc_error(message.get("id") if isinstance(message, dict) else None, -32600,
                          "Invalid Request")
    method, ident = message["method"], message.get("id")
    is_notification = "id" not in message
    params = message.get("params") if isinstance(message.get("params"), dict) else {}
    if method == "initialize":
        version = params.get("protocolVersion")
        result = {
            "protocolVersion": version if version in MCP_PROTOCOLS else MCP_PROTOCOLS[0],
            "capabilities": {"tools": {}},
            "serverInfo": {"name": "pindral", "version": VERSION},
        }
    elif method == "ping":
        result = {}
    elif method == "tools/list":
        result = {"tools": [TOOL]}
    elif method == "tools/call":
        if params.get("name") != "pindral":
            return None if is_notification else _rpc_error(ident, -32602, "Unknown tool")
        result = mcp_call(params.get("arguments"))
    elif is_notification:
        return None
    else:
        return _rpc_error(ident, -32601, "Method not found")
    return None if is_notification else {"jsonrpc": "2.0", "id": ident, "result": result}


def mcp_call(arguments):
    arguments = arguments if isinstance(arguments, dict) else {}
    argv = arguments.get("args")
    if argv is None and isinstance(arguments.get("command"), str):
        try:
            argv = shlex.split(arguments["command"])
        except ValueError as e:
            return _tool_text(f"pindral: {e}", True)
    if not isinstance(argv, list) or not argv or not all(isinstance(a, str) for a in argv):
        return _tool_text("pindral: pass the command line as `args`, a list of words", True)
    out, err = io.StringIO(), io.StringIO()
    try:
        status = run(argv, out, err)
    except Exception as e:  # a failing command must never end the server
        status, err = 1, io.StringIO(f"pindral: {e}")
    text = out.getvalue() + err.getvalue()
    return _tool_text(text or ("done" if status == 0 else "failed"), status != 0)


def _tool_text(text, is_error):
    return {"content": [{"type": "text", "text": text}], "isError": is_error}


def _rpc_error(ident, code, text):
    return {"jsonrpc": "2.0", "id": ident, "error": {"code": code, "message": text}}


def serve_mcp(stdin, stdout):
    global _serving_mcp
    _serving_mcp = True
    for line in stdin:
        line = line.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except (ValueError, RecursionError):
            answer = _rpc_error(None, -32700, "Parse error")
        else:
            if isinstance(message, list):
                answers = [a for a in (mcp_answer(m) for m in message) if a is not None]
                answer = answers or None
            else:
                answer = mcp_answer(message)
        if answer is not None:
            stdout.write(json.dumps(answer, ensure_ascii=False) + "\n")
            stdout.flush()
    return 0


def main():
    if sys.argv[1:] == ["mcp"]:
        stdin = io.TextIOWrapper(sys.stdin.buffer, encoding="utf-8")
        return serve_mcp(stdin, sys.stdout)
    return run(sys.argv[1:], sys.stdout, sys.stderr)


if __name__ == "__main__":
    sys.exit(main())

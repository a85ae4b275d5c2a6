"""A small stand-in for the Pindral service's notes API, for testing the skill's script.

It serves one workspace to one bearer token: the note and document lists (two notes per page,
with a cursor), single notes, note creation, and content updates with revision checks. The
skill's end-to-end tests (test_real_service.py) run against the real service; this stand-in is
for what the service cannot be made to do on cue, such as a note changing between a read and a
write. Run as a program it
prints "PORT <n>" and serves until its standard input closes:

    python3 fake_service.py WORKSPACE TOKEN
"""

import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE_SIZE = 2


class FakeService:
    def __init__(self, workspace, token):
        self.workspace = workspace
        self.token = token
        self.requests = []  # (method, path, body or None)
        self.notes = {}
        self.lock = threading.Lock()
        self.add_note("n1", "Roadmap", "Ship the **desktop** app.\n", "2025-01-01T10:00:00Z")
        self.add_note("n2", "Meeting notes", "Talked about the roadmap.\n", "2025-01-03T10:00:00Z")
        self.add_note("n3", "Groceries", "milk\n", "2025-01-02T10:00:00Z")
        self.add_note("n4", "Old", "gone\n", "2025-01-04T10:00:00Z", deleted=True)
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self.thread = None

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def add_note(self, note_id, title, body, updated, deleted=False):
        self.notes[note_id] = {
            "id": note_id, "workspace_id": self.workspace, "title": title, "body": body,
            "revision": 1, "updated_at": updated, "deleted_at": updated if deleted else None,
            "excerpt": body[:40],
        }

    def start(self):
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def _handler(self):
        service = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self, status, value):
                data = json.dumps(value).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _handle(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                body = json.loads(raw) if raw else None
                with service.lock:
                    service.requests.append((method, self.path, body))
                    status, value = service.route(method, self.path, body,
                                                  self.headers.get("Authorization"))
                self._answer(status, value)

            def do_GET(self):
                self._handle("GET")

            def do_POST(self):
                self._handle("POST")

            def do_PATCH(self):
                self._handle("PATCH")

        return Handler

    def list_page(self, kind, query):
        """A page of the note list (by id, bodies included, trashed notes unless excluded) or
        of the document list (newest first, summaries, no trashed notes), as the service
        answers them, but at most PAGE_SIZE a page whatever the limit asked."""
        if kind == "notes":
            rows = sorted(self.notes.values(), key=lambda n: n["id"])
            if query.get("deleted") == ["exclude"]:
                rows = [n for n in rows if n["deleted_at"] is None]
        else:
            rows = sorted((n for n in self.notes.values() if n["deleted_at"] is None),
                          key=lambda n: (n["updated_at"], n["id"]), reverse=True)
            rows = [{k: v for k, v in n.items() if k != "body"} for n in rows]
        start = int(query.get("cursor", ["0"])[0])
        size = min(int(query.get("limit", ["100"])[0]), PAGE_SIZE)
        more = start + size < len(rows)
        return {"items": [dict(n) for n in rows[start:start + size]],
                "cursor": str(start + size) if more else None}

    def route(self, method, path, body, authorization):
        if authorization != f"Bearer {self.token}":
            return 401, {"error": "Invalid API token.", "code": "unauthorized"}
        url = urllib.parse.urlsplit(path)
        parts = [urllib.parse.unquote(p) for p in url.path.split("/")[1:]]
        if parts == ["workspace"] and method == "GET":
            return 200, {"id": self.workspace, "pages_ready": True}
        if len(parts) < 3 or parts[0] != "workspaces" or parts[2] not in ("notes", "documents"):
            return 404, {"error": "Not found.", "code": "not_found"}
        if parts[1] != self.workspace:
            return 403, {"error": "This workspace is not available.", "code": "forbidden"}
        if len(parts) == 3 and method == "GET":
            return 200, self.list_page(parts[2], urllib.parse.parse_qs(url.query))
        if parts[2] != "notes":
            return 404, {"error": "Not found.", "code": "not_found"}
        if len(parts) == 3 and method == "POST":
            note_id = f"n{len(self.notes) + 1}"
            self.add_note(note_id, body["title"], body.get("body", ""), "2025-02-01T00:00:00Z")
            return 201, dict(self.notes[note_id])
        note = self.notes.get(parts[3]) if len(parts) >= 4 else None
        if note is None:
            return 404, {"error": "Note not found.", "code": "not_found"}
        if len(parts) == 4 and method == "GET":
            return 200, dict(note)
        if len(parts) == 5 and parts[4] == "content" and method == "PATCH":
            if body.get("revision") != note["revision"]:
                return 409, {"error": "Revision conflict.", "code": "conflict"}
            note["body"] = body["body"]
            note["revision"] += 1
            return 200, {"id": note["id"], "revision": note["revision"]}
        return 405, {"error": "This method is not allowed here."}


if __name__ == "__main__":
    fake = FakeService(sys.argv[1], sys.argv[2]).start()
    print(f"PORT {fake.server.server_address[1]}", flush=True)
    sys.stdin.read()
    fake.stop()

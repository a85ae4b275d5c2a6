"""Tests of the skill's command-line tool and MCP server against a fake notes service.

The script runs as a separate process, the way agents run it, with a temporary home folder (the
registry) and a stand-in `secret-tool` on PATH that answers from a JSON file (the keyring).
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "pindral", "scripts", "pindral.py")
sys.path.insert(0, HERE)

from fake_service import FakeService  # noqa: E402

TOKEN = "pdl_" + "T" * 43
WORKSPACE = "us-west-2:user-1"

FAKE_SECRET_TOOL = """#!/usr/bin/env python3
import json, os, sys
args = sys.argv[1:]
if args[:1] != ["lookup"] or args[1:3] != ["service", "Pindral API token"] or args[3] != "account":
    sys.exit(2)
if os.environ.get("FAKE_BUS_LOG"):
    with open(os.environ["FAKE_BUS_LOG"], "w") as f:
        f.write(os.environ.get("DBUS_SESSION_BUS_ADDRESS", "(none)"))
if not os.environ.get("DBUS_SESSION_BUS_ADDRESS") and os.environ.get("FAKE_NEEDS_BUS"):
    sys.stderr.write("secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY\\n")
    sys.exit(1)
with open(os.environ["FAKE_KEYRING"]) as f:
    token = json.load(f).get(args[4])
if token is None:
    sys.exit(1)
sys.stdout.write(token)
"""


class ScriptTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        self.home = os.path.join(root, "home")
        self.work = os.path.join(root, "work", "project")
        bin_dir = os.path.join(root, "bin")
        for d in (self.home, self.work, bin_dir):
            os.makedirs(d)
        tool = os.path.join(bin_dir, "secret-tool")
        with open(tool, "w") as f:
            f.write(FAKE_SECRET_TOOL)
        os.chmod(tool, 0o755)
        self.keyring = os.path.join(root, "keyring.json")
        self.set_keyring({WORKSPACE: TOKEN})
        self.service = FakeService(WORKSPACE, TOKEN).start()
        self.env = dict(os.environ, HOME=self.home, FAKE_KEYRING=self.keyring,
                        PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                        PINDRAL_API_ORIGIN=self.service.origin)
        self.set_registry({"workspaces": {WORKSPACE: {"name": "Personal"}}, "locations": {}})

    def tearDown(self):
        self.service.stop()
        self.tmp.cleanup()

    def set_keyring(self, items):
        with open(self.keyring, "w") as f:
            json.dump(items, f)

    def registry_file(self):
        return os.path.join(self.home, ".config", "pindral", "agents.json")

    def set_registry(self, registry):
        os.makedirs(os.path.dirname(self.registry_file()), exist_ok=True)
        with open(self.registry_file(), "w") as f:
            json.dump(registry, f)

    def run_script(self, *args, stdin="", cwd=None):
        return subprocess.run([sys.executable, SCRIPT, *args], input=stdin, text=True,
                              capture_output=True, env=self.env, cwd=cwd or self.work, timeout=60)

    def test_list_follows_pages_skips_trashed_and_sorts_newest_first(self):
        done = self.run_script("list")
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual([line.split("\t")[0] for line in lines], ["n2", "n3", "n1"])
        self.assertIn("\tMeeting notes", lines[0])
        paths = [p for m, p, b in self.service.requests]
        self.assertEqual(paths, ["/workspaces/us-west-2%3Auser-1/documents?limit=50",
                                 "/workspaces/us-west-2%3Auser-1/documents?limit=48&cursor=2"])

    def test_search_read_create_and_update(self):
        found = self.run_script("search", "ROADMAP")
        self.assertEqual([ln.split("\t")[0] for ln in found.stdout.splitlines()], ["n2", "n1"])
        read = self.run_script("read", "n1")
        self.assertEqual(read.returncode, 0, read.stderr)
        self.assertIn("Title: Roadmap", read.stdout)
        self.assertTrue(read.stdout.endswith("Ship the **desktop** app.\n"))

        created = self.run_script("create", "--title", "Plan", "--body-file", "-",
                                  stdin="# Steps\n- one\n")
        self.assertEqual(created.returncode, 0, created.stderr)
        self.assertIn("Created n5", created.stdout)
        self.assertEqual(self.service.notes["n5"]["body"], "# Steps\n- one\n")

        updated = self.run_script("update", "n1", "--append", "--body", "More.")
        self.assertEqual(updated.returncode, 0, updated.stderr)
        self.assertEqual(self.service.notes["n1"]["body"], "Ship the **desktop** app.\nMore.")
        method, path, body = self.service.requests[-1]
        self.assertEqual((method, path), ("PATCH", "/workspaces/us-west-2%3Auser-1/notes/n1/content"))
        self.assertEqual(body["revision"], 1)

    def test_a_stale_revision_is_reported_as_a_conflict(self):
        self.service.notes["n1"]["revision"] = 7
        original = self.service.route

        def stale(method, path, body, auth):  # the note changes between the read and the write
            if method == "PATCH":
                self.service.notes["n1"]["revision"] = 8
            return original(method, path, body, auth)

        self.service.route = stale
        done = self.run_script("update", "n1", "--body", "x")
        self.assertEqual(done.returncode, 1)
        self.assertIn("changed in another session", done.stderr)

    def test_workspace_choice_by_folder_and_the_use_command(self):
        other = "team-2"
        self.set_registry({"workspaces": {WORKSPACE: {"name": "Personal"}, other: {"name": "T"}},
                           "locations": {}, "pages": {"keep": [1, 2]}, "extra": True})
        ambiguous = self.run_script("list")
        self.assertEqual(ambiguous.returncode, 1)
        self.assertIn("several workspaces are connected", ambiguous.stderr)

        parent = os.path.dirname(self.work)
        used = self.run_script("use", WORKSPACE, cwd=parent)
        self.assertEqual(used.returncode, 0, used.stderr)
        with open(self.registry_file()) as f:
            registry = json.load(f)
        self.assertEqual(registry["locations"], {os.path.realpath(parent): WORKSPACE})
        self.assertEqual(registry["pages"], {"keep": [1, 2]})
        self.assertTrue(registry["extra"])
        self.assertEqual(os.stat(self.registry_file()).st_mode & 0o777, 0o600)

        # A subfolder uses the nearest folder choice above it.
        self.assertEqual(self.run_script("list").returncode, 0)
        self.assertNotEqual(self.run_script("use", "not-connected").returncode, 0)

        wrong = self.run_script("list", "--workspace", other)
        self.assertEqual(wrong.returncode, 1)
        self.assertIn("no API token for workspace team-2", wrong.stderr)

    def test_without_a_registry_the_legacy_token_names_its_workspace(self):
        os.remove(self.registry_file())
        self.set_keyring({"pindral": TOKEN})
        done = self.run_script("list")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.service.requests[0][1], "/workspace")
        self.set_keyring({})
        missing = self.run_script("list")
        self.assertEqual(missing.returncode, 1)
        self.assertIn("no Pindral workspace is connected", missing.stderr)

    def test_a_refused_token_is_explained(self):
        self.set_keyring({WORKSPACE: "pdl_" + "X" * 43})
        done = self.run_script("list")
        self.assertEqual(done.returncode, 1)
        self.assertIn("Invalid API token. (HTTP 401)", done.stderr)
        self.assertNotIn("pdl_", done.stderr + done.stdout)

    def test_the_session_bus_is_found_in_the_runtime_folder(self):
        # As MCP clients start servers: no bus address and no runtime folder in the environment.
        runtime = os.path.join(self.tmp.name, "runtime")
        os.makedirs(runtime)
        bus_log = os.path.join(self.tmp.name, "bus.log")
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        # A runtime folder without a bus (/run/user/UID, the fallback, may hold a real one here).
        self.env.update(FAKE_NEEDS_BUS="1", FAKE_BUS_LOG=bus_log, XDG_RUNTIME_DIR=runtime)
        down = self.run_script("list")
        self.assertEqual(down.returncode, 1)
        self.assertIn("the keyring could not be reached (secret-tool: Cannot autolaunch D-Bus",
                      down.stderr)
        self.assertNotIn("no API token", down.stderr)

        # A socket named "bus" in the runtime folder is the session bus (the folder comes from
        # XDG_RUNTIME_DIR here because /run/user/UID is not this test's to create; the integration
        # test covers that one).
        with socket.socket(socket.AF_UNIX) as bus:
            bus.bind(os.path.join(runtime, "bus"))
            done = self.run_script("list")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(bus_log) as f:
            self.assertEqual(f.read(), "unix:path=" + os.path.join(runtime, "bus"))

        # A plain file is not a bus; a named bus is left as it is.
        os.remove(os.path.join(runtime, "bus"))
        with open(os.path.join(runtime, "bus"), "w"):
            pass
        self.assertIn("could not be reached", self.run_script("list").stderr)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/elsewhere"
        self.assertEqual(self.run_script("list").returncode, 0)
        with open(bus_log) as f:
            self.assertEqual(f.read(), "unix:path=/elsewhere")

    def test_a_deeply_nested_registry_or_message_is_refused_not_fatal(self):
        with open(self.registry_file(), "w") as f:
            f.write("[" * 1000000 + "]" * 1000000)
        done = self.run_script("list")
        self.assertEqual(done.returncode, 1)
        self.assertIn("agents.json is nested too deeply", done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        served = self.run_script("mcp", stdin="[" * 1000000 + "]" * 1000000 + "\n" + json.dumps(
            {"jsonrpc": "2.0", "id": 1, "method": "ping"}) + "\n")
        self.assertEqual(served.returncode, 0, served.stderr[-500:])
        answers = [json.loads(line) for line in served.stdout.splitlines()]
        self.assertEqual(answers[0]["error"]["code"], -32700)
        self.assertEqual(answers[1], {"jsonrpc": "2.0", "id": 1, "result": {}})

    def test_initialize_answers_only_versions_the_server_speaks(self):
        cases = [("2024-11-05", "2024-11-05"), ("2025-03-26", "2025-03-26"),
                 ("2099-01-01", "2025-06-18"), (7, "2025-06-18"), (None, "2025-06-18")]
        stdin = "".join(json.dumps({"jsonrpc": "2.0", "id": i, "method": "initialize",
                                    "params": {"protocolVersion": asked}}) + "\n"
                        for i, (asked, _) in enumerate(cases))
        done = self.run_script("mcp", stdin=stdin)
        answers = [json.loads(line)["result"]["protocolVersion"] for line in done.stdout.splitlines()]
        self.assertEqual(answers, [want for _, want in cases])

    def test_mcp_server_handshake_tools_and_calls(self):
        messages = [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                        "clientInfo": {"name": "test", "version": "1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
            {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
             "params": {"name": "pindral", "arguments": {"args": ["list"]}}},
            {"jsonrpc": "2.0", "id": 4, "method": "tools/call",
             "params": {"name": "pindral", "arguments": {"command": "read n404"}}},
            {"jsonrpc": "2.0", "id": 5, "method": "tools/call",
             "params": {"name": "pindral",
                        "arguments": {"args": ["create", "--title", "X", "--body-file", "-"]}}},
            {"jsonrpc": "2.0", "id": 6, "method": "resources/list"},
        ]
        stdin = "".join(json.dumps(m) + "\n" for m in messages) + "not json\n"
        done = self.run_script("mcp", stdin=stdin)
        self.assertEqual(done.returncode, 0, done.stderr)
        answers = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual([a.get("id") for a in answers], [1, 2, 3, 4, 5, 6, None])
        init = answers[0]["result"]
        self.assertEqual(init["protocolVersion"], "2025-06-18")
        self.assertEqual(init["serverInfo"]["name"], "pindral")
        self.assertIn("tools", init["capabilities"])
        self.assertEqual([t["name"] for t in answers[1]["result"]["tools"]], ["pindral"])
        listed = answers[2]["result"]
        self.assertFalse(listed["isError"])
        self.assertIn("n2\t", listed["content"][0]["text"])
        self.assertTrue(answers[3]["result"]["isError"])
        self.assertIn("Note not found.", answers[3]["result"]["content"][0]["text"])
        self.assertTrue(answers[4]["result"]["isError"])  # stdin is the protocol in MCP mode
        self.assertEqual(answers[5]["error"]["code"], -32601)
        self.assertEqual(answers[6]["error"]["code"], -32700)


if __name__ == "__main__":
    unittest.main()

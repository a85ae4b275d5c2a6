"""Starts the MCP server that Claude Desktop's settings file registers, the way Claude Desktop
starts it (the registered command and arguments, line-delimited JSON-RPC on its standard input
and output), and works with the connected workspace's notes through it against the local Pindral
service: the handshake, the tool list, then create, list, search, read and update calls.

    python3 mcp_client_check.py HOME WORKSPACE [--bare-env]

The service is the one named by PINDRAL_TEST_SERVICE_ORIGIN; with --bare-env the server gets only
HOME, LOGNAME, PATH, SHELL, TERM and USER, as MCP clients start servers, so it must find the
session bus and the service (its built-in address) by itself; the server reads the workspace's
token from the keyring, where the app stored it. Exits 0 when everything holds, after printing
one JSON line with the identifiers of the notes it made ({"roadmap": ..., "meeting": ...}), so
the caller can check them on the service.
"""

import json
import os
import subprocess
import sys


def fail(message):
    print(f"mcp_client_check: {message}", file=sys.stderr)
    sys.exit(1)


class Client:
    def __init__(self, command, env):
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=env)
        self.next_id = 1

    def send(self, message):
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def ask(self, method, params=None):
        ident = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": ident, "method": method, **({"params": params}
                                                                         if params else {})})
        line = self.proc.stdout.readline()
        if not line:
            fail("the server closed its output")
        answer = json.loads(line)
        if answer.get("id") != ident:
            fail(f"answer to the wrong request: {line}")
        return answer

    def tool(self, *args):
        """Runs one command line through the tool; answers its text, failing on a tool error."""
        result = self.ask("tools/call", {"name": "pindral", "arguments": {"args": list(args)}})
        result = result.get("result") or fail(f"no result for {args}: {result}")
        text = result["content"][0]["text"]
        if result["isError"]:
            fail(f"{' '.join(args)} failed: {text}")
        return text

    def close(self):
        self.proc.stdin.close()
        try:
            status = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("the server did not end when its input closed")
        if status != 0:
            fail(f"the server ended with status {status}")


def main():
    home, workspace = sys.argv[1:3]
    bare = sys.argv[3:] == ["--bare-env"]
    origin = os.environ.get("PINDRAL_TEST_SERVICE_ORIGIN") or fail("no service origin given")
    config_home = os.environ.get("XDG_CONFIG_HOME") or os.path.join(home, ".config")
    with open(os.path.join(config_home, "Claude", "claude_desktop_config.json")) as f:
        server = json.load(f)["mcpServers"]["pindral"]
    if bare:
        env = {"HOME": home, "LOGNAME": os.environ.get("LOGNAME", "root"),
               "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SHELL": "/bin/sh",
               "TERM": "dumb", "USER": os.environ.get("USER", "root")}
    else:
        env = dict(os.environ, HOME=home, PINDRAL_API_ORIGIN=origin)
    client = Client([server["command"], *server["args"]], env)
    try:
        init = client.ask("initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                         "clientInfo": {"name": "claude-ai", "version": "0"}})
        if init["result"]["serverInfo"]["name"] != "pindral":
            fail(f"unexpected initialize answer: {init}")
        client.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        tools = client.ask("tools/list")
        if [t["name"] for t in tools["result"]["tools"]] != ["pindral"]:
            fail(f"unexpected tool list: {tools}")

        roadmap = json.loads(client.tool("create", "--title", "Roadmap", "--body",
                                         "Ship the desktop app.", "--json"))
        if roadmap.get("workspace_id") != workspace:
            fail(f"the note went to another workspace: {roadmap}")
        meeting = client.tool("create", "--title", "Meeting notes", "--body",
                              "Went through the ROADMAP.").split()[1]

        listed = [line.split("\t") for line in client.tool("list").splitlines()]
        if [(row[0], row[2]) for row in listed] != [(meeting, "Meeting notes"),
                                                    (roadmap["id"], "Roadmap")]:
            fail(f"unexpected note list: {listed}")
        found = [line.split("\t")[0] for line in client.tool("search", "roadmap").splitlines()]
        if found != [meeting, roadmap["id"]]:
            fail(f"unexpected search result: {found}")
        read = client.tool("read", roadmap["id"])
        if "Title: Roadmap" not in read or not read.endswith("Ship the desktop app.\n"):
            fail(f"unexpected note text: {read!r}")
        updated = client.tool("update", roadmap["id"], "--append", "--body",
                              "Reviewed with the team.")
        if "(revision 2)" not in updated:
            fail(f"unexpected update answer: {updated}")
        # A failing command is a tool error, and the server goes on answering.
        missing = client.ask("tools/call", {"name": "pindral", "arguments": {
            "args": ["read", "00000000-0000-4000-8000-000000000000"]}})["result"]
        if not missing["isError"] or "Note not found." not in missing["content"][0]["text"]:
            fail(f"a missing note was not reported: {missing}")
        if client.ask("ping").get("result") != {}:
            fail("the server stopped answering after a failed command")
    finally:
        client.close()
    print(json.dumps({"roadmap": roadmap["id"], "meeting": meeting}))


if __name__ == "__main__":
    main()

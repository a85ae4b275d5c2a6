"""Starts the MCP server that Claude Desktop's settings file registers, the way Claude Desktop
starts it (the registered command and arguments, line-delimited JSON-RPC on its standard input
and output), against a fake notes service, and checks the handshake, the tool list and a call
that lists the connected workspace's notes. Exits 0 when everything holds.

    python3 mcp_client_check.py HOME WORKSPACE TOKEN

The token is the one the app stored in the keyring; the fake service accepts only that one.
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_service import FakeService  # noqa: E402


def fail(message):
    print(f"mcp_client_check: {message}", file=sys.stderr)
    sys.exit(1)


def main():
    home, workspace, token = sys.argv[1:4]
    config_home = os.environ.get("XDG_CONFIG_HOME") or os.path.join(home, ".config")
    with open(os.path.join(config_home, "Claude", "claude_desktop_config.json")) as f:
        server = json.load(f)["mcpServers"]["pindral"]
    service = FakeService(workspace, token).start()
    env = dict(os.environ, HOME=home, PINDRAL_API_ORIGIN=service.origin)
    try:
        proc = subprocess.Popen([server["command"], *server["args"]], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True, env=env)

        def ask(message):
            proc.stdin.write(json.dumps(message) + "\n")
            proc.stdin.flush()
            if "id" not in message:
                return None
            line = proc.stdout.readline()
            if not line:
                fail("the server closed its output")
            answer = json.loads(line)
            if answer.get("id") != message["id"]:
                fail(f"answer to the wrong request: {line}")
            return answer

        init = ask({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                    "params": {"protocolVersion": "2024-11-05", "capabilities": {},
                               "clientInfo": {"name": "claude-ai", "version": "0"}}})
        if init["result"]["serverInfo"]["name"] != "pindral":
            fail(f"unexpected initialize answer: {init}")
        ask({"jsonrpc": "2.0", "method": "notifications/initialized"})
        tools = ask({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
        if [t["name"] for t in tools["result"]["tools"]] != ["pindral"]:
            fail(f"unexpected tool list: {tools}")
        listed = ask({"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                      "params": {"name": "pindral", "arguments": {"args": ["list"]}}})
        result = listed["result"]
        text = result["content"][0]["text"]
        if result["isError"] or "Meeting notes" not in text or "Roadmap" not in text:
            fail(f"listing the notes failed: {text}")
        proc.stdin.close()
        if proc.wait(timeout=30) != 0:
            fail("the server did not end cleanly")
    finally:
        service.stop()
    print("mcp_client_check: handshake, tool list and note list all answered")


if __name__ == "__main__":
    main()

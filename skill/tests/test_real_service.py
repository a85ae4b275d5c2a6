"""The skill's command-line tool against the real local Pindral service.

Accounts and API tokens are made through the service's endpoints; the script runs as a separate
process with a temporary home (the registry) and the keyring stand-in of test_pindral.py, and
what it did is checked through the service's API with the account's own session.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from local_service import LocalService  # noqa: E402
from test_pindral import FAKE_SECRET_TOOL, SCRIPT  # noqa: E402

SERVICE = LocalService()


def setUpModule():
    SERVICE.start()


def tearDownModule():
    SERVICE.stop()


def quote(workspace):
    return workspace.replace(":", "%3A")


class RealServiceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        self.home = os.path.join(root, "home")
        bin_dir = os.path.join(root, "bin")
        os.makedirs(os.path.join(self.home, ".config", "pindral"))
        os.makedirs(bin_dir)
        tool = os.path.join(bin_dir, "secret-tool")
        with open(tool, "w") as f:
            f.write(FAKE_SECRET_TOOL)
        os.chmod(tool, 0o755)
        self.keyring = os.path.join(root, "keyring.json")
        self.env = dict(os.environ, HOME=self.home, FAKE_KEYRING=self.keyring,
                        PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                        PINDRAL_API_ORIGIN=SERVICE.origin)
        self.account = SERVICE.account("skill")

    def tearDown(self):
        self.tmp.cleanup()

    def connect(self, record, workspaces=None):
        """Records the token as the app does: a keyring item and the registry's workspace."""
        workspace = record["workspace_id"]
        with open(self.keyring, "w") as f:
            json.dump({workspace: record["token"]}, f)
        registry = {"workspaces": workspaces or {workspace: {"name": "Personal"}}}
        with open(os.path.join(self.home, ".config", "pindral", "agents.json"), "w") as f:
            json.dump(registry, f)
        return workspace

    def run_script(self, *args, stdin=""):
        return subprocess.run([sys.executable, SCRIPT, *args], input=stdin, text=True,
                              capture_output=True, env=self.env, cwd=self.home, timeout=60)

    def ok(self, *args, stdin=""):
        done = self.run_script(*args, stdin=stdin)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def note(self, workspace, note_id):
        return SERVICE.must("GET", f"/workspaces/{quote(workspace)}/notes/{note_id}",
                            bearer=self.account["access_token"])

    def test_list_search_read_create_and_update(self):
        workspace = self.connect(SERVICE.api_token(self.account))
        self.assertEqual(workspace, self.account["workspace"])

        created = json.loads(self.ok("create", "--title", "Roadmap", "--body-file", "-",
                                     "--json", stdin="# Steps\n- ship\n"))
        roadmap = created["id"]
        self.assertEqual(created["workspace_id"], workspace)
        self.assertEqual(self.note(workspace, roadmap)["body"], "# Steps\n- ship\n")
        meeting = self.ok("create", "--title", "Meeting notes", "--body",
                          "We talked about the ROADMAP.").split("\t")[0].split()[-1]

        # Newest first; the workspace's home page is not a note of the list.
        listed = [line.split("\t") for line in self.ok("list").splitlines()]
        self.assertEqual([(r[0], r[2]) for r in listed],
                         [(meeting, "Meeting notes"), (roadmap, "Roadmap")])

        found = [line.split("\t")[0] for line in self.ok("search", "roadmap").splitlines()]
        self.assertEqual(found, [meeting, roadmap])
        self.assertIn("No note mentions", self.ok("search", "nowhere"))

        read = self.ok("read", roadmap)
        self.assertIn("Title: Roadmap", read)
        self.assertTrue(read.endswith("# Steps\n- ship\n"))

        self.assertIn("(revision 2)", self.ok("update", roadmap, "--append", "--body", "- test"))
        self.assertEqual(self.note(workspace, roadmap)["body"], "# Steps\n- ship\n- test")
        self.ok("update", roadmap, "--body", "Replaced.")
        stored = self.note(workspace, roadmap)
        self.assertEqual((stored["body"], stored["revision"]), ("Replaced.", 3))

        missing = self.run_script("read", "00000000-0000-4000-8000-000000000000")
        self.assertEqual(missing.returncode, 1)
        self.assertIn("Note not found. (HTTP 404)", missing.stderr)

    def test_list_shows_the_newest_notes_of_a_workspace_larger_than_one_page(self):
        workspace = self.connect(SERVICE.api_token(self.account))
        path = f"/workspaces/{quote(workspace)}/notes"
        # The service's note list is ordered by identifier; the newest note has the highest one.
        for i in range(101):
            SERVICE.must("POST", path, {"id": f"00000000-0000-4000-8000-{i:012d}",
                                        "title": f"Old {i}"},
                         bearer=self.account["access_token"], status=201)
        SERVICE.must("POST", path, {"id": "ffffffff-0000-4000-8000-000000000000",
                                    "title": "Newest"},
                     bearer=self.account["access_token"], status=201)
        first = self.ok("list", "--limit", "3").splitlines()
        self.assertEqual(len(first), 3)
        self.assertEqual(first[0].split("\t"), ["ffffffff-0000-4000-8000-000000000000",
                                                first[0].split("\t")[1], "Newest"])
        self.assertEqual(len(self.ok("list", "--limit", "150").splitlines()), 102)
        self.assertEqual(len(self.ok("search", "Old 10").splitlines()), 2)  # 10 and 100

    def test_a_read_only_token_reads_and_a_revoked_one_is_refused(self):
        record = SERVICE.api_token(self.account, write=False, name="Read only")
        self.connect(record)
        self.assertEqual(self.ok("list").strip(), "No notes.")
        refused = self.run_script("create", "--title", "X")
        self.assertEqual(refused.returncode, 1)
        self.assertIn("This API token can only read notes. (HTTP 403)", refused.stderr)

        SERVICE.must("DELETE", "/api-tokens/" + record["id"], bearer=self.account["access_token"])
        revoked = self.run_script("list")
        self.assertEqual(revoked.returncode, 1)
        self.assertIn("This API token is not valid. (HTTP 401)", revoked.stderr)
        self.assertNotIn(record["token"], revoked.stderr + revoked.stdout)

    def test_a_team_workspace_and_the_legacy_token_of_the_own_workspace(self):
        team = SERVICE.must("POST", "/teams", {"name": "Team"},
                            bearer=self.account["access_token"], status=201)
        record = SERVICE.api_token(self.account, team=team["id"])
        self.assertEqual(record["workspace_id"], team["id"])
        self.connect(record, {team["id"]: {"name": "Team"}})
        created = self.ok("create", "--title", "Team plan").split()[1]
        self.assertEqual(self.note(team["id"], created)["title"], "Team plan")

        # No registry: the token kept under "pindral" names its workspace through the service.
        os.remove(os.path.join(self.home, ".config", "pindral", "agents.json"))
        own = SERVICE.api_token(self.account, name="Earlier app")
        with open(self.keyring, "w") as f:
            json.dump({"pindral": own["token"]}, f)
        self.ok("create", "--title", "Mine")
        self.assertEqual([line.split("\t")[2] for line in self.ok("list").splitlines()], ["Mine"])


if __name__ == "__main__":
    unittest.main()

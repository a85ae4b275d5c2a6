// End-to-end tests of installing and updating: an installed copy of the app under a throw-away
// prefix checks a feed served on loopback through its "Check for Updates…" menu item, refuses a
// tampered archive and a wrong signature, postpones the relaunch while edits are unsaved, and
// relaunches into the new version. The archives hold a small stand-in program that records how
// it was started, so they stay small.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, rmSync, symlinkSync, renameSync, writeFileSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { Driver } from "./webdriver.mjs";
import { sleep, until } from "./support.mjs";

const artifacts = process.env.PINDRAL_ARTIFACTS;
const build = path.resolve(path.dirname(process.env.PINDRAL_BIN), "..");
const work = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-update-"));
const prefix = path.join(work, "prefix");
const root = path.join(prefix, "lib/pindral");
const marks = path.join(work, "started.log");
const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }).trim();

// The throw-away signing key; the installed app is told its public half.
const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
const publicKeyBase64 = publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("base64");
const sign = (bytes, key = privateKey) => crypto.sign(null, bytes, key).toString("base64");

// A release archive of `version` whose program records its arguments, then runs `then` (a
// command line) in its place, or ends.
function buildArchive(version, then = "") {
  const tree = path.join(work, "trees", version);
  const top = path.join(tree, `pindral-${version}`);
  mkdirSync(path.join(top, "bin"), { recursive: true });
  writeFileSync(path.join(top, "bin/pindral"), `#!/bin/sh\necho "${version} $*" >> "${marks}"\n${then ? `exec ${then} "$@"\n` : ""}`);
  chmodSync(path.join(top, "bin/pindral"), 0o755);
  execFileSync("tar", ["-czf", path.join(tree, "a.tar.gz"), "-C", tree, `pindral-${version}`]);
  return readFileSync(path.join(tree, "a.tar.gz"));
}

const files = new Map();
const server = http.createServer((req, res) => {
  const body = files.get(req.url);
  res.writeHead(body ? 200 : 404);
  res.end(body ?? "not found");
});
const url = (p) => `http://127.0.0.1:${server.address().port}${p}`;

// Publishes 0.2.0: `archive` is what is served, `signedAs` what the feed's hash and signature
// describe.
function publish(archive, { signedAs = archive, key = privateKey } = {}) {
  files.set("/pindral-0.2.0.tar.gz", archive);
  files.set("/feed.json", JSON.stringify({
    versions: [{
      version: "0.2.0",
      url: url("/pindral-0.2.0.tar.gz"),
      size: archive.length,
      sha256: crypto.createHash("sha256").update(signedAs).digest("hex"),
      signature: sign(signedAs, key),
      notes: "Pindral 0.2.0 brings faster sync and a calmer editor.",
    }],
  }));
}

let driver;
let appPid;

async function startApp() {
  driver = await Driver.start({
    binary: path.join(prefix, "bin/pindral"),
    args: [`--update-feed=${url("/feed.json")}`, `--update-key=${publicKeyBase64}`],
  });
  await driver.waitFor("return document.readyState === 'complete' && !!(window.go && window.go.main && window.go.main.App)");
  const main = await until("the main window", () => windowsNamed("^Pindral$")[0]);
  appPid = Number(xdotool("getwindowpid", main));
}

function windowsNamed(pattern) {
  try {
    return xdotool("search", "--onlyvisible", "--name", pattern).split("\n").filter(Boolean);
  } catch {
    return []; // xdotool fails when nothing matches
  }
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

function screenshot(name) {
  execFileSync("import", ["-window", "root", path.join(artifacts, `update-${name}.png`)]);
}

// Chooses Pindral > Check for Updates… with the keyboard: F10 opens the menu bar's first menu,
// whose second item is the check. With a name, a screenshot shows the open menu.
async function chooseCheckForUpdates(name) {
  xdotool("search", "--sync", "--onlyvisible", "--name", "^Pindral$", "windowactivate", "--sync");
  xdotool("key", "F10");
  await sleep(300);
  xdotool("key", "Down", "Down");
  if (name) {
    await sleep(200);
    screenshot(name);
  }
  xdotool("key", "Return");
}

// Waits for a window titled `title`, keeps a screenshot, and presses Return in it (its default
// button).
async function answerWindow(title, name) {
  const id = await until(`the window "${title}"`, () => windowsNamed(`^${title}$`)[0], 30000);
  xdotool("windowactivate", "--sync", id);
  await sleep(300);
  screenshot(name);
  xdotool("key", "Return");
  await until(`the window "${title}" to close`, () => windowsNamed(`^${title}$`).length === 0);
}

const current = () => readlinkSync(path.join(root, "current"));
const started = () => (existsSync(marks) ? readFileSync(marks, "utf8") : "");

before(async () => {
  execFileSync("cmake", ["--install", build, "--prefix", prefix, "--strip"], { stdio: "ignore" });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  await startApp();
});

after(async () => {
  await driver?.quit();
  server.close();
  rmSync(work, { recursive: true, force: true });
});

test("with nothing newer in the feed the check says the app is up to date", async () => {
  files.set("/feed.json", JSON.stringify({ versions: [] }));
  await chooseCheckForUpdates();
  await answerWindow("You...re up to date", "up-to-date"); // the apostrophe is three bytes in UTF-8
  assert.equal(current(), "pindral-0.1.0");
});

test("a tampered archive and a wrong signature are refused and the old version keeps running", async () => {
  const good = buildArchive("0.2.0");
  const tampered = Buffer.from(good);
  tampered[tampered.length - 10] ^= 0xff;
  const cases = [
    ["tampered", () => publish(tampered, { signedAs: good })],
    ["wrong-signature", () => publish(good, { key: crypto.generateKeyPairSync("ed25519").privateKey })],
  ];
  for (const [name, serve] of cases) {
    serve();
    await chooseCheckForUpdates(name === "tampered" ? "menu" : undefined);
    await answerWindow("Pindral 0.2.0 is available", `${name}-available`);
    await answerWindow("Update Failed", `${name}-refused`);
    assert.equal(current(), "pindral-0.1.0");
    assert.deepEqual(execFileSync("ls", ["-A", root], { encoding: "utf8" }).split("\n").filter(Boolean), ["current", "pindral-0.1.0"]);
    assert.ok(alive(appPid), "the old version still runs");
    assert.equal(await driver.execute("return document.readyState"), "complete");
  }
});

test("with unsaved edits the relaunch waits for the save, then the check finishes the installation", async () => {
  publish(buildArchive("0.2.0"));
  assert.deepEqual(await driver.call("SetUnsaved", true), { ok: true, value: null });
  await chooseCheckForUpdates();
  await answerWindow("Pindral 0.2.0 is available", "postpone-available");
  await answerWindow("Save your note before updating", "postpone-first-alert");
  assert.equal(current(), "pindral-0.1.0", "nothing is switched while edits are unsaved");
  assert.ok(existsSync(path.join(root, "pindral-0.2.0/bin/pindral")), "the new version is unpacked");

  await chooseCheckForUpdates();
  await answerWindow("Save your note before updating", "postpone-second-alert");
  assert.equal(current(), "pindral-0.1.0");
  assert.equal(started(), "");

  assert.deepEqual(await driver.call("SetUnsaved", false), { ok: true, value: null });
  await chooseCheckForUpdates();
  await until("the new version to start", () => started().includes("0.2.0 --replace"));
  assert.equal(current(), "pindral-0.2.0");
  await until("the old version to quit", () => !alive(appPid));
});

// Here the new version's program starts the real app in its place, which takes the
// application's name on the session bus over from the old one.
test("without unsaved edits Install relaunches into the new version at once", async () => {
  // Back to the installed version for a second run of the same installation.
  await driver.quit();
  symlinkSync("pindral-0.1.0", path.join(root, ".current-back"));
  renameSync(path.join(root, ".current-back"), path.join(root, "current"));
  rmSync(marks, { force: true });
  await startApp();
  const realApp = path.join(root, "pindral-0.1.0/bin/pindral");
  publish(buildArchive("0.2.0", realApp));
  await chooseCheckForUpdates();
  await answerWindow("Pindral 0.2.0 is available", "install-available");
  await until("the new version to start", () => started() === "0.2.0 --replace\n");
  assert.equal(current(), "pindral-0.2.0");
  await until("the old version to quit", () => !alive(appPid));
  assert.equal(windowsNamed("^Save your note before updating$").length, 0);
  const owner = await until("the new process to own the application's name", () => {
    try {
      const out = execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
        "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", "app.pindral.Pindral"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
      return Number(/\(uint32 (\d+),\)/.exec(out)?.[1]);
    } catch {
      return 0;
    }
  });
  assert.notEqual(owner, appPid);
  assert.ok(alive(owner));
  await until("the new version's window", () => windowsNamed("^Pindral$").length === 1);
  screenshot("relaunched");
  process.kill(owner, "SIGTERM");
  await until("the new version to end", () => !alive(owner));
});

// End-to-end tests of the real app: its page, bridge, events, menu and windows.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { Driver } from "./webdriver.mjs";

const binary = process.env.PINDRAL_BIN;
const artifacts = process.env.PINDRAL_ARTIFACTS;
let driver;

const call = (name, ...args) => driver.call(name, ...args);

// Sends a key chord to the app's main window through the X server, as a user would.
// The key goes through XTEST to the focused window: keys sent to a named window arrive as
// synthetic events, which GTK does not match against accelerators.
function pressKeys(chord) {
  execFileSync("xdotool", ["search", "--sync", "--onlyvisible", "--name", "^Pindral$", "windowactivate", "--sync"]);
  execFileSync("xdotool", ["key", chord]);
}

// Waits two animation frames, so a screenshot shows what was last painted.
async function settle() {
  await driver.executeAsync(
    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
  );
}

before(async () => {
  driver = await Driver.start({ binary });
  await driver.waitFor("return document.readyState === 'complete' && !!(window.go && window.go.main && window.go.main.App)");
});

after(async () => {
  await driver?.quit();
});

test("the app page comes through the local routes with the bridge first and the security headers", async () => {
  // The page moves itself from the root to "/app" once it has started.
  await driver.waitFor("return location.href === 'pindral-app://localhost/app'");
  assert.equal(
    await driver.execute("return document.head.firstElementChild.outerHTML"),
    '<script type="module" src="/desktop-bridge.js"></script>',
  );
  assert.equal(await driver.execute("return document.title"), "Workspace — Pindral");
  assert.equal(await driver.execute("return window.pindralWindow"), "main");
  const headers = await driver.executeAsync(
    `const done = arguments[0];
     fetch("/app/workspaces/w/notes/n").then(async (r) => done({
       status: r.status,
       csp: r.headers.get("Content-Security-Policy"),
       report: r.headers.get("Content-Security-Policy-Report-Only"),
       nosniff: r.headers.get("X-Content-Type-Options"),
       referrer: r.headers.get("Referrer-Policy"),
       body: (await r.text()).slice(0, 400),
     }));`,
  );
  assert.equal(headers.status, 200);
  assert.match(headers.csp, /^frame-src pindral-app:\/\/localhost\/diagram \S+; object-src 'none'; base-uri 'self'$/);
  assert.match(headers.report, /script-src 'self' pindral-app: 'wasm-unsafe-eval' 'sha256-[A-Za-z0-9+/]{43}='/);
  assert.equal(headers.nosniff, "nosniff");
  assert.equal(headers.referrer, "strict-origin-when-cross-origin");
  assert.match(headers.body, /<head><script type="module" src="\/desktop-bridge.js"><\/script>/);
});

test("the runtime endpoint refuses other methods", async () => {
  const answer = await driver.executeAsync(
    `const done = arguments[0];
     fetch("/pindral/runtime").then(async (r) => done([r.status, await r.text()]));`,
  );
  assert.deepEqual(answer, [403, "Not allowed"]);
});

test("a binding call resolves, and a failing one rejects with the exact text", async () => {
  assert.deepEqual(await call("TakeOpenedPath"), { ok: true, value: "" });
  assert.deepEqual(await call("OpenWindow", "/public/x"), { ok: false, error: "not a page of this app" });
  assert.deepEqual(await call("OpenExternal", "mailto:a@b.c"), { ok: false, error: "invalid external link" });
  assert.deepEqual(await call("NoSuchBinding"), { ok: false, error: "unknown method NoSuchBinding" });
  assert.deepEqual(await call("SetUnsaved", "yes"), { ok: false, error: "SetUnsaved: argument 1 must be a boolean" });
  assert.equal(await driver.execute("return 'then' in window.go.main.App || window.go.main.App.then !== undefined"), false);
});

test("a deep link handed to a second instance reaches the page as a host event", async () => {
  await driver.execute(
    `window.__opened = [];
     window.runtime.EventsOn("pindral-open", (value) => window.__opened.push(value));`,
  );
  const second = spawn(binary, ["pindral://open/app/workspaces/w1/notes/n1"], { stdio: "ignore" });
  const code = await new Promise((resolve) => second.on("exit", resolve));
  assert.equal(code, 0);
  await driver.waitFor("return window.__opened.length === 1");
  assert.deepEqual(await driver.execute("return window.__opened"), ["/app/workspaces/w1/notes/n1"]);
  // The page's desktop-links module answers the event by taking the path and going there.
  await driver.waitFor("return location.pathname === '/app/workspaces/w1/notes/n1'");
  assert.deepEqual(await call("TakeOpenedPath"), { ok: true, value: "" });
});

test("New Note dispatches pindral-new-note in the focused window", async () => {
  await driver.execute(
    "window.__newNotes = 0; window.addEventListener('pindral-new-note', () => { window.__newNotes += 1; });",
  );
  pressKeys("ctrl+n");
  await driver.waitFor("return window.__newNotes === 1");
});

test("a screenshot of the main window is kept", async () => {
  await settle();
  const png = await driver.screenshot();
  assert.ok(png.length > 1000);
  assert.deepEqual([...png.subarray(1, 4)], [0x50, 0x4e, 0x47]);
  writeFileSync(path.join(artifacts, "main-window.png"), png);
});

test("Reload reloads the main window", async () => {
  await driver.execute("window.__beforeReload = true;");
  pressKeys("ctrl+r");
  await driver.waitFor("return window.__beforeReload === undefined && document.readyState === 'complete' && !!window.go");
  assert.equal(await driver.execute("return window.pindralWindow"), "main");
});

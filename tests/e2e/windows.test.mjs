// End-to-end tests of windows, links and the unsaved-work guard in the real app: deep links from
// a second process and through the desktop's handler of "pindral:" links, further windows, the
// window manager's close, the end of the desktop session, and quitting with unsaved work.
// One app runs for the whole file; the quit comes last, since it ends the app.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { readdirSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { Driver } from "./webdriver.mjs";
import { until, windowsTitled } from "./support.mjs";

const binary = process.env.PINDRAL_BIN;
const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, "../..");
const appId = "app.pindral.Pindral";
let driver;
let mainHandle;
let sessionManager;
const sessionEvents = [];

const call = (name, ...args) => driver.call(name, ...args);

// Activates an X window and sends keys to whatever has the focus, as a user's keyboard would.
function keysTo(window, ...chords) {
  execFileSync("xdotool", ["windowactivate", "--sync", window]);
  for (const chord of chords) execFileSync("xdotool", ["key", chord]);
}

// Waits for the "Unsaved changes" question and answers it with keys: Return answers the first
// (default) button, Tab then Return the second.
async function answerUnsavedQuestion(...chords) {
  await until("the Unsaved changes question to take the focus", () => {
    const [dialog] = windowsTitled("Unsaved changes");
    if (!dialog) return false;
    try {
      execFileSync("xdotool", ["windowactivate", "--sync", dialog], { stdio: "ignore" });
      return true;
    } catch {
      return false; // mapped but not ready to be activated yet
    }
  });
  for (const chord of chords) execFileSync("xdotool", ["key", chord]);
  await until("the question to close", () => windowsTitled("Unsaved changes").length === 0);
}

function busCall(method, arg) {
  return execFileSync(
    "gdbus",
    ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
     "--method", `org.freedesktop.DBus.${method}`, arg],
    { encoding: "utf8" },
  );
}

const appRunning = () => busCall("NameHasOwner", appId).includes("true");

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

before(async () => {
  // Another test file's app may still be ending; this file needs its own instance.
  await until("the previous instance to end", () => !appRunning());
  sessionManager = spawn("/usr/bin/python3", [path.join(here, "fake_session_manager.py")], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  createInterface({ input: sessionManager.stdout }).on("line", (line) => sessionEvents.push(JSON.parse(line)));
  await until("the session manager", () => sessionEvents.some((e) => e.event === "ready"));

  driver = await Driver.start({ binary });
  // (The main window may reopen the screen another test file left it on.)
  await driver.waitFor(
    "return document.readyState === 'complete' && location.pathname.startsWith('/app') && !!(window.go && window.go.main && window.go.main.App)",
  );
  [mainHandle] = await driver.windowHandles();
});

after(async () => {
  await driver?.quit();
  sessionManager?.kill();
});

test("a pindral:// link given to a second process moves the main window there", async () => {
  const second = spawn(binary, ["pindral://open/app/workspaces/w1/notes/n1"], { stdio: "ignore" });
  assert.equal(await new Promise((resolve) => second.on("exit", resolve)), 0);
  await driver.waitFor("return location.pathname === '/app/workspaces/w1/notes/n1'");
  // The page took the path: nothing is left for a later taker.
  assert.deepEqual(await call("TakeOpenedPath"), { ok: true, value: "" });

  // A link the host refuses changes nothing and does not bring the app forward.
  const refused = spawn(binary, ["pindral://open/app/notes/n1?x=1"], { stdio: "ignore" });
  assert.equal(await new Promise((resolve) => refused.on("exit", resolve)), 0);
  assert.equal(await driver.execute("return location.pathname"), "/app/workspaces/w1/notes/n1");
});

test("the desktop hands pindral: links to the app through its registered desktop entry", async () => {
  const entry = readdirSync(path.dirname(binary)).find((name) => name.endsWith(".Pindral.desktop"));
  assert.ok(entry, "the build writes a desktop entry beside the program");
  execFileSync("desktop-file-validate", [path.join(path.dirname(binary), entry)]);
  execFileSync("bash", [path.join(root, "scripts/desktop-entry.sh"), path.join(path.dirname(binary), entry)]);
  assert.equal(execFileSync("xdg-mime", ["query", "default", "x-scheme-handler/pindral"], { encoding: "utf8" }).trim(), entry);

  execFileSync("gio", ["open", "pindral://watch/0f8fad5b-d9cb-469f-a165-70867728950e"]);
  await driver.waitFor("return location.pathname === '/public/0f8fad5b-d9cb-469f-a165-70867728950e'");
});

test("OpenWindow opens page-1 then page-2; CloseWindow and the window manager's close go through the guard", async () => {
  const before = windowsTitled("Pindral");
  assert.equal(before.length, 1);
  assert.deepEqual(await call("OpenWindow", "/app/workspaces/w1/notes/n1"), { ok: true, value: null });
  const [page1Window] = await until("a second window", () => {
    const now = windowsTitled("Pindral").filter((w) => !before.includes(w));
    return now.length === 1 && now;
  });
  assert.deepEqual(await call("OpenWindow", "/app/workspaces/w1/notes/n1#full"), { ok: true, value: null });
  await until("a third window", () => windowsTitled("Pindral").length === 3);

  const handles = await until("three browsing contexts", async () => {
    const all = await driver.windowHandles();
    return all.length === 3 && all;
  });
  const byName = {};
  for (const handle of handles) {
    await driver.switchToWindow(handle);
    await driver.waitFor("return document.readyState === 'complete' && !!window.pindralWindow");
    byName[await driver.execute("return window.pindralWindow")] = {
      handle,
      href: await driver.execute("return location.href"),
    };
  }
  assert.deepEqual(Object.keys(byName).sort(), ["main", "page-1", "page-2"]);
  assert.equal(byName["page-1"].href, "pindral-app://localhost/app/workspaces/w1/notes/n1");
  assert.equal(byName["page-2"].href, "pindral-app://localhost/app/workspaces/w1/notes/n1#full");

  // A further window closes through CloseWindow; the main window ignores it.
  // (The call is not awaited in the page: its window goes away before the answer could return.)
  await driver.switchToWindow(byName["page-2"].handle);
  await driver.execute("window.go.main.App.CloseWindow(); return true;");
  await until("page-2 to close", () => windowsTitled("Pindral").length === 2);
  await driver.switchToWindow(mainHandle);
  await call("CloseWindow");
  assert.equal(windowsTitled("Pindral").length, 2);

  // The window manager's close of a marked window asks first; "Close anyway" closes it.
  await driver.switchToWindow(byName["page-1"].handle);
  assert.deepEqual(await call("SetUnsaved", true), { ok: true, value: null });
  keysTo(page1Window, "alt+F4");
  await answerUnsavedQuestion("Return");
  assert.deepEqual(windowsTitled("Pindral").sort(), [...before, page1Window].sort());
  keysTo(page1Window, "alt+F4");
  await answerUnsavedQuestion("Tab", "Return");
  await until("page-1 to close", () => windowsTitled("Pindral").length === 1);
  await driver.switchToWindow(mainHandle);
});

test("the end of the desktop session is held back while the quit question says no", async () => {
  assert.ok(sessionEvents.some((e) => e.event === "registered" && e.app === appId));
  assert.deepEqual(await call("SetUnsaved", true), { ok: true, value: null });
  const seen = sessionEvents.length;
  sessionManager.stdin.write("query\n");
  const inhibit = await until("the logout to be inhibited", () =>
    sessionEvents.slice(seen).find((e) => e.event === "inhibit"));
  assert.equal(inhibit.flags & 1, 1);
  await until("the answer to the query", () => sessionEvents.slice(seen).some((e) => e.event === "response"));
  await answerUnsavedQuestion("Return");
  assert.ok(appRunning());
  assert.equal(sessionEvents.filter((e) => e.event === "uninhibit").length, 0);

  // Once nothing is unsaved, the next query lifts the hold without a question.
  assert.deepEqual(await call("SetUnsaved", false), { ok: true, value: null });
  sessionManager.stdin.write("query\n");
  await until("the hold to be lifted", () =>
    sessionEvents.some((e) => e.event === "uninhibit" && e.cookie === inhibit.cookie));
  assert.equal(windowsTitled("Unsaved changes").length, 0);
});

test("quitting with a marked window asks; Keep open keeps the app, Quit anyway ends it", async () => {
  const pid = Number(/uint32 (\d+)/.exec(busCall("GetConnectionUnixProcessID", appId))[1]);
  assert.deepEqual(await call("SetUnsaved", true), { ok: true, value: null });
  const [main] = windowsTitled("Pindral");

  keysTo(main, "ctrl+q");
  await answerUnsavedQuestion("Return");
  assert.ok(alive(pid));
  assert.equal(await driver.execute("return window.pindralWindow"), "main");

  // Still marked: the next quit asks again.
  keysTo(main, "ctrl+q");
  await answerUnsavedQuestion("Tab", "Return");
  await until("the app to end", () => !alive(pid));
});

test("a link that launches the app reaches the main window once it has started", async () => {
  await until("the previous instance to end", () => !appRunning());
  await driver.quit();
  driver = await Driver.start({ binary, args: ["pindral://open/app/workspaces/w9/notes/n9"] });
  await driver.waitFor("return location.pathname === '/app/workspaces/w9/notes/n9'");
  assert.equal(await driver.execute("return window.pindralWindow"), "main");
});

// End-to-end tests of live collaboration: the real app signed in as one member of a team, a second
// member editing the same note from node through the service's relay (as another app would), and
// a published note opened at its public address in a plain WebKit browser without an account; and
// the service with its relay stopped and started again while both members type.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { Driver } from "./webdriver.mjs";
import { Y, joinNote } from "./collab-peer.mjs";
import { accessToken, apiCall, keepScreenshot, profile, profilePath, root, signIn as signInWith, startLocalService, stopLocalService, signUp, until, caretAtEnd } from "./support.mjs";


const binary = process.env.PINDRAL_BIN;
const miniBrowser = ["/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"].find((p) => existsSync(p));
// The web client the app carries, which the service also serves for public pages.
const webDist = path.join(path.dirname(path.dirname(binary)), "carried", "frontend", "dist");

let driver;
let service;
const serviceDir = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-collab-"));
let al; // the app's account (the demo account)
let bea; // the second member, editing from node
let team;
let noteId;
let peer;

const callApi = (who, method, url, body) => apiCall(who.token, method, url, body);
const joinAsPeer = (who, note) => joinNote(who.token, note);

const signIn = () => signInWith(driver, al);

// Types at the end of the note's first paragraph through the X server, as a user's keyboard would.
async function typeInApp(text) {
  await caretAtEnd(driver);
  execFileSync("xdotool", ["type", "--delay", "15", "--", text]);
}

// The editor's text without the other people's carets, whose name labels sit inside it.
const TEXT = "(() => { const e = document.querySelector('[data-testid=editor]'); if (!e) return ''; const c = e.cloneNode(true); c.querySelectorAll('.collab-caret').forEach((x) => x.remove()); return c.textContent; })()";
const editorText = () => driver.execute(`return ${TEXT}`);

before(async () => {
  const { child, started } = startLocalService({ profilePath, dir: serviceDir, env: { PINDRAL_WEB_DIST: webDist } });
  al = await started;
  service = child;
  al.token = await accessToken(al);
  bea = await signUp(serviceDir, `bea-${Date.now()}@example.com`, "correct horse battery staple");
  team = (await callApi(al, "POST", "/teams", { name: "Crew" })).body.id;
  assert.equal((await callApi(al, "POST", `/teams/${team}/members`, { email: bea.email, role: "editor" })).status, 201);
  noteId = (await callApi(al, "POST", `/workspaces/${team}/notes`, { title: "Standup", body: "Agenda" })).body.id;
  driver = await Driver.start({ binary });
  await signIn();
});

after(async () => {
  peer?.close();
  await driver?.quit();
  service?.kill("SIGTERM");
  rmSync(serviceDir, { recursive: true, force: true });
});

test("two members edit one team note at once: each sees the other's text, the app shows the other's caret with their name", async () => {
  await driver.execute("location.href = arguments[0]", [`/app/workspaces/${team}/notes/${noteId}`]);
  await driver.waitFor("return document.querySelector('[data-testid=editor]')?.textContent.includes('Agenda')", { timeoutMs: 30000 });

  peer = await joinAsPeer(bea, noteId);
  assert.equal(peer.text(), "Agenda");
  await driver.waitFor("return document.querySelector('[data-testid=collab-people]')?.textContent.includes(arguments[0])", { args: [bea.email] });
  peer.append(" from Bea");
  await driver.waitFor(`return ${TEXT}.includes('Agenda from Bea')`);
  await driver.waitFor("return [...document.querySelectorAll('[data-testid=collab-caret]')].some((c) => c.textContent === arguments[0])", { args: [bea.email] });
  await keepScreenshot(driver, "collab-caret.png");

  // Typing in the app reaches the other member through the relay.
  await typeInApp(" and Al");
  await until("the peer has the app's typing", () => peer.text() === "Agenda from Bea and Al", 15000);
  // The caret follows the typing on its own short timer, so it may arrive after the text.
  await until("the app's caret at the peer", () => peer.got.some((m) => m.type === "caret" && m.anchor), 10000);

  // The Markdown body stays the stored truth: it holds both people's text.
  await until("the service's note holds both edits", async () => (await callApi(al, "GET", `/workspaces/${team}/notes/${noteId}`)).body.body.includes("Agenda from Bea and Al"), 20000);
  assert.equal(await editorText(), "Agenda from Bea and Al");
});

test("a published note opens at its public address in a plain browser without an account and follows the edits live", { skip: !miniBrowser && "no MiniBrowser" }, async () => {
  await driver.execute("document.querySelector('[data-testid=note-actions]').click()");
  await driver.execute("document.querySelector('[data-testid=note-publish]').click()");
  await driver.waitFor("return !!document.querySelector('[data-testid=public-address] a')");
  const address = await driver.execute("return document.querySelector('[data-testid=public-address] a').href");
  assert.match(address, new RegExp(`^${profile.serviceOrigin}/public/[0-9a-f-]{36}$`));

  const browser = await Driver.start({ binary: miniBrowser, args: ["--automation"], plainArgs: true });
  try {
    await browser.navigate(address);
    await browser.waitFor("return document.querySelector('[data-testid=public-state]')?.dataset.state === 'live'", { timeoutMs: 30000 });
    await browser.waitFor("return document.querySelector('[data-testid=editor]')?.textContent === 'Agenda from Bea and Al'");
    assert.equal(await browser.execute("return document.querySelector('[data-testid=editor]').isContentEditable"), false);

    // The app's typing reaches the page as a cast.
    await typeInApp(", live");
    await browser.waitFor("return document.querySelector('[data-testid=editor]')?.textContent === 'Agenda from Bea and Al, live'", { timeoutMs: 15000 });
    await keepScreenshot(browser, "collab-public-live.png");

    // A timed link of the note: open while it runs, "ended" once it is ended.
    const link = (await callApi(al, "POST", `/workspaces/${team}/notes/${noteId}/watch`, { viewers: 100, minutes: 150 })).body.link;
    await browser.navigate(`${profile.serviceOrigin}/public/${link.id}`);
    await browser.waitFor("return document.querySelector('[data-testid=public-state]')?.dataset.state === 'live'", { timeoutMs: 30000 });
    await callApi(al, "DELETE", `/workspaces/${team}/notes/${noteId}/watch?link=${link.id}`);
    await browser.waitFor("return document.querySelector('[data-testid=public-state]')?.dataset.state === 'ended'", { timeoutMs: 15000 });
  } finally {
    await browser.quit();
  }
});

test("the service and its relay stop mid-edit and start again: both editors reconnect and nothing typed on either side is lost", async () => {
  await driver.waitFor(`return ${TEXT} === arguments[0]`, { args: [peer.text()], timeoutMs: 15000 });
  const start = peer.text();
  // The app types letters and the other member digits, so that each side's characters can be
  // picked out of the merged text in the order they were typed.
  const app = ["typingwhiletheservicestops", "offline", "backagain"];
  const bea = ["111", "222", "333"];
  const ofApp = (text) => text.slice(start.length).replace(/[^a-z]/g, "");
  const ofBea = (text) => text.slice(start.length).replace(/[^0-9]/g, "");

  // The service goes away while the app's user is typing, and is started again at once.
  await caretAtEnd(driver);
  const typing = spawn("xdotool", ["type", "--delay", "60", "--", app[0]], { stdio: "ignore" });
  const typed = new Promise((resolve) => typing.on("exit", resolve));
  await until("the first keystrokes in the editor", async () => ofApp(await editorText()).length >= 5);
  await stopLocalService(service);
  const again = startLocalService({ profilePath, dir: serviceDir, seed: false, env: { PINDRAL_WEB_DIST: webDist } });
  service = again.child;
  // Both go on meanwhile. What the app types reaches the other member only once the app is back in
  // the room: its relay session died with the service, so the relay refuses it until the app has
  // asked for a new one, after its back-off.
  peer.append(bea[0]);
  await typed;
  assert.equal(peer.live(), false);
  await typeInApp(app[1]);
  await driver.waitFor(`return ${TEXT}.endsWith(arguments[0])`, { args: [app[1]] });

  await again.started;
  await peer.rejoin();
  peer.append(bea[1]);
  // The app comes back to the room on its own: the only way to the other member's offline text
  // and back is the relay. Its retries while the service was away have grown its back-off (up to
  // 15-30 s a wait), and the refused old session costs one more wait, so this may take a minute.
  await driver.waitFor(`return ${TEXT}.replace(/[^0-9]/g, '').endsWith(arguments[0])`, { args: [bea[0] + bea[1]], timeoutMs: 90000 });
  await until("the app's offline typing at the other member", () => ofApp(peer.text()) === app[0] + app[1], 15000);

  // Typing goes on at both ends once they are back.
  peer.append(bea[2]);
  await driver.waitFor(`return ${TEXT}.includes(arguments[0])`, { args: [bea[2]] });
  await typeInApp(app[2]);
  await until("the app's last typing at the other member", () => ofApp(peer.text()) === app.join(""), 15000);

  const final = peer.text();
  assert.equal(await editorText(), final);
  assert.equal(ofApp(final), app.join(""));
  assert.equal(ofBea(final), bea.join(""));
  await keepScreenshot(driver, "collab-after-restart.png");

  // What the service stores holds every character too: the shared state and the Markdown body.
  await until("the stored shared state holds everything", async () => {
    const stored = new Y.Doc();
    const state = (await callApi(al, "GET", `/collaboration/${noteId}`)).body?.state;
    if (state) Y.applyUpdate(stored, Buffer.from(state, "base64"));
    return stored.getXmlFragment("prosemirror").get(0)?.get(0)?.toString() === final;
  }, 30000);
  await until("the stored note holds everything", async () => (await callApi(al, "GET", `/workspaces/${team}/notes/${noteId}`)).body?.body.includes(final), 30000);
});

test("the slash menu works in a shared note: a divider chosen from it reaches the other member", async () => {
  await typeInApp(" /div");
  await driver.waitFor("const items = [...document.querySelectorAll('[data-testid=slash-menu] li')]; return items.length === 1 && items[0].dataset.command === 'divider'");
  execFileSync("xdotool", ["key", "--clearmodifiers", "Return"]);
  await driver.waitFor("return !document.querySelector('[data-testid=slash-menu]') && !!document.querySelector('[data-testid=editor] hr')");
  await until("the divider at the peer", () => peer.doc.getXmlFragment("prosemirror").toArray().some((node) => node.nodeName === "horizontalRule"), 15000);
  // The typed command is gone from the shared text.
  assert.doesNotMatch(peer.text(), /\/div/);
});

// End-to-end tests of the offline library in the real app against the local service: what was
// browsed and walked opens and is found by search after the app restarts with the service away; a
// note changed on the service redraws the open view once the service is back; and a team whose
// access was revoked leaves nothing of it on the device.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { Driver } from "./webdriver.mjs";
import { accessToken, apiCall, clickButton, fill, keepScreenshot, profilePath, signIn as signInWith, startLocalService, stopLocalService, signUp, until } from "./support.mjs";

const binary = process.env.PINDRAL_BIN;

let driver;
let service;
const serviceDir = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-library-"));
let demo;
let token;
let workspace;
let owner;
let team;
const notes = [];

async function startService(seed) {
  const { child, started } = startLocalService({ profilePath, dir: serviceDir, seed });
  return { child, ...(await started) };
}

const stopService = () => stopLocalService(service.child);

const callApi = (method, url, body, as = token) => apiCall(as, method, url, body);

const ws = (id, rest) => `/workspaces/${encodeURIComponent(id)}${rest}`;

const signIn = () => signInWith(driver, demo);

// A second account made through the real sign-up and the mailed code.
// The library's records as the device holds them (their workspace and priority are kept in clear).
const libraryRecords = () =>
  driver.executeAsync(`const done = arguments[0];
    const open = indexedDB.open("pindral-desktop-library");
    open.onerror = () => done([]);
    open.onsuccess = () => {
      const db = open.result;
      if (!db.objectStoreNames.contains("models")) return done([]);
      const all = db.transaction("models", "readonly").objectStore("models").getAll();
      all.onsuccess = () => { db.close(); done(all.result.map((r) => ({ workspace: r.workspace, priority: r.priority, text: JSON.stringify(r.value) }))); };
      all.onerror = () => done([]);
    };`);

async function openFromList(id, text) {
  await driver.waitFor(`return !!document.querySelector('[data-note-id="${id}"]')`, { timeoutMs: 30000 });
  await driver.execute(`document.querySelector('[data-note-id="${id}"]').click()`);
  await driver.waitFor("return document.querySelector('[data-testid=editor]')?.textContent.includes(arguments[0])", { args: [text], timeoutMs: 30000 });
}

const screenshot = (name) => keepScreenshot(driver, name);

before(async () => {
  service = await startService(true);
  demo = service;
  token = await accessToken(demo);
  workspace = (await callApi("GET", "/workspace")).body.id;
  for (const [title, body] of [
    ["Lisbon trip", "Pack the passport and the zeppelin tickets."],
    ["Groceries", "Milk, bread and quince jam."],
    ["Reading list", "A book about lighthouses."],
  ]) {
    const made = await callApi("POST", ws(workspace, "/notes"), { title, body });
    assert.equal(made.status, 201, JSON.stringify(made.body));
    notes.push({ id: made.body.id, title, body });
  }
  owner = await signUp(serviceDir, `owner-${Date.now()}@example.com`, "correct horse battery");
  const made = await callApi("POST", "/teams", { name: "Harbour team" }, owner.token);
  team = made.body.id;
  assert.equal((await callApi("POST", `/teams/${encodeURIComponent(team)}/members`, { email: demo.email, role: "editor" }, owner.token)).status, 201);
  const teamNote = await callApi("POST", ws(team, "/notes"), { title: "Harbour plans", body: "Moorings for the team." }, owner.token);
  assert.equal(teamNote.status, 201);
  notes.team = teamNote.body.id;

  driver = await Driver.start({ binary });
  await signIn();
  await driver.waitFor("return document.querySelector('[data-testid=note-list]')?.textContent.includes('Lisbon trip')", { timeoutMs: 30000 });
});

after(async () => {
  await driver?.quit();
  service?.child.kill("SIGTERM");
  rmSync(serviceDir, { recursive: true, force: true });
});

test("after a restart with the service away the workspace and every walked note open, and search finds them", async () => {
  // Browsing one note; the walk stores the others behind it.
  await openFromList(notes[0].id, "zeppelin");
  // The three notes and the seeded welcome note.
  await until("the walk has stored every note", async () => (await libraryRecords()).filter((r) => r.workspace === workspace && r.priority === 0).length >= notes.length + 1, 30000);

  await driver.quit();
  await stopService();
  driver = await Driver.start({ binary });
  await driver.waitFor("return document.querySelector('[data-testid=note-list]')?.textContent.includes('Lisbon trip')", { timeoutMs: 60000 }).catch(async (error) => {
    await screenshot("library-offline-start.png");
    throw new Error(`${error.message}; the page shows: ${await driver.execute("return location.pathname + ' | ' + document.body.innerText.slice(0, 400)")}`);
  });
  for (const note of notes) await openFromList(note.id, note.body.split(" ").slice(-2).join(" "));

  // Search answers from the device while the service is away; a result opens its note.
  await fill(driver, "[data-testid=search]", "quin");
  await driver.waitFor(`return document.querySelector('[data-testid=note-list]')?.textContent.includes('Groceries') && !document.querySelector('[data-note-id="${notes[0].id}"]')`, { timeoutMs: 10000 });
  await driver.execute(`document.querySelector('[data-note-id="${notes[1].id}"]').click()`);
  await driver.waitFor("return document.querySelector('[data-testid=editor]')?.textContent.includes('quince jam')");
  await screenshot("library-offline-search.png");
  await fill(driver, "[data-testid=search]", "");
});

test("a note changed on the service redraws the open view once the service is back", async () => {
  service = await startService(false);
  const target = notes[2];
  await openFromList(notes[0].id, "zeppelin");
  const now = (await callApi("GET", ws(workspace, `/notes/${target.id}`))).body;
  const changed = await callApi("PATCH", ws(workspace, `/notes/${target.id}/content`), { body: "A book about lighthouses and tides.", revision: now.revision });
  assert.ok(changed.status === 200, JSON.stringify(changed));
  // The stored copy opens at once; the service's newer one replaces it in the open editor.
  await openFromList(target.id, "lighthouses");
  await driver.waitFor("return document.querySelector('[data-testid=editor]')?.textContent.includes('and tides')", { timeoutMs: 30000 });
});

test("a team whose access was revoked disappears with the service's message and leaves nothing on the device", async () => {
  await driver.navigate(`pindral-app://localhost/app/workspaces/${encodeURIComponent(team)}`);
  await driver.waitFor("return document.querySelector('[data-testid=note-list]')?.textContent.includes('Harbour plans')", { timeoutMs: 30000 });
  await openFromList(notes.team, "Moorings");
  assert.equal((await callApi("DELETE", `/teams/${encodeURIComponent(team)}/members/${(await callApi("GET", "/workspace")).body.owner_id}`, undefined, owner.token)).status, 200);
  // The next read of the team meets the refusal. (A refresh within 15 s of the last read would be
  // answered from the page's read cache, so the test opens the team's address again, as a user
  // coming back to the app would.)
  await driver.navigate(`pindral-app://localhost/app/workspaces/${encodeURIComponent(team)}`);
  await driver.waitFor("return document.querySelector('[data-testid=list-error]')?.textContent.includes('Team space not available.')", { timeoutMs: 30000 });
  assert.equal(await driver.execute("return document.querySelector('[data-testid=note-list]')?.textContent.includes('Harbour plans') ?? false"), false);
  assert.deepEqual((await libraryRecords()).filter((r) => r.workspace === team), []);
});

test("the settings show what the device keeps and clear it after a confirmation", async () => {
  await driver.navigate("pindral-app://localhost/app/settings/local-storage");
  const usage = () => driver.execute("return document.querySelector('[data-testid=local-library-usage]')?.textContent ?? ''");
  await driver.waitFor("return /^[1-9][0-9]* stored answers/.test(document.querySelector('[data-testid=local-library-usage]')?.textContent ?? '')", { timeoutMs: 30000 });
  assert.ok((await libraryRecords()).some((r) => r.workspace === workspace));
  await clickButton(driver, "Clear local storage…");
  // Nothing goes before the confirmation.
  assert.ok((await libraryRecords()).some((r) => r.workspace === workspace));
  await driver.execute("document.querySelector('[data-testid=confirm-clear-local]').click()");
  await driver.waitFor("return document.querySelector('[data-testid=local-library-usage]')?.textContent.startsWith('0 stored answers')", { timeoutMs: 30000 });
  assert.match(await usage(), /^0 stored answers, 0 bytes$/);
  // The walked notes are gone; what the open views read again is stored anew.
  assert.deepEqual((await libraryRecords()).filter((r) => r.workspace === workspace && r.priority === 0), []);
  await screenshot("library-settings-cleared.png");
});

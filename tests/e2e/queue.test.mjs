// End-to-end: the page's databases in the real app. After signing in, the change queue is active
// on the local origin (its database "pindral-background-sync" exists with both stores, nothing
// pending), and the reads of the own workspace land in the offline library's database
// "pindral-desktop-library", sealed under the host's key.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { Driver } from "./webdriver.mjs";
import { accessToken, apiCall, clickButton, fill, profile, profilePath, startLocalService, until } from "./support.mjs";

const binary = process.env.PINDRAL_BIN;
const artifacts = process.env.PINDRAL_ARTIFACTS;

let driver;
let service;
let demo;

// Every record of a store of one of the page's databases, read inside the page.
function records(store, database = "pindral-background-sync") {
  return driver.executeAsync(
    `const [store, database, done] = arguments;
     const open = indexedDB.open(database);
     open.onerror = () => done({ error: String(open.error) });
     open.onsuccess = () => {
       const db = open.result;
       if (!db.objectStoreNames.contains(store)) { db.close(); done({ missing: [...db.objectStoreNames] }); return; }
       const all = db.transaction(store, "readonly").objectStore(store).getAll();
       all.onsuccess = () => { db.close(); done(all.result); };
       all.onerror = () => { db.close(); done({ error: String(all.error) }); };
     };`,
    [store, database],
  );
}

before(async () => {
  service = startLocalService({ profilePath });
  demo = await service.started;
  driver = await Driver.start({ binary });
  await driver.waitFor("return !!document.querySelector('input[name=email]')", { timeoutMs: 30000 });
});

after(async () => {
  await driver?.quit();
  service?.child.kill("SIGTERM");
  if (service) rmSync(service.dir, { recursive: true, force: true });
});

test("the workspace's reads are kept sealed on the device; the queue's database holds nothing pending", async () => {
  await fill(driver, "input[name=email]", demo.email);
  await fill(driver, "input[name=password]", demo.password);
  await clickButton(driver, "Sign in");
  await driver.waitFor("return document.body.textContent.includes('Welcome to Pindral')", { timeoutMs: 30000 });

  // The library keeps the workspace's reads, sealed: no path, no text of a note in the clear.
  const models = await until("kept reads", async () => {
    const found = await records("models", "pindral-desktop-library");
    return Array.isArray(found) && found.length > 0 ? found : null;
  });
  for (const record of models) {
    assert.equal(record.path, "");
    assert.equal(record.value.format, "pindral-aes-gcm-v1");
    assert.match(record.key, /^[0-9a-f]{64}$/);
    assert.equal(record.actor.split("\n")[0], profile.apiOrigin);
    assert.ok(!JSON.stringify(record).includes("Welcome to Pindral"));
  }
  // The queue's database exists with both stores and nothing of this account waiting to be sent.
  // (Earlier test files share the app's storage and may have quit with their own entries queued.)
  const me = (await apiCall(await accessToken(demo), "GET", "/account")).body;
  const changes = await records("changes");
  assert.ok(Array.isArray(changes), "the queue's change store exists");
  assert.deepEqual(changes.filter((c) => c.actor === JSON.stringify([profile.apiOrigin, me.id])), []);
  assert.ok(Array.isArray(await records("models")), "the queue's read cache store exists");

  await driver.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  writeFileSync(path.join(artifacts, "queue-signed-in.png"), await driver.screenshot());
});

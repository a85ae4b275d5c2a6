// End-to-end: the change queue's database in the real app. After signing in, the queue is active
// on the local origin and the reads of the own workspace land in the database
// "pindral-background-sync", sealed under the host's key.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { Driver } from "./webdriver.mjs";
import { clickButton, fill, root, startLocalService, until } from "./support.mjs";

const binary = process.env.PINDRAL_BIN;
const artifacts = process.env.PINDRAL_ARTIFACTS;
const profilePath = path.join(root, "config", `${process.env.PINDRAL_PROFILE || "local"}.json`);
const profile = JSON.parse(readFileSync(profilePath, "utf8"));

let driver;
let service;
let demo;

// Every record of a store of the queue's database, read inside the page.
function records(store) {
  return driver.executeAsync(
    `const [store, done] = arguments;
     const open = indexedDB.open("pindral-background-sync");
     open.onerror = () => done({ error: String(open.error) });
     open.onsuccess = () => {
       const db = open.result;
       if (!db.objectStoreNames.contains(store)) { db.close(); done({ missing: [...db.objectStoreNames] }); return; }
       const all = db.transaction(store, "readonly").objectStore(store).getAll();
       all.onsuccess = () => { db.close(); done(all.result); };
       all.onerror = () => { db.close(); done({ error: String(all.error) }); };
     };`,
    [store],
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

test("the workspace's reads are kept sealed in the queue's database", async () => {
  await fill(driver, "input[name=email]", demo.email);
  await fill(driver, "input[name=password]", demo.password);
  await clickButton(driver, "Sign in");
  await driver.waitFor("return document.body.textContent.includes('Welcome to Pindral')", { timeoutMs: 30000 });

  // The queue's database exists on the local origin with both stores; the kept reads are sealed.
  const models = await until("kept reads", async () => {
    const found = await records("models");
    return Array.isArray(found) && found.length > 0 ? found : null;
  });
  for (const record of models) {
    assert.equal(record.path, "");
    assert.equal(record.value.format, "pindral-aes-gcm-v1");
    assert.match(record.key, /^[0-9a-f]{64}$/);
    assert.equal(JSON.parse(record.actor)[0], profile.apiOrigin);
    assert.ok(!JSON.stringify(record).includes("Welcome to Pindral"));
  }
  assert.deepEqual(await records("changes"), []);

  await driver.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  writeFileSync(path.join(artifacts, "queue-signed-in.png"), await driver.screenshot());
});

// Prints figures for the offline library in the real app against the local service, beside the
// same figures without stored copies (the library cleared, so reads go to the service). Not a
// test: nothing is asserted. Run through tests/bench/library.sh.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { Driver } from "../e2e/webdriver.mjs";
import { pressThenClick } from "./press.mjs";
import { accessToken, clickButton, fill, root, startLocalService, stopLocalService } from "../e2e/support.mjs";

const binary = process.env.PINDRAL_BIN;
const profilePath = path.join(root, "config", `${process.env.PINDRAL_PROFILE || "local"}.json`);
const api = JSON.parse(readFileSync(profilePath, "utf8")).apiOrigin;
const listSize = Number(process.env.BENCH_NOTES || 10000);
const runs = Number(process.env.BENCH_RUNS || 5);
const app = "pindral-app://localhost/app";

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const fmt = (ms) => (ms === null ? "no answer" : `${ms.toFixed(1)} ms`);
const figure = (values) => (values.some((v) => v === null) ? "no answer" : `median ${fmt(median(values))}, worst ${fmt(Math.max(...values))}`);

const dir = mkdtempSync(path.join(os.tmpdir(), "pindral-bench-library-"));
// The local service as the app meets it (no test endpoints), seeded with the demo account.
async function startService() {
  const { child, started } = startLocalService({ profilePath, dir, testFlag: false });
  return { child, ...(await started) };
}
const stopService = (service) => stopLocalService(service.child);

const loadAverage = () => os.loadavg().map((l) => l.toFixed(1)).join(' ');
console.log(`load average at the start: ${loadAverage()}`);
let service = await startService();
const { email, password } = service;
const token = await accessToken(service);
const workspace = (await (await fetch(`${api}/workspace`, { headers: { Authorization: `Bearer ${token}` } })).json()).id;
const mutate = (body) =>
  fetch(`${api}/workspaces/${encodeURIComponent(workspace)}/mutations`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ request_id: crypto.randomUUID(), ...body }),
  }).then((r) => r.json());
const words = ["harbour", "lantern", "meadow", "copper", "violet", "glacier", "orchard", "saffron"];
const ids = Array.from({ length: listSize }, () => crypto.randomUUID());
for (let start = 0; start < listSize; start += 32) {
  await Promise.all(
    Array.from({ length: Math.min(32, listSize - start) }, (_, j) => {
      const i = start + j;
      const body = `Body of note ${i}: ${words[i % words.length]} and ${words[(i * 3) % words.length]}. Marker w${i}x.`;
      return mutate({ kind: "create-note", id: ids[i], data: { title: `Note ${i}`, body } });
    }),
  );
}
// The walk takes the first 5,000 notes of the service's list (ordered by id): the figures for
// stored notes use those.
const all = [];
for (let cursor = null; ; ) {
  const page = await (await fetch(`${api}/workspaces/${encodeURIComponent(workspace)}/notes?limit=1000${cursor ? `&cursor=${encodeURIComponent(cursor)}` : ""}`, { headers: { Authorization: `Bearer ${token}` } })).json();
  all.push(...page.items.map((n) => n.id));
  if (!page.cursor) break;
  cursor = page.cursor;
}
const walked = new Set(all.slice(0, 5000));
const storedNotes = ids.map((id, i) => (walked.has(id) ? i : -1)).filter((i) => i >= 0);
// The newest stored notes are on the list's first screen; searches spread over all stored ones.
const openTargets = storedNotes.slice(-runs).reverse();
// A user's click: the button goes down this long before the click (the page may start reading the
// note then). The pressed opens take other stored notes of the list's first screen.
const pressMs = Number(process.env.BENCH_PRESS_MS || 60);
const storedSet = new Set(storedNotes);
const searchTargets = Array.from({ length: runs }, (_, k) => storedNotes[Math.floor((storedNotes.length / (runs + 1)) * (k + 1))]);

const driver = await Driver.start({ binary });
const listShown = "return !!document.querySelector('[data-testid=note-list] [data-note-id]')";
const libraryCount = () =>
  driver.executeAsync(`const done = arguments[0];
    const open = indexedDB.open("pindral-desktop-library");
    open.onerror = () => done(0);
    open.onsuccess = () => {
      const db = open.result;
      const c = db.transaction("models", "readonly").objectStore("models").count();
      c.onsuccess = () => { db.close(); done(c.result); };
      c.onerror = () => done(0);
    };`);

// The steps of a page's start, as marks the page sets (times from the navigation): the scripts
// fetched, the start script running, then each step of the start up to the list's paint.
const startSteps = `const marks = {};
  const nav = performance.getEntriesByType('navigation')[0];
  if (nav) { marks['document in'] = nav.responseEnd; marks['document parsed'] = nav.domInteractive; }
  const scripts = performance.getEntriesByType('resource').filter((e) => e.initiatorType === 'script' || /\\.js$/.test(e.name));
  if (scripts.length) marks['scripts in'] = Math.max(...scripts.map((e) => e.responseEnd));
  for (const m of performance.getEntriesByType('mark')) if (/^pindral-(start|list|search)/.test(m.name) && !(m.name in marks)) marks[m.name] = m.startTime;
  return marks;`;

// From the page's navigation to the first rows of the list on screen; a load that shows no list
// within `giveUpMs` counts as none. The steps of each start are kept in `steps`.
async function pageLoads(giveUpMs = 15000, steps = []) {
  const times = [];
  for (let run = 0; run < runs; run++) {
    await driver.navigate(`${app}?bench=${run}`);
    const time = await driver
      .waitFor(
        `const p = performance.getEntriesByName('pindral-list-painted')[0];
         return p && document.querySelector('[data-testid=note-list] [data-note-id]') ? p.startTime : null;`,
        { timeoutMs: giveUpMs },
      )
      .catch(() => null);
    times.push(time);
    if (time !== null) steps.push(await driver.execute(startSteps));
  }
  return times;
}

// The median time of each start step over the runs, in the order they happened.
function stepFigure(steps) {
  const names = [...new Set(steps.flatMap((s) => Object.keys(s)))];
  const medians = names.map((name) => [name, median(steps.map((s) => s[name]).filter((v) => typeof v === 'number'))]);
  return medians.sort((a, b) => a[1] - b[1]).map(([name, ms]) => `${name.replace(/^pindral-/, '')} ${ms.toFixed(0)}`).join(' · ');
}

// From the click on a row until the editor shows the note; with `press`, the button goes down
// that long before the click.
async function opens(press = 0, steps = openSteps) {
  const times = [];
  await walkIdle();
  let targets = openTargets;
  if (press > 0) {
    await driver.execute("document.querySelector('[data-testid=view-all]').click()");
    await driver.waitFor(listShown, { timeoutMs: 30000 });
    const shown = await driver.execute("return [...document.querySelectorAll('[data-note-id] .title')].map((t) => t.textContent.trim())");
    targets = shown.map((title) => Number(title.replace(/^Note /, ""))).filter((i) => storedSet.has(i) && !openTargets.includes(i)).slice(0, runs);
  }
  for (const i of targets) {
    await driver.execute("document.querySelector('[data-testid=view-all]').click()");
    await driver.waitFor(`return [...document.querySelectorAll('[data-note-id]')].some((b) => b.querySelector('.title')?.textContent.trim() === 'Note ${i}')`, { timeoutMs: 30000 });
    await driver.execute(
      `window.__opened = null;
       const row = [...document.querySelectorAll('[data-note-id]')].find((b) => b.querySelector('.title')?.textContent.trim() === 'Note ${i}');
       let t0 = 0;
       const check = () => {
         const ed = document.querySelector('[data-testid=editor]');
         if (ed && ed.textContent.includes('Marker w${i}x')) requestAnimationFrame(() => (window.__opened = performance.now() - t0));
         else requestAnimationFrame(check);
       };
       const click = () => {
         t0 = performance.now();
         window.__t0 = t0;
         row.click();
         check();
       };
       ${pressThenClick}`,
      [press],
    );
    const time = await driver.waitFor("return window.__opened", { timeoutMs: 30000 }).catch(() => null);
    times.push(time);
    if (time !== null) {
      steps.push(
        await driver.execute(`const marks = {};
          for (const m of performance.getEntriesByType('mark')) if (m.startTime >= window.__t0 && /^pindral-(note|editor)/.test(m.name) && !(m.name in marks)) marks[m.name] = m.startTime - window.__t0;
          return marks;`),
      );
    }
  }
  return times;
}
const openSteps = [];

// From the keystroke that completes a word until the list shows the one note holding it.
async function searches() {
  const times = [];
  await walkIdle();
  for (const i of searchTargets) {
    await fill(driver, "[data-testid=search]", "");
    await driver.execute(
      `window.__found = null;
       const input = document.querySelector('[data-testid=search]');
       const t0 = performance.now();
       input.value = 'w${i}x';
       input.dispatchEvent(new Event('input', { bubbles: true }));
       const check = () => {
         const rows = document.querySelectorAll('[data-testid=note-list] [data-note-id]');
         if ([...rows].some((r) => r.querySelector('.title')?.textContent.trim() === 'Note ${i}')) requestAnimationFrame(() => (window.__found = performance.now() - t0));
         else if (performance.now() - t0 < 10000) requestAnimationFrame(check);
       };
       check();`,
    );
    const found = await driver.waitFor("return window.__found", { timeoutMs: 15000 }).catch(() => null);
    times.push(found);
    // When a search finds nothing in time: what the list shows and when the search index was complete.
    if (found === null) {
      console.log(
        "search for", `w${i}x`, "found nothing in time:",
        JSON.stringify(
          await driver.execute(`const rows = [...document.querySelectorAll('[data-testid=note-list] [data-note-id]')];
            const done = performance.getEntriesByName('pindral-search-index-complete')[0];
            return { rows: rows.length, first: rows.slice(0, 3).map((r) => r.querySelector('.title')?.textContent.trim()), indexComplete: done ? done.startTime : null, now: performance.now(),
              empty: document.querySelector('[data-testid=note-list-empty]')?.textContent ?? null, query: document.querySelector('[data-testid=search]')?.value };`),
        ),
      );
    }
  }
  await fill(driver, "[data-testid=search]", "");
  return times;
}

// Waits until the page's walk (started again by every page load) has sent nothing for 3 s.
async function walkIdle() {
  await driver.waitFor(
    `const starts = performance.getEntriesByType('resource').filter((e) => /\\/notes(\\?|$)/.test(e.name)).map((e) => e.startTime);
     return performance.now() > 3000 && (starts.length === 0 || performance.now() - Math.max(...starts) > 3000);`,
    { timeoutMs: 300000 },
  );
}

// The walk's requests per second: the most requests of the walk in any one second.
async function walkRate() {
  return driver.execute(`const starts = performance.getEntriesByType('resource')
      .filter((e) => /\\/notes(\\?|$)/.test(e.name) && !/search/.test(e.name)).map((e) => e.startTime).sort((a, b) => a - b);
    let most = 0;
    for (let i = 0; i < starts.length; i++) {
      let j = i;
      while (j < starts.length && starts[j] - starts[i] < 1000) j++;
      most = Math.max(most, j - i);
    }
    return { requests: starts.length, most, span: starts.length ? starts[starts.length - 1] - starts[0] : 0 };`);
}

try {
  await driver.waitFor("return !!document.querySelector('input[name=email]') || !!document.querySelector('[data-testid=account-button]')", { timeoutMs: 60000 });
  await fill(driver, "input[name=email]", email);
  await fill(driver, "input[name=password]", password);
  await clickButton(driver, "Sign in");
  await driver.waitFor(listShown, { timeoutMs: 60000 });

  // The walk stores the workspace's notes (at most 5,000 of them) behind the first screen.
  const walkStarted = Date.now();
  const walkNotes = Math.min(listSize, 5000);
  await driver.execute("performance.setResourceTimingBufferSize(100000)");
  await driver.waitFor(
    `return new Promise((resolve) => { const open = indexedDB.open("pindral-desktop-library"); open.onsuccess = () => {
       const c = open.result.transaction("models", "readonly").objectStore("models").index("eviction").count(IDBKeyRange.bound([0, 0], [0, Infinity]));
       c.onsuccess = () => { open.result.close(); resolve(c.result >= ${walkNotes} ? c.result : null); }; }; })`,
    { timeoutMs: 900000 },
  );
  const walkSeconds = (Date.now() - walkStarted) / 1000;
  const rate = await walkRate();
  const stored = await libraryCount();

  const steps = { running: [], stopped: [], without: [] };
  const withLibrary = { running: await pageLoads(15000, steps.running), opens: await opens(), searches: await searches() };
  const pressedSteps = [];
  withLibrary.pressed = await opens(pressMs, pressedSteps);
  await stopService(service);
  withLibrary.stopped = await pageLoads(15000, steps.stopped);
  withLibrary.stoppedSearches = await searches();
  service = await startService();

  // The same with the library held out of the read path and cleared: every read goes to the
  // service (with the request helper's and the change queue's own caches, as before the library).
  await driver.navigate(`${app}/settings/local-storage`);
  await driver.execute("localStorage.setItem('pindral.library', 'off')");
  await driver.navigate(`${app}/settings/local-storage`);
  await driver.waitFor("return !!document.querySelector('[data-testid=clear-local]')", { timeoutMs: 30000 });
  await driver.execute("document.querySelector('[data-testid=clear-local]').click()");
  await driver.waitFor("return !!document.querySelector('[data-testid=confirm-clear-local]')");
  await driver.execute("document.querySelector('[data-testid=confirm-clear-local]').click()");
  await driver.waitFor("return document.querySelector('[data-testid=local-library-usage]')?.textContent.startsWith('0 ')", { timeoutMs: 120000 });
  const storedOpenSteps = openSteps.splice(0);
  const without = { running: await pageLoads(15000, steps.without), opens: await opens(), searches: await searches() };
  await stopService(service);
  // Without the library nothing can show the list while the service is away; the smoke run does
  // not wait the whole 15 s for that.
  without.stopped = await pageLoads(Number(process.env.BENCH_NO_LIST_WAIT_MS || 15000));

  console.log(`load average at the end: ${loadAverage()}`);
  console.log(`library of ${stored} records for a ${listSize}-note workspace; the walk stored ${walkNotes} notes in ${walkSeconds.toFixed(1)} s`);
  console.log(`walk: ${rate.requests} list requests over ${(rate.span / 1000).toFixed(1)} s, at most ${rate.most} in any one second`);
  console.log(`page load to the list on screen, service running: with the library ${figure(withLibrary.running)}; without ${figure(without.running)} (${runs} runs)`);
  console.log(`page load to the list on screen, service stopped: with the library ${figure(withLibrary.stopped)}; without ${figure(without.stopped)} (${runs} runs)`);
  console.log(`  steps, ms from the navigation (medians), with the library, service running: ${stepFigure(steps.running)}`);
  console.log(`  service stopped: ${stepFigure(steps.stopped)}`);
  console.log(`  without the library, service running: ${stepFigure(steps.without)}`);
  console.log(`open a note from the list (the walk idle): stored ${figure(withLibrary.opens)}; from the service ${figure(without.opens)} (${runs} runs)`);
  console.log(`  steps, ms from the click (medians): stored ${stepFigure(storedOpenSteps)}; from the service ${stepFigure(openSteps)}`);
  console.log(`open a stored note, the button down ${pressMs} ms before the click: ${figure(withLibrary.pressed)}; steps, ms from the click (medians): ${stepFigure(pressedSteps)}`);
  console.log(`search results after the keystroke, a word of a stored note (${walkNotes} stored, ${listSize} on the service): library ${figure(withLibrary.searches)} (service stopped: ${figure(withLibrary.stoppedSearches)}); service only ${figure(without.searches)} (${runs} runs)`);
} finally {
  await driver.quit();
  service.child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}

// Prints figures for drawings in the real app against the local service: opening a drawing of
// 2,000 elements to an editor that takes input, saving it (scene and preview into the change
// queue) with the time the page's thread was blocked, and the app's cold start to its first
// screen, with the drawing editor's chunks counted among what the start loaded. Not a test:
// nothing is asserted. Run through tests/bench/drawings.sh.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { drag } from "../e2e/drawing-input.mjs";
import { Driver } from "../e2e/webdriver.mjs";
import { accessToken, clickButton, fill, root, startLocalService, until } from "../e2e/support.mjs";

const binary = process.env.PINDRAL_BIN;
const profilePath = path.join(root, "config", `${process.env.PINDRAL_PROFILE || "local"}.json`);
const api = JSON.parse(readFileSync(profilePath, "utf8")).apiOrigin;
const elementCount = Number(process.env.BENCH_ELEMENTS || 2000);
const runs = Number(process.env.BENCH_RUNS || 5);
const afterMs = 1000;
// BENCH_VERBOSE=1 prints every save's marks and the stretches over 10 ms in which the page's
// thread was blocked, as [start, length] in ms from the save's start.
const verbose = process.env.BENCH_VERBOSE === "1";

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const fmt = (ms) => `${ms.toFixed(1)} ms`;

// The page's thread, as the system counts its time: the main thread of each web process started
// under this benchmark (found through the parent chain; other people's apps on the machine are
// not counted). Its time on a CPU (schedstat, in ns) does not grow while the thread waits for a
// core, so it holds up on a loaded machine where the blocked stretches seen from the page do not.
function webProcesses() {
  const parents = new Map();
  const names = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      names.set(Number(entry), stat.slice(stat.indexOf("(") + 1, close));
      parents.set(Number(entry), Number(stat.slice(close + 2).split(" ")[1]));
    } catch {
      // The process ended meanwhile.
    }
  }
  const ours = (pid) => {
    for (let p = pid; p > 1; p = parents.get(p) ?? 0) if (p === process.pid) return true;
    return false;
  };
  return [...names].filter(([pid, name]) => name.startsWith("WebKitWebProces") && ours(pid)).map(([pid]) => pid);
}
const threadNs = (pids) =>
  pids.reduce((sum, pid) => {
    try {
      return sum + Number(readFileSync(`/proc/${pid}/task/${pid}/schedstat`, "utf8").split(" ")[0]);
    } catch {
      return sum;
    }
  }, 0);
// Samples [epoch ms, ns on a CPU] every millisecond until stopped; `between` interpolates.
function sampleThread(pids) {
  const samples = [];
  const take = () => samples.push([performance.timeOrigin + performance.now(), threadNs(pids)]);
  take();
  const timer = setInterval(take, 1);
  const at = (t) => {
    let i = samples.findIndex(([time]) => time >= t);
    if (i <= 0) return samples[Math.max(0, i === -1 ? samples.length - 1 : 0)][1];
    const [t0, c0] = samples[i - 1];
    const [t1, c1] = samples[i];
    return c0 + ((c1 - c0) * (t - t0)) / Math.max(1e-9, t1 - t0);
  };
  return { stop: () => (clearInterval(timer), take()), between: (from, to) => (at(to) - at(from)) / 1e6 };
}

// The local service as the app meets it (no test endpoints), seeded with the demo account.
async function startService(dir) {
  const { child, started } = startLocalService({ profilePath, dir, testFlag: false });
  return { child, ...(await started) };
}

// A grid of rectangles, ellipses, arrows and labels, as a busy architecture diagram has.
function bigScene(count) {
  const types = ["rectangle", "ellipse", "diamond", "arrow", "text"];
  const elements = Array.from({ length: count }, (_, i) => {
    const type = types[i % types.length];
    const base = {
      id: `el-${i}`, type, x: (i % 50) * 140, y: Math.floor(i / 50) * 110, width: 120, height: 80, angle: 0,
      strokeColor: "#1e1e1e", backgroundColor: i % 3 ? "transparent" : "#a5d8ff", fillStyle: "solid", strokeWidth: 2,
      strokeStyle: "solid", roughness: 1, opacity: 100, seed: i + 1, version: 1, versionNonce: i + 7, isDeleted: false,
      groupIds: [], frameId: null, boundElements: null, updated: 1, link: null, locked: false,
    };
    if (type === "arrow") return { ...base, points: [[0, 0], [120, 40]], height: 40 };
    if (type === "text") return { ...base, text: `Service ${i}`, fontSize: 20, fontFamily: 5, textAlign: "left", verticalAlign: "top", height: 25 };
    return base;
  });
  return { type: "excalidraw", version: 2, elements, appState: { viewBackgroundColor: "#ffffff" }, files: {} };
}

const dir = mkdtempSync(path.join(os.tmpdir(), "pindral-bench-drawings-"));
const service = await startService(dir);
const token = await accessToken(service);
const workspace = (await (await fetch(`${api}/workspace`, { headers: { Authorization: `Bearer ${token}` } })).json()).id;
const drawingId = crypto.randomUUID();
await fetch(`${api}/workspaces/${encodeURIComponent(workspace)}/mutations`, {
  method: "POST",
  headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
  body: JSON.stringify({ request_id: crypto.randomUUID(), kind: "save-drawing", id: drawingId, data: { title: "Big drawing", scene: bigScene(elementCount), preview: null } }),
});

// The app runs as one instance: a new start while the last one is still ending would only hand
// over to it.
const appRunning = () =>
  execFileSync(
    "gdbus",
    ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
     "--method", "org.freedesktop.DBus.NameHasOwner", "app.pindral.Pindral"],
    { encoding: "utf8" },
  ).includes("true");
const startApp = async () => {
  await until("the previous instance to end", () => !appRunning(), 30000);
  return Driver.start({ binary });
};

// Cold start: from the session request to the sign-in screen, several fresh app processes.
const starts = [];
let startScripts = [];
for (let run = 0; run < Math.min(runs, 3); run++) {
  await until("the previous instance to end", () => !appRunning(), 30000);
  const t0 = performance.now();
  const cold = await Driver.start({ binary });
  await cold.waitFor("return !!document.querySelector('input[name=email]') || !!document.querySelector('[data-testid=account-button]')", { timeoutMs: 60000 });
  starts.push(performance.now() - t0);
  startScripts = await cold.execute("return [...document.querySelectorAll('script[src], link[rel=modulepreload]')].map((e) => e.src || e.href)");
  await cold.quit();
}

const driver = await startApp();
try {
  await driver.waitFor("return !!document.querySelector('input[name=email]') || !!document.querySelector('[data-testid=account-button]')", { timeoutMs: 60000 });
  if (!(await driver.execute("return !!document.querySelector('[data-testid=account-button]')"))) {
    await fill(driver, "input[name=email]", service.email);
    await fill(driver, "input[name=password]", service.password);
    await clickButton(driver, "Sign in");
  }
  await driver.waitFor("return document.querySelector('[data-testid=note-list]')?.textContent.includes('Big drawing')", { timeoutMs: 60000 });
  await driver.send("POST", driver.s("/window/rect"), { width: 1400, height: 900 });
  const editorAtStart = await driver.execute("return [...document.querySelectorAll('script[src], link[href]')].map((e) => e.src || e.href).filter((n) => /\\/assets\\/mount-/.test(n))");

  // Opening the drawing from the list until the editor takes input: the first open loads the
  // editor's chunks, later ones find them loaded.
  const opens = [];
  for (let run = 0; run < runs; run++) {
    await driver.execute("document.querySelector('[data-testid=view-starred]').click()");
    await driver.waitFor("return !document.querySelector('[data-testid=drawing-canvas]')");
    await driver.execute("document.querySelector('[data-testid=view-all]').click()");
    await driver.waitFor("return [...document.querySelectorAll('[data-note-id]')].some((b) => b.textContent.includes('Big drawing'))", { timeoutMs: 60000 });
    await driver.execute(
      `window.__opened = null;
       performance.clearMarks('pindral-drawing-interactive');
       const row = [...document.querySelectorAll('[data-note-id]')].find((b) => b.textContent.includes('Big drawing'));
       const t0 = performance.now();
       row.click();
       const check = () => {
         const done = performance.getEntriesByName('pindral-drawing-interactive')[0];
         if (done) requestAnimationFrame(() => (window.__opened = performance.now() - t0));
         else requestAnimationFrame(check);
       };
       check();`,
    );
    opens.push(await driver.waitFor("return window.__opened", { timeoutMs: 120000 }));
  }

  // Saving: one edit (a rectangle drawn with the mouse), then the save after the pause. A probe
  // of short tasks records every stretch in which the page's thread did not get to run them.
  const saves = [];
  const pids = webProcesses();
  for (let run = 0; run < runs; run++) {
    const sampler = sampleThread(pids);
    await driver.execute(
      `performance.clearMarks();
       window.__gaps = [];
       window.__probe = true;
       let last = performance.now();
       const tick = () => {
         const now = performance.now();
         if (now - last > 4) window.__gaps.push([last, now]);
         last = now;
         if (window.__probe) setTimeout(tick, 0);
       };
       setTimeout(tick, 0);
       document.querySelector('[data-testid=toolbar-rectangle]').click();`,
    );
    await drag(driver, [-100 + run * 10, -100], [run * 10, 0]);
    saves.push(await driver.waitFor(
      `// A save still running from the run before (a loaded machine) may leave its last marks
       // after this run cleared them: each step's mark is the first one after this save began.
       const s = performance.getEntriesByName('pindral-drawing-save')[0]?.startTime;
       const mark = (n) => performance.getEntriesByName(n).find((m) => m.startTime >= s)?.startTime;
       const [r, p, q] = ['pindral-drawing-scene-read', 'pindral-drawing-preview-made', 'pindral-drawing-queued'].map(mark);
       if (q === undefined) return null;
       // Work the save leaves behind (a write finished in the background, a callback run when
       // the page is idle) is counted as well: the probe runs on for a second after the queue
       // took the change, and the blocked time in that second is reported on its own.
       const after = q + ${afterMs};
       if (performance.now() < after) return null;
       window.__probe = false;
       const within = (from, to) => window.__gaps.reduce((sum, [a, b]) => sum + Math.max(0, Math.min(b, to) - Math.max(a, from)), 0);
       // The probe's own timer waits at least 4 ms once it has run itself many times over (the
       // engine's clamp of nested timers), so nearly every turn of an idle page shows as a gap
       // just over 4 ms: this counts only what each gap lasted beyond those 4 ms.
       const beyond = (from, to) => window.__gaps.reduce((sum, [a, b]) => sum + Math.max(0, Math.min(b, to) - Math.max(a, from) - 4), 0);
       const clamped = window.__gaps.filter(([a, b]) => b > s && a < after && b - a <= 5).length;
       const marks = performance.getEntriesByType('mark').filter((m) => m.startTime >= s && m.startTime <= after).map((m) => [m.name, +(m.startTime - s).toFixed(1)]);
       const gaps = window.__gaps.filter(([a, b]) => b > s && a < after && b - a > 10).map(([a, b]) => [+(a - s).toFixed(1), +(b - a).toFixed(1)]);
       return { wall: q - s, read: r - s, preview: p - r, queue: q - p, blocked: within(s, q), blockedAfter: within(q, after), beyond: beyond(s, q), beyondAfter: beyond(q, after), clamped, marks, gaps, origin: performance.timeOrigin, s, p, q };`,
      { timeoutMs: 60000 },
    ).catch(async (error) => {
      const state = await driver.execute("return { marks: performance.getEntriesByType('mark').map((m) => m.name), error: document.querySelector('[data-testid=note-error]')?.textContent ?? null, tool: !!document.querySelector('[data-testid=toolbar-rectangle]') }");
      throw new Error(`no save was timed; the page shows ${JSON.stringify(state)}`, { cause: error });
    }));
    sampler.stop();
    const save = saves.at(-1);
    save.cpu = sampler.between(save.origin + save.s, save.origin + save.q);
    save.cpuAfter = sampler.between(save.origin + save.q, save.origin + save.q + afterMs);
    save.cpuPreview = sampler.between(save.origin + save.s, save.origin + save.p);
    save.cpuQueue = sampler.between(save.origin + save.p, save.origin + save.q);
  }

  if (verbose) for (const save of saves) console.log(JSON.stringify({ marks: save.marks, gaps: save.gaps }));
  const pick = (key) => median(saves.map((s) => s[key]));
  console.log(`cold start to the first screen: median ${fmt(median(starts))} (${starts.length} runs); ${startScripts.length} modules named by the page at start, ${startScripts.filter((n) => /\/assets\/mount-/.test(n)).length} of the drawing editor; drawing editor chunks in the signed-in page before a drawing opened: ${editorAtStart.length}`);
  console.log(`open a drawing of ${elementCount} elements to interactive: first ${fmt(opens[0])} (loads the editor), then median ${fmt(median(opens.slice(1)))}, worst ${fmt(Math.max(...opens.slice(1)))} (${runs - 1} runs)`);
  console.log(`save the ${elementCount}-element drawing (scene + preview into the queue): main thread blocked median ${fmt(pick("blocked"))}, and ${fmt(pick("blockedAfter"))} more in the ${afterMs} ms after it (beyond the probe's 4 ms timer: ${fmt(pick("beyond"))}, and ${fmt(pick("beyondAfter"))} after; gaps of at most 5 ms, median ${pick("clamped")} a save); the page's thread on a CPU median ${fmt(pick("cpu"))}, and ${fmt(pick("cpuAfter"))} in the ${afterMs} ms after it (${pids.length} web process${pids.length === 1 ? "" : "es"}; until the preview ${fmt(pick("cpuPreview"))}, the queue ${fmt(pick("cpuQueue"))}); wall median ${fmt(pick("wall"))} (scene read ${fmt(pick("read"))}, preview ${fmt(pick("preview"))}, queue ${fmt(pick("queue"))}) (${runs} runs)`);
} finally {
  await driver.quit();
  service.child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}

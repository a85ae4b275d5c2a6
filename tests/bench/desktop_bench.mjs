// Prints figures for the desktop shell: bridge round trips from the page, and cold start with
// memory, side by side with WebKitGTK's MiniBrowser loading the same page. Not a test: nothing is
// asserted. Run through tests/bench/run.sh.
import { spawn, execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { Driver } from "../e2e/webdriver.mjs";

const app = process.env.PINDRAL_BIN;
const dist = process.env.PINDRAL_DIST;
const miniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const runs = Number(process.env.BENCH_RUNS || 5);
// Bridge calls timed, in batches of 10.
const bridgeBatches = Math.max(1, Math.floor(Number(process.env.BENCH_BRIDGE_CALLS || 1000) / 10));

// The first screen a user can act on, whichever it is (sign-in for a new user, the workspace
// once signed in): the page has loaded, its bridge is there, and a visible control is enabled.
const firstInteractiveScreen = `
  if (document.readyState !== 'complete' || !window.go) return false;
  return [...document.querySelectorAll('button, input, textarea, select, a[href], [contenteditable="true"]')]
    .some((e) => !e.disabled && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden');`;

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function childPids(pid) {
  try {
    return execFileSync("pgrep", ["-P", String(pid)]).toString().trim().split("\n").filter(Boolean).map(Number);
  } catch {
    return [];
  }
}
function rssKiB(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+)/);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}
// The browser process is the driver's child; its web, network and GPU processes are its children.
function memory(driver) {
  const browser = childPids(driver.proc.pid)[0];
  const tree = [browser];
  for (let i = 0; i < tree.length; i++) tree.push(...childPids(tree[i]));
  return { host: rssKiB(browser), tree: tree.reduce((sum, p) => sum + rssKiB(p), 0) };
}

async function startApp() {
  const t0 = performance.now();
  const driver = await Driver.start({ binary: app });
  await driver.waitFor(firstInteractiveScreen, { timeoutMs: 30000 });
  return { driver, ms: performance.now() - t0 };
}

async function startMiniBrowser(url) {
  const t0 = performance.now();
  const driver = await Driver.start({ binary: miniBrowser, plainArgs: true, args: ["--automation"] });
  await driver.navigate(url);
  await driver.waitFor("return document.readyState === 'complete'", { timeoutMs: 30000 });
  return { driver, ms: performance.now() - t0 };
}

// Serves the carried tree over loopback so MiniBrowser loads the very same app page.
function serveDist() {
  const server = http.createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (p === "/" || p.startsWith("/app")) p = "/app.html";
    try {
      const body = readFileSync(path.join(dist, path.normalize(p)));
      const type = p.endsWith(".js") ? "text/javascript" : p.endsWith(".css") ? "text/css" : p.endsWith(".html") ? "text/html" : "application/octet-stream";
      res.writeHead(200, { "Content-Type": type });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function settleMemory() {
  await new Promise((r) => setTimeout(r, 1500));
}

const server = await serveDist();
const pageUrl = `http://127.0.0.1:${server.address().port}/app`;

// Bridge round trips: 1,000 calls (BENCH_BRIDGE_CALLS) of a trivial binding from the page, one after another. The
// page's clock is coarse (WebKit rounds performance.now() to a millisecond), so calls are timed in
// batches of 10 and each batch gives one per-call figure.
{
  const { driver } = await startApp();
  const batches = await driver.executeAsync(`
    const done = arguments[0];
    (async () => {
      for (let i = 0; i < 50; i++) await window.go.main.App.TakeOpenedPath();
      const out = [];
      const start = performance.now();
      for (let b = 0; b < ${bridgeBatches}; b++) {
        const t = performance.now();
        for (let i = 0; i < 10; i++) await window.go.main.App.TakeOpenedPath();
        out.push((performance.now() - t) / 10);
      }
      done({ batches: out, total: performance.now() - start });
    })();`);
  const sorted = batches.batches.sort((a, b) => a - b);
  console.log(`bridge round trip, ${bridgeBatches * 10} calls: mean ${(batches.total / (bridgeBatches * 10)).toFixed(3)} ms; per call in batches of 10: median ${percentile(sorted, 50).toFixed(2)} ms, p99 ${percentile(sorted, 99).toFixed(2)} ms`);
  await driver.quit();
}

// Cold start to the first interactive screen (for MiniBrowser: the same page's load), and
// resident memory once loaded.
const appStarts = [], miniStarts = [], appMem = [], miniMem = [];
for (let i = 0; i < runs; i++) {
  const a = await startApp();
  appStarts.push(a.ms);
  await settleMemory();
  appMem.push(memory(a.driver));
  await a.driver.quit();
  await new Promise((r) => setTimeout(r, 500));

  const m = await startMiniBrowser(pageUrl);
  miniStarts.push(m.ms);
  await settleMemory();
  miniMem.push(memory(m.driver));
  await m.driver.quit();
  await new Promise((r) => setTimeout(r, 500));
}
const aStart = median(appStarts), mStart = median(miniStarts);
const aHost = median(appMem.map((x) => x.host)), mHost = median(miniMem.map((x) => x.host));
const aTree = median(appMem.map((x) => x.tree)), mTree = median(miniMem.map((x) => x.tree));
console.log(`cold start to the first interactive screen (median of ${runs}): Pindral ${aStart.toFixed(0)} ms, MiniBrowser ${mStart.toFixed(0)} ms, ratio ${(aStart / mStart).toFixed(2)}`);
console.log(`resident memory, host process: Pindral ${(aHost / 1024).toFixed(1)} MiB, MiniBrowser ${(mHost / 1024).toFixed(1)} MiB, ratio ${(aHost / mHost).toFixed(2)}`);
console.log(`resident memory, process tree: Pindral ${(aTree / 1024).toFixed(1)} MiB, MiniBrowser ${(mTree / 1024).toFixed(1)} MiB, ratio ${(aTree / mTree).toFixed(2)}`);
server.close();

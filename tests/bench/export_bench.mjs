// Prints figures for the largest workspace export through the real app: the page builds the
// 210,000-entry list (about 110 MiB of payload), calls ExportWorkspace through the bridge, the
// folder dialog is answered through the window system, and the host writes everything to disk.
// Figures: total time, the host's time in each phase (decode, validation, dialog, write, from
// the host's benchmark timing file), and the peak resident memory of the host process.
// Not a test: nothing is asserted. Run through tests/bench/export.sh.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync, rmSync, existsSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { Driver } from "../e2e/webdriver.mjs";

const app = process.env.PINDRAL_BIN;
const runs = Number(process.env.BENCH_RUNS || 1);
// BENCH_SCALE (0 to 1, default 1) shrinks the workload for a quick run that only shows the
// benchmark still works.
const scale = Math.min(1, Math.max(0, Number(process.env.BENCH_SCALE || 1))) || 1;
const work = mkdtempSync(path.join(process.env.BENCH_DEST_PARENT || os.tmpdir(), "pindral-export-bench-"));
const timings = path.join(work, "timings.txt");
const dest = path.join(work, "dest");
execFileSync("mkdir", ["-p", dest]);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdotool = (...args) =>
  execFileSync("xdotool", args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }).trim();
const mib = (bytes) => (bytes / (1024 * 1024)).toFixed(1);

function status(pid, field) {
  const m = readFileSync(`/proc/${pid}/status`, "utf8").match(new RegExp(`${field}:\\s+(\\d+) kB`));
  return m ? Number(m[1]) * 1024 : 0;
}

function hostPid(driver) {
  // The browser process WebKitWebDriver starts is the app itself.
  return Number(execFileSync("pgrep", ["-P", String(driver.proc.pid)], { encoding: "utf8" }).trim().split("\n")[0]);
}

// The same workload as host/bench/core/export_bench.cpp, built in the page as the web client
// would: 2,000 folders, 200,000 notes, 7,999 attachments of 4,000 bytes and a manifest that
// takes up the rest of the 110 MiB budget (less 64 KiB).
const buildList = `
  const done = arguments[0];
  const scale = ${scale};
  const folders = Math.max(1, Math.floor(2000 * scale));
  const entries = [];
  let payload = 0;
  for (let f = 0; f < folders; f++) {
    entries.push({ path: "Folder " + Math.floor(f / 40) + "/Sub " + f, contents: "", directory: true });
  }
  const body = "# Title\\n\\nSome text with a [link](../Other%20note.md) and \\"quotes\\".\\n" +
    "- item one\\n- item two\\n\\n" +
    "A longer paragraph of ordinary prose that keeps going for a while to look like a real " +
    "note in a real workspace.\\n";
  for (let n = 0; n < Math.max(1, Math.floor(200000 * scale)); n++) {
    const f = n % folders;
    entries.push({ path: "Folder " + Math.floor(f / 40) + "/Sub " + f + "/Note " + n + ".md", contents: body, directory: false });
    payload += body.length;
  }
  let bin = "";
  for (let i = 0; i < 4000; i++) bin += String.fromCharCode((i * 131 + 7) & 0xff);
  const b64 = btoa(bin);
  for (let a = 0; a < Math.max(1, Math.floor(7999 * scale)); a++) {
    entries.push({ base64: b64, path: "_attachments/file-" + a + ".bin", contents: "", directory: false });
    payload += 4000;
  }
  const target = Math.floor((115343360 - 64 * 1024) * scale);
  const manifest = "{" + " ".repeat(Math.max(0, target - payload - 2)) + "}";
  entries.push({ path: "_pindral-export.json", contents: manifest, directory: false });
  payload += manifest.length;
  window.__benchEntries = entries;
  // The page's own JSON encoding of the list, which the call repeats before anything is sent.
  const t = performance.now();
  const json = JSON.stringify([entries]).length;
  done({ entries: entries.length, payload, json, encodeMs: performance.now() - t });`;

async function oneRun(run) {
  if (existsSync(timings)) rmSync(timings);
  const driver = await Driver.start({
    binary: app,
    env: { ...process.env, PINDRAL_BENCH_EXPORT_TIMINGS: timings },
  });
  try {
    await driver.waitFor("return document.readyState === 'complete' && location.pathname.startsWith('/app') && !!(window.go && window.go.main && window.go.main.App)", { timeoutMs: 30000 });
    const pid = hostPid(driver);
    const list = await driver.executeAsync(buildList);
    if (run === 0) {
      console.log(`workload: ${list.entries} entries, payload ${mib(list.payload)} MiB, JSON text ${mib(list.json)} MiB (the page encodes it in ${(list.encodeMs / 1000).toFixed(2)} s)`);
    }
    await sleep(1000); // let the host settle after start-up
    const rssBefore = status(pid, "VmRSS");
    writeFileSync(`/proc/${pid}/clear_refs`, "5"); // the peak from here on

    // BENCH_SAMPLE=1 also prints the host's resident memory every 100 ms of the call.
    const samples = [];
    const sampler = process.env.BENCH_SAMPLE
      ? setInterval(() => {
          const inMiB = (f) => status(pid, f) >> 20;
          samples.push(`  ${((performance.now() - t0) / 1000).toFixed(1)} s: resident ${inMiB("VmRSS")} MiB (anonymous ${inMiB("RssAnon")}, shared ${inMiB("RssShmem")})`);
        }, 100)
      : null;
    const t0 = performance.now();
    await driver.execute(
      `window.__benchAnswer = null;
       const t = performance.now();
       window.go.main.App.ExportWorkspace(window.__benchEntries).then(
         (value) => { window.__benchAnswer = { ok: true, value, ms: performance.now() - t }; },
         (error) => { window.__benchAnswer = { ok: false, error: error.message, ms: performance.now() - t }; });`,
    );
    // The dialog appears once the list has crossed the bridge and passed validation.
    let dialog;
    for (;;) {
      try {
        dialog = xdotool("search", "--onlyvisible", "--name", "^Choose export destination$").split("\n")[0];
        if (dialog) break;
      } catch {
        // not shown yet
      }
      const failed = await driver.execute("return window.__benchAnswer");
      if (failed) throw new Error(`export ended before the dialog: ${JSON.stringify(failed)}`);
      await sleep(20);
    }
    const tDialog = performance.now();
    xdotool("windowactivate", "--sync", dialog);
    xdotool("key", "ctrl+l");
    xdotool("type", "--delay", "5", dest);
    xdotool("key", "Return");
    const tAnswered = performance.now();
    let answer;
    while (!(answer = await driver.execute("return window.__benchAnswer"))) await sleep(50);
    const tDone = performance.now();
    const peak = status(pid, "VmHWM");
    if (sampler) {
      clearInterval(sampler);
      console.log(samples.join("\n"));
    }
    if (!answer.ok) throw new Error(`export failed: ${answer.error}`);

    const phases = Object.fromEntries(
      readFileSync(timings, "utf8").trim().split("\n").map((l) => l.split(" ").slice(2)).map(([k, v]) => [k, Number(v)]),
    );
    const total = (tDone - t0) / 1000;
    const dialogOpen = phases.dialog;
    console.log(`run ${run + 1}:`);
    console.log(`  total in the page: ${(answer.ms / 1000).toFixed(2)} s, of which the dialog was open ${dialogOpen.toFixed(2)} s (typing the path): ${(answer.ms / 1000 - dialogOpen).toFixed(2)} s without it`);
    console.log(`  call to dialog on screen: ${((tDialog - t0) / 1000).toFixed(2)} s (page encodes, bridge carries, host decodes and validates)`);
    console.log(`  dialog answered to result: ${((tDone - tAnswered) / 1000).toFixed(2)} s`);
    console.log(`  host phases: decode ${phases.decode.toFixed(3)} s, validation ${phases.validate.toFixed(3)} s, write ${phases.write.toFixed(2)} s (validates again, writes, flushes; the final flush ${phases.flush?.toFixed(2) ?? "?"} s of it)`);
    console.log(`  host resident memory: ${mib(rssBefore)} MiB before the call, peak ${mib(peak)} MiB during it: +${mib(peak - rssBefore)} MiB = ${((peak - rssBefore) / list.payload).toFixed(2)} x payload`);
    console.log(`  (total measured from the bench: ${total.toFixed(2)} s)`);
    rmSync(answer.value, { recursive: true, force: true });
  } finally {
    await driver.quit();
    await sleep(1000);
  }
}

try {
  for (let run = 0; run < runs; run++) await oneRun(run);
} finally {
  rmSync(work, { recursive: true, force: true });
}

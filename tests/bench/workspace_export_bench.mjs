// Prints figures for exporting a seeded workspace through the real app: 2,000 notes in 100
// folders, 200 drawings with previews and 500 attachments on the local service, exported from
// Settings > Export into a folder typed into the host's dialog. Figures: the total from the click
// to the panel's "Exported" status, the collection in the page (click to dialog on screen, less
// the host's decoding and validation), the host's write (from the host's benchmark timing file),
// and the peak resident memory of the page's web process and of the host.
// Not a test: nothing is asserted. Run through tests/bench/workspace_export.sh.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { Driver } from "../e2e/webdriver.mjs";
import { accessToken, clickButton, fill, root, startLocalService } from "../e2e/support.mjs";

const binary = process.env.PINDRAL_BIN;
const profilePath = path.join(root, "config", `${process.env.PINDRAL_PROFILE || "local"}.json`);
const api = JSON.parse(readFileSync(profilePath, "utf8")).apiOrigin;
const runs = Number(process.env.BENCH_RUNS || 1);
const scale = Math.min(1, Math.max(0, Number(process.env.BENCH_SCALE || 1))) || 1;
const size = (n) => Math.max(1, Math.round(n * scale));
const counts = { notes: size(2000), folders: size(100), drawings: size(200), attachments: size(500) };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }).trim();
const mib = (bytes) => (bytes / (1024 * 1024)).toFixed(1);
const secs = (ms) => (ms / 1000).toFixed(2);

function memory(pid, field) {
  const m = readFileSync(`/proc/${pid}/status`, "utf8").match(new RegExp(`${field}:\\s+(\\d+) kB`));
  return m ? Number(m[1]) * 1024 : 0;
}
const children = (pid) => {
  try {
    return execFileSync("pgrep", ["-P", String(pid)], { encoding: "utf8" }).trim().split("\n").map(Number);
  } catch {
    return [];
  }
};
const comm = (pid) => readFileSync(`/proc/${pid}/comm`, "utf8").trim();

// The local service as the app meets it (no test endpoints), seeded with the demo account.
async function startService(dir) {
  const { child, started } = startLocalService({ profilePath, dir, testFlag: false });
  return { child, ...(await started) };
}

// A tiny PNG: every drawing's stored preview.
const preview = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEklEQVR42mP8z8DwnwEJMCJzAC6zA/0q4pOaAAAAAElFTkSuQmCC";

async function seed(token, workspace) {
  const call = async (method, url, body) => {
    const res = await fetch(api + `/workspaces/${encodeURIComponent(workspace)}` + url, {
      method,
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`${method} ${url}: ${res.status} ${await res.text()}`);
    return res.json();
  };
  const inBatches = async (n, make) => {
    const out = [];
    for (let start = 0; start < n; start += 32) {
      out.push(...(await Promise.all(Array.from({ length: Math.min(32, n - start) }, (_, i) => make(start + i)))));
    }
    return out;
  };
  // Ten top-level folders, each with nine below it.
  const folders = [];
  for (let i = 0; i < counts.folders; i++) {
    const parent = i % 10 === 0 || folders.length === 0 ? null : folders[Math.floor(i / 10) * 10];
    folders.push((await call("POST", "/collections", { name: `Folder ${i}`, parent_id: parent })).id);
  }
  const bytes = Buffer.alloc(8192, 0).map((_, i) => (i * 131 + 7) & 0xff).toString("base64");
  const files = await inBatches(counts.attachments, async (i) =>
    (await call("POST", "/files", { name: `attachment ${i}.bin`, type: "application/octet-stream", content_base64: bytes, collection_id: folders[i % folders.length] })).id,
  );
  const drawings = await inBatches(counts.drawings, async (i) => {
    const id = crypto.randomUUID();
    const elements = Array.from({ length: 20 }, (_, e) => ({ id: `e${e}`, type: "rectangle", x: e * 10, y: e * 5, width: 40, height: 30 }));
    await call("POST", "/mutations", {
      request_id: crypto.randomUUID(),
      kind: "save-drawing",
      id,
      data: { title: `Drawing ${i}`, collection_id: folders[i % folders.length], scene: { type: "excalidraw", version: 2, elements, appState: {}, files: {} }, preview: `data:image/png;base64,${preview}` },
    });
    return id;
  });
  const paragraph = "A paragraph of ordinary prose that goes on for a while, as a real note in a real workspace would.\n\n";
  await inBatches(counts.notes, (i) => {
    const links = `See [[Note ${(i + 1) % counts.notes}]] and [[Note ${(i + 7) % counts.notes}]].\n\n`;
    const embeds = (i % 4 === 0 ? `![d](pindral-drawing:${drawings[i % drawings.length]} "Drawing")\n\n` : "") + (i % 4 === 1 ? `[file](pindral-file:${files[i % files.length]})\n\n` : "");
    return call("POST", "/notes", { title: `Note ${i}`, body: `# Note ${i}\n\n${links}${embeds}${paragraph.repeat(8)}`, collection_id: folders[i % folders.length] });
  });
}

const dir = mkdtempSync(path.join(os.tmpdir(), "pindral-bench-export-"));
const dest = path.join(dir, "dest");
const timings = path.join(dir, "timings.txt");
execFileSync("mkdir", ["-p", dest]);
const service = await startService(dir);
try {
  const token = await accessToken(service);
  const workspace = (await (await fetch(`${api}/workspace`, { headers: { Authorization: `Bearer ${token}` } })).json()).id;
  const seedStart = performance.now();
  await seed(token, workspace);
  console.log(`workspace: ${counts.notes} notes in ${counts.folders} folders, ${counts.drawings} drawings, ${counts.attachments} attachments of 8 KiB (seeded in ${secs(performance.now() - seedStart)} s)`);

  const driver = await Driver.start({ binary, env: { ...process.env, PINDRAL_BENCH_EXPORT_TIMINGS: timings } });
  try {
    await driver.waitFor("return !!document.querySelector('input[name=email]') || !!document.querySelector('[data-testid=account-button]')", { timeoutMs: 60000 });
    if (!(await driver.execute("return !!document.querySelector('[data-testid=account-button]')"))) {
      await fill(driver, "input[name=email]", service.email);
      await fill(driver, "input[name=password]", service.password);
      await clickButton(driver, "Sign in");
      await driver.waitFor("return !!document.querySelector('[data-testid=account-button]')", { timeoutMs: 60000 });
    }
    const host = children(driver.proc.pid)[0];
    for (let run = 0; run < runs; run++) {
      await clickButton(driver, "Settings");
      await clickButton(driver, "Export");
      await driver.waitFor("return !!document.querySelector('[data-testid=export-start]')");
      await sleep(1000); // let the page settle after loading the section
      const web = children(host).find((pid) => /WebKitWebProces/.test(comm(pid)));
      const before = { host: memory(host, "VmRSS"), web: web ? memory(web, "VmRSS") : 0 };
      for (const pid of [host, web]) if (pid) writeFileSync(`/proc/${pid}/clear_refs`, "5"); // peaks from here on
      if (existsSync(timings)) rmSync(timings);

      const t0 = performance.now();
      await driver.execute("document.querySelector('[data-testid=export-start]').click()");
      let dialog;
      for (;;) {
        try {
          dialog = xdotool("search", "--onlyvisible", "--name", "^Choose export destination$").split("\n")[0];
          if (dialog) break;
        } catch {
          // not shown yet
        }
        const failed = await driver.execute("return document.querySelector('[data-testid=export-error]')?.textContent ?? null");
        if (failed) throw new Error(`export failed before the dialog: ${failed}`);
        await sleep(20);
      }
      const tDialog = performance.now();
      xdotool("windowactivate", "--sync", dialog);
      xdotool("key", "ctrl+l");
      xdotool("type", "--delay", "5", dest);
      xdotool("key", "Return");
      let status;
      for (;;) {
        const shown = await driver.execute(
          "return { status: document.querySelector('[data-testid=export-status]')?.textContent ?? '', error: document.querySelector('[data-testid=export-error]')?.textContent ?? '' }",
        );
        if (shown.error) throw new Error(`export failed: ${shown.error}`);
        if (shown.status.startsWith("Exported ")) {
          status = shown.status;
          break;
        }
        await sleep(20);
      }
      const tDone = performance.now();
      const peak = { host: memory(host, "VmHWM"), web: web ? memory(web, "VmHWM") : 0 };
      const phases = Object.fromEntries(
        readFileSync(timings, "utf8").trim().split("\n").map((l) => l.split(" ").slice(2)).map(([k, v]) => [k, Number(v) * 1000]),
      );
      const dialogOpen = phases.dialog ?? 0;
      console.log(`run ${run + 1}: ${status.trim()}`);
      console.log(`  total, click to "Exported": ${secs(tDone - t0)} s, less the ${secs(dialogOpen)} s the dialog was open: ${secs(tDone - t0 - dialogOpen)} s`);
      console.log(`  collection in the page (click to dialog on screen, less the host's decode ${secs(phases.decode)} s and validation ${secs(phases.validate)} s): ${secs(tDialog - t0 - phases.decode - phases.validate)} s`);
      console.log(`  host write (validate again, write, one flush of ${secs(phases.flush ?? NaN)} s): ${secs(phases.write)} s`);
      console.log(`  page (web process) resident memory: ${mib(before.web)} MiB before, peak ${mib(peak.web)} MiB`);
      console.log(`  host resident memory: ${mib(before.host)} MiB before, peak ${mib(peak.host)} MiB`);
      for (const name of readdirSync(dest)) rmSync(path.join(dest, name), { recursive: true, force: true });
    }
  } finally {
    await driver.quit();
  }
} finally {
  service.child.kill("SIGTERM");
  await sleep(500);
  rmSync(dir, { recursive: true, force: true });
}

// Prints figures for writing notes in the real app against the local service. Not a test:
// nothing is asserted. Run through tests/bench/notes.sh.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { Driver } from "../e2e/webdriver.mjs";
import { pressThenClick } from "./press.mjs";
import { accessToken, clickButton, fill, root, startLocalService } from "../e2e/support.mjs";

const binary = process.env.PINDRAL_BIN;
const profilePath = path.join(root, "config", `${process.env.PINDRAL_PROFILE || "local"}.json`);
const api = JSON.parse(readFileSync(profilePath, "utf8")).apiOrigin;
const listSize = Number(process.env.BENCH_NOTES || 10000);
const keystrokes = Number(process.env.BENCH_KEYS || 300);
// Which figures to take: "list", "open", "keys" (comma-separated; all by default). Without "open"
// the note is opened once, untimed, before typing.
const parts = new Set((process.env.BENCH_PARTS || "list,open,keys").split(",").map((p) => p.trim()));
// A user's click: the button goes down this long before the click (the page may start reading
// the note then); the third series of opens presses the row so, the first two only click it.
const pressMs = Number(process.env.BENCH_PRESS_MS || 60);

const percentile = (values, p) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const fmt = (ms) => `${ms.toFixed(1)} ms`;

// The local service as the app meets it (no test endpoints), seeded with the demo account.
async function startService(dir) {
  const { child, started } = startLocalService({ profilePath, dir, testFlag: false });
  return { child, ...(await started) };
}

// A realistic 200 KB note: headings, paragraphs, lists and code, repeated.
function bigNote() {
  const section = (i) =>
    `## Section ${i}\n\nThe quarterly review covers **revenue**, *churn* and the \`pipeline\` for region ${i}. ` +
    `See [[Planning ${i}]] and [the dashboard](https://example.com/d/${i}).\n\n- first point of ${i}\n- second point\n  - nested detail\n\n` +
    "```js\nconst total = items.reduce((sum, item) => sum + item.value, 0);\n```\n\n";
  let text = "";
  for (let i = 1; text.length < 200 * 1024; i++) text += section(i);
  return text;
}

const dir = mkdtempSync(path.join(os.tmpdir(), "pindral-bench-notes-"));
const service = await startService(dir);
const token = await accessToken(service);
const workspace = (await (await fetch(`${api}/workspace`, { headers: { Authorization: `Bearer ${token}` } })).json()).id;
const mutate = (body) =>
  fetch(`${api}/workspaces/${encodeURIComponent(workspace)}/mutations`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ request_id: crypto.randomUUID(), ...body }),
  }).then((r) => r.json());

const big = await mutate({ kind: "create-note", id: crypto.randomUUID(), data: { title: "Big note", body: bigNote() } });
for (let start = 0; start < listSize; start += 32) {
  await Promise.all(
    Array.from({ length: Math.min(32, listSize - start) }, (_, i) =>
      mutate({ kind: "create-note", id: crypto.randomUUID(), data: { title: `Note ${start + i}`, body: `Body of note ${start + i}` } }),
    ),
  );
}
// The big note is the newest, so it is on the list's first screen.
await mutate({ kind: "update-note", id: big.id, data: { title: "Big note" }, revision: 1 });

console.log(`load average at the start: ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
const driver = await Driver.start({ binary });
try {
  await driver.waitFor("return !!document.querySelector('input[name=email]') || !!document.querySelector('[data-testid=account-button]')", { timeoutMs: 60000 });
  await fill(driver, "input[name=email]", service.email);
  await fill(driver, "input[name=password]", service.password);
  await clickButton(driver, "Sign in");
  await driver.waitFor("return !!document.querySelector('[data-testid=note-list] .title')", { timeoutMs: 60000 });

  // First screen of the list: from the first page of data to the list's paint, several times.
  const firstScreens = [];
  for (let run = 0; run < (parts.has("list") ? 5 : 0); run++) {
    await driver.execute("performance.clearMarks(); document.querySelector('[data-testid=view-starred]').click()");
    await driver.waitFor("return !document.querySelector('[data-testid=note-list] .title') || location.pathname.endsWith('/starred')");
    await driver.execute("performance.clearMarks(); document.querySelector('[data-testid=view-all]').click()");
    const ms = await driver.waitFor(
      `const d = performance.getEntriesByName('pindral-list-data')[0];
       const p = performance.getEntriesByName('pindral-list-painted')[0];
       return d && p && document.querySelectorAll('[data-testid=note-list] [data-note-id]').length > 0 ? p.startTime - d.startTime : null;`,
      { timeoutMs: 60000 },
    );
    firstScreens.push(ms);
  }
  const total = await driver.waitFor(
    `const n = document.querySelector('[data-testid=note-list] .space'); return n && n.offsetHeight >= ${listSize} * 56 ? n.offsetHeight / 56 : null`,
    { timeoutMs: 120000 },
  );

  // Opening the 200 KB note from the list until the editor shows it, editable, on screen: first
  // clicked as soon as its row shows after a reload (the list's other pages are still being read,
  // and the note's read waits behind them), then clicked once the whole list is in, then pressed
  // as a user clicks once the list is in. Every figure is timed from the click.
  const series = {};
  const kinds = parts.has("open") ? [[false, 0], [true, 0], [true, pressMs]] : [[true, 0]];
  for (const [listRead, press] of kinds) {
    const opens = [];
    const completes = [];
    const steps = [];
    const painted = [];
    const name = press > 0 ? `once the list is in, the button down ${press} ms before the click` : listRead ? "once the list is in" : "as soon as its row shows";
    series[name] = { opens, completes, steps, painted };
    for (let run = 0; run < (parts.has("open") ? 5 : 1); run++) {
      await driver.execute("document.querySelector('[data-testid=view-all]').click()");
      await driver.navigate("pindral-app://localhost/app");
      await driver.waitFor("return !!document.querySelector('[data-note-id] .title')", { timeoutMs: 60000 });
      await driver.waitFor("return [...document.querySelectorAll('[data-note-id]')].some((b) => b.textContent.includes('Big note'))");
      if (listRead) {
        await driver.waitFor(`const n = document.querySelector('[data-testid=note-list] .space'); return n && n.offsetHeight >= ${listSize} * 56`, { timeoutMs: 120000 });
      }
      // The page times itself and leaves the figure in a global; the driver only collects it.
      await driver.execute(
        `window.__opened = null;
         window.__painted = null;
         const row = [...document.querySelectorAll('[data-note-id]')].find((b) => b.textContent.includes('Big note'));
         let t0 = 0;
         const click = () => {
           t0 = performance.now();
           window.__t0 = t0;
           row.click();
           check();
         };
         const check = () => {
           const ed = document.querySelector('[data-testid=editor]');
           if (ed && ed.getAttribute('contenteditable') === 'true' && ed.textContent.includes('Section 1')) {
             // Two ends: the task posted from the frame's callback runs once that frame's style,
             // layout and paint are done (the editor on screen); the next frame's callback also
             // waits for whatever the page ran after that paint.
             setTimeout(() => (window.__painted = performance.now() - t0), 0);
             requestAnimationFrame(() => (window.__opened = performance.now() - t0));
           } else requestAnimationFrame(check);
         };
         ${pressThenClick}`,
        [press],
      );
      const ms = await driver.waitFor("return window.__opened", { timeoutMs: 120000 });
      opens.push(ms);
      painted.push(await driver.waitFor("return window.__painted"));
      // Where the time went: click to the note read, to the editor's start, the first piece's
      // parse, building the editor, and from there to the frame that showed it.
      steps.push(await driver.execute(
        `const at = (name) => performance.getEntriesByName(name).filter((m) => m.startTime >= window.__t0).pop()?.startTime ?? NaN;
         const [read, mount, parsed, created] = ['pindral-note-read', 'pindral-editor-mount', 'pindral-note-parsed', 'pindral-editor-created'].map(at);
         return [read - window.__t0, mount - read, parsed - mount, created - parsed, window.__opened - (created - window.__t0),
                 window.__opened - (read - window.__t0), window.__painted - (read - window.__t0)];`,
      ));
      // A long note opens with its first piece; the rest is appended while the page is idle.
      await driver.waitFor("return !document.querySelector('[data-testid=editor]')?.parentElement?.hasAttribute('data-loading')", { timeoutMs: 120000 });
      completes.push(await driver.execute(
        `const done = performance.getEntriesByName('pindral-note-complete').filter((m) => m.startTime >= window.__t0);
         return done.length > 0 ? done[done.length - 1].startTime - window.__t0 : null;`,
      ));
    }
  }

  // Keystroke to paint in the 200 KB note: text inserted as typing does, timed to the next frame,
  // in its first paragraph and then in its last.
  const typeAt = async (where) => {
  await driver.execute(
    `const [count, where] = arguments;
     window.__frames = null;
     const ed = document.querySelector('[data-testid=editor]');
     const ps = ed.querySelectorAll(':scope > p');
     const p = where === 'end' ? ps[ps.length - 1] : ps[0];
     const times = [];
     let i = 0;
     // Besides the frame: when the editor has handled the key (it reads the change from its
     // mutation observer; one made after it is called right after it), and when the frame's
     // style, layout and paint are done (a task posted from the frame's callback runs after them).
     let scriptDone = 0;
     const observer = new MutationObserver(() => (scriptDone ||= performance.now()));
     observer.observe(ed, { subtree: true, childList: true, characterData: true });
     const next = () => {
       if (i++ >= count) {
         observer.disconnect();
         return (window.__frames = times);
       }
       const t0 = performance.now();
       scriptDone = 0;
       document.execCommand('insertText', false, 'x');
       // The web view's own editing (it lays the page out) is done when the command returns.
       const edited = performance.now();
       requestAnimationFrame(() => {
         const frame = performance.now();
         setTimeout(() => {
           times.push([frame - t0, (scriptDone || frame) - t0, performance.now() - t0, edited - t0]);
           setTimeout(next, 30);
         }, 0);
       });
     };
     // The paragraph is scrolled to first, as a reader would, and the caret put there once the
     // page has settled.
     p.scrollIntoView({ block: 'center' });
     setTimeout(() => {
       ed.focus();
       const range = document.createRange();
       range.selectNodeContents(p);
       range.collapse(false);
       getSelection().removeAllRanges();
       getSelection().addRange(range);
       setTimeout(next, 100);
     }, 500);`,
    [keystrokes, where],
  );
  return driver.waitFor("return window.__frames", { timeoutMs: 300000 });
  };
  const typed = parts.has("keys") ? { "at its start": await typeAt("start"), "at its end": await typeAt("end") } : {};
  // One save after typing stops: the whole 200 KB document serialised to Markdown once.
  const save = parts.has("keys") && await driver.waitFor(
    `const entries = performance.getEntriesByName('pindral-note-serialised');
     return entries.length > 0 ? entries[entries.length - 1].duration : null;`,
    { timeoutMs: 60000 },
  );
  const bodyLength = await driver.execute("return document.querySelector('[data-testid=editor]').textContent.length");

  if (parts.has("list")) {
    console.log(`list of ${total} notes; first screen after its data arrived: median ${fmt(percentile(firstScreens, 50))}, worst ${fmt(Math.max(...firstScreens))} (5 runs)`);
  }
  for (const [when, { opens, completes, steps, painted }] of parts.has("open") ? Object.entries(series) : []) {
    console.log(`open the 200 KB note from the list to an editable document, clicked ${when}: median ${fmt(percentile(opens, 50))}, worst ${fmt(Math.max(...opens))} (5 runs)`);
    console.log(`  to the end of the first frame showing it: median ${fmt(percentile(painted, 50))}, worst ${fmt(Math.max(...painted))}`);
    const step = (i) => fmt(percentile(steps.map((s) => s[i]), 50));
    console.log(`  steps (medians): note read ${step(0)}, to the editor's start ${step(1)}, first piece parsed ${step(2)}, editor built ${step(3)}, to the frame ${step(4)}`);
    console.log(`  the editor's part, from the note read (medians): to the next frame ${step(5)}, to the end of the first frame showing it ${step(6)}`);
    console.log(`  the whole 200 KB note in the editor after opening it: median ${fmt(percentile(completes, 50))}, worst ${fmt(Math.max(...completes))} (5 runs)`);
  }
  if (save !== false) console.log(`serialising the 200 KB note once typing pauses: ${fmt(save)}`);
  const spread = (values) => `p50 ${fmt(percentile(values, 50))}, p95 ${fmt(percentile(values, 95))}, max ${fmt(Math.max(...values))}`;
  for (const [where, keys] of Object.entries(typed)) {
    const column = (i) => keys.map((k) => k[i]);
    console.log(`keystroke to paint in the 200 KB note (${bodyLength} characters), ${keys.length} keys ${where}: ${spread(column(0))}`);
    console.log(`  the web view's editing command done: ${spread(column(3))}; the editor done with the key: ${spread(column(1))}; the frame's rendering done: ${spread(column(2))}`);
  }
  console.log(`load average at the end: ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
} finally {
  await driver.quit();
  service.child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}

// Prints figures for live collaboration in the real app against the local service. Not a test:
// nothing is asserted. Run through tests/bench/collab.sh.
//
// - Convergence: the app and a second editor of the same note (another member's app, standing in
//   from node through the service's relay) type short bursts in turn; each figure is the time from
//   the last keystroke at one side to the other side holding the identical text.
// - Public page: the note published and open at its public address in WebKit's MiniBrowser; each
//   figure is the time from a keystroke in the app to the public page showing it.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { Driver } from "../e2e/webdriver.mjs";
import { joinNote } from "../e2e/collab-peer.mjs";
import { accessToken, apiCall, caretAtEnd, profile, root, signIn, startLocalService, until } from "../e2e/support.mjs";

const binary = process.env.PINDRAL_BIN;
const profilePath = path.join(root, "config", `${process.env.PINDRAL_PROFILE || "local"}.json`);
const rounds = Number(process.env.BENCH_ROUNDS || 30);
const castRounds = Number(process.env.BENCH_CAST_ROUNDS || 10);
const burst = Number(process.env.BENCH_BURST || 6);
const miniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
// The web client the app carries, which the service also serves for public pages.
const webDist = path.join(path.dirname(path.dirname(binary)), "carried", "frontend", "dist");

const percentile = (values, p) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const summary = (values) =>
  `p50 ${percentile(values, 50).toFixed(0)} ms, p90 ${percentile(values, 90).toFixed(0)} ms, max ${Math.max(...values).toFixed(0)} ms (${values.length} rounds)`;

// The editor's text without other people's carets, whose name labels sit inside it.
const TEXT = "(() => { const e = document.querySelector('[data-testid=editor]'); if (!e) return ''; const c = e.cloneNode(true); c.querySelectorAll('.collab-caret').forEach((x) => x.remove()); return c.textContent; })()";

// Records, in a page, every text its editor shows (read by the expression `text`) with the
// wall-clock time it appeared, and the time of the last keystroke the editor took.
const watchScript = (text) => `
  window.__shown = [];
  window.__lastKey = 0;
  const editor = document.querySelector('[data-testid=editor]');
  editor.addEventListener('input', () => (window.__lastKey = Date.now()));
  new MutationObserver(() => window.__shown.push([Date.now(), ${text}])).observe(editor, { subtree: true, childList: true, characterData: true });`;
// When `text` first appeared in the page, or null.
const SHOWN_AT = "return (window.__shown.find(([, t]) => t === arguments[0]) ?? [null])[0]";

const dir = mkdtempSync(path.join(os.tmpdir(), "pindral-bench-collab-"));
const local = startLocalService({ profilePath, dir, testFlag: false, env: { PINDRAL_WEB_DIST: webDist } });
const account = await local.started;
const token = await accessToken(account);
const team = (await apiCall(token, "POST", "/teams", { name: "Bench" })).body.id;
const note = (await apiCall(token, "POST", `/workspaces/${team}/notes`, { title: "Standup", body: "Start" })).body.id;

const driver = await Driver.start({ binary });
let browser = null;
try {
  await signIn(driver, account);
  await driver.execute("location.href = arguments[0]", [`/app/workspaces/${team}/notes/${note}`]);
  await driver.waitFor("return document.querySelector('[data-testid=editor]')?.textContent.includes('Start')", { timeoutMs: 60000 });
  // The second editor: the same member in another session, as from a second computer.
  const peer = await joinNote(token, note);
  const peerShown = [];
  peer.doc.on("update", () => peerShown.push([Date.now(), peer.text()]));
  await driver.waitFor("return document.querySelectorAll('[data-testid=collab-people] .person').length > 0", { timeoutMs: 30000 });
  await driver.execute(watchScript(TEXT));
  const appText = () => driver.execute(`return ${TEXT}`);



  const toPeer = [];
  const toApp = [];
  const word = (i, letters) => Array.from({ length: burst }, (_, k) => letters[(i + k) % letters.length]).join("");
  for (let i = 0; i < rounds; i++) {
    // The app's user types a burst, at about 12 keys a second.
    await caretAtEnd(driver);
    execFileSync("xdotool", ["type", "--delay", "80", "--", word(i, "abcdefghij")]);
    const typed = await until("the app's burst in its editor", async () => {
      const text = await appText();
      return text.endsWith(word(i, "abcdefghij")) && text;
    });
    const at = await until("the burst at the other editor", () => peerShown.find(([, t]) => t === typed)?.[0], 15000);
    toPeer.push(at - (await driver.execute("return window.__lastKey")));

    // The other editor types a burst at the same pace.
    let last = 0;
    for (const ch of word(i, "0123456789")) {
      peer.append(ch);
      last = Date.now();
      await new Promise((resolve) => setTimeout(resolve, 80));
    }
    const expected = peer.text();
    const shownAt = await until("the other editor's burst in the app", () => driver.execute(SHOWN_AT, [expected]), 15000);
    toApp.push(shownAt - last);
  }
  console.log(`two editors of one note, bursts of ${burst} keys at 80 ms`);
  console.log(`  last keystroke in the app to the other editor holding the same text: ${summary(toPeer)}`);
  console.log(`  last keystroke at the other editor to the app showing the same text: ${summary(toApp)}`);
  const both = [...toPeer, ...toApp];
  console.log(`  either way: ${summary(both)}; within 200 ms: ${both.filter((ms) => ms <= 200).length} of ${both.length}`);

  if (!existsSync(miniBrowser)) {
    console.log("public page: no MiniBrowser here, figure not measured");
  } else {
    const published = (await apiCall(token, "POST", `/workspaces/${team}/notes/${note}/publish`)).body;
    browser = await Driver.start({ binary: miniBrowser, args: ["--automation"], plainArgs: true });
    await browser.navigate(`${profile.serviceOrigin}/public/${published.public_id}`);
    await browser.waitFor("return document.querySelector('[data-testid=public-state]')?.dataset.state === 'live'", { timeoutMs: 60000 });
    await browser.waitFor("return document.querySelector('[data-testid=editor]')?.textContent === arguments[0]", { args: [await appText()], timeoutMs: 30000 });
    await browser.execute(watchScript("editor.textContent"));
    const casts = [];
    for (let i = 0; i < castRounds; i++) {
      await caretAtEnd(driver);
      execFileSync("xdotool", ["type", "--", "klmnopqrst"[i % 10]]);
      const typed = await until("the keystroke in the app", async () => {
        const text = await appText();
        return text.endsWith("klmnopqrst"[i % 10]) && text;
      });
      const keyAt = await driver.execute("return window.__lastKey");
      const shownAt = await until("the keystroke on the public page", () => browser.execute(SHOWN_AT, [typed]), 15000);
      casts.push(shownAt - keyAt);
    }
    console.log(`public page, a keystroke in the app to the page showing it: ${summary(casts)}`);
  }
  peer.close();
} finally {
  await browser?.quit();
  await driver.quit();
  local.child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}

// End-to-end tests of meeting recording and voice typing in the real app, against the local
// service, a private PulseAudio daemon with a virtual microphone and the real recogniser: a
// recording started from the workspace's menu hears both speakers, shows their lines live and
// saves them into a note, after which the meeting folder is gone; with the service away the
// folder stays and "Show in Files" hands it to the file manager; voice typing, from its button or
// the editor's slash menu, writes the spoken words at the caret.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { Driver } from "./webdriver.mjs";
import { accessToken, api, clickButton, fill, keepScreenshot, profilePath, root, sleep, startLocalService, startPulse, until, windowsTitled, xdotool } from "./support.mjs";

const binary = process.env.PINDRAL_BIN;
const miniBrowser = ["/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"].find((p) => existsSync(p));
// The web client the app carries, which the service also serves for public pages.
const webDist = path.join(path.dirname(path.dirname(binary)), "carried", "frontend", "dist");
const artifacts = process.env.PINDRAL_ARTIFACTS;
const recordings = path.join(process.env.XDG_CONFIG_HOME, "Pindral", "Recordings");
// The file manager's stand-in: the default handler of folders writes what it was given here.
const opener = path.join(process.env.XDG_DATA_HOME, "applications", "pindral-test-opener.desktop");
const mimeapps = path.join(process.env.XDG_CONFIG_HOME, "mimeapps.list");
const opened = path.join(process.env.XDG_DATA_HOME, "opened-folder");
const openerScript = path.join(process.env.XDG_DATA_HOME, "record-open");

let driver;
let pulse;
let service;
let token;
let workspace;

async function serviceNote(id) {
  const res = await fetch(`${api}/workspaces/${encodeURIComponent(workspace)}/notes/${id}`, { headers: { Authorization: `Bearer ${token}` } });
  return res.ok ? res.json() : null;
}

const openNoteId = () => driver.execute("return /\\/notes\\/([0-9a-f-]{36})$/.exec(location.pathname)?.[1] ?? null");
// The final lines the live panel shows (partial lines are listed apart).
const finalLines = () => driver.execute("return [...document.querySelectorAll('[data-testid=recorder-line]')].map((li) => li.textContent).join('\\n')");
// The meeting folders this file's recordings made: earlier test files share the recordings root,
// and a recording that could not be saved keeps its folder by design.
let foldersBefore = new Set();
const meetingFolders = () => (existsSync(recordings) ? readdirSync(recordings) : []).filter((f) => !foldersBefore.has(f));

const screenshot = (name) => keepScreenshot(driver, name);

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
// Keys pressed and released one after another, as typing does, into the focused element.
async function keyboard(text) {
  const actions = [...text].flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]);
  await driver.send("POST", driver.s("/actions"), { actions: [{ type: "key", id: "keyboard", actions }] });
  await driver.send("DELETE", driver.s("/actions"));
}

// The meeting prompt: a small window of the app, titled "Pindral" like the main window.
function promptWindow() {
  for (const id of windowsTitled("Pindral")) {
    const g = Object.fromEntries(xdotool("getwindowgeometry", "--shell", id).split("\n").map((l) => l.split("=")));
    if (+g.WIDTH < 600 && +g.HEIGHT > 50) return { x: +g.X, y: +g.Y, width: +g.WIDTH, height: +g.HEIGHT };
  }
  return null;
}

// Presses the prompt's first button: it stands first in the row of buttons above the panel's
// bottom inset (14 px), starting at its left inset (16 px).
async function acceptPrompt(name) {
  const panel = await until("the meeting prompt", promptWindow);
  await sleep(300); // let it paint before the picture
  execFileSync("import", ["-window", "root", path.join(artifacts, `${name}.png`)]);
  xdotool("mousemove", String(panel.x + 16 + 12), String(panel.y + panel.height - 14 - 10), "click", "1");
  await until("the prompt to close", () => !promptWindow());
}

async function startRecordingFromMenu() {
  await driver.execute("document.querySelector('[data-testid=record-menu]').click()");
  await clickButton(driver, "Start recording");
  await driver.waitFor("return /^Recording \\d\\d:\\d\\d:\\d\\d$/.test(document.querySelector('[data-testid=recorder-title]')?.textContent.trim() ?? '')", { timeoutMs: 30000 });
}

async function stopRecording() {
  await driver.execute("[...document.querySelectorAll('[data-testid=recorder-panel] button')].find((b) => b.textContent.trim() === 'Stop recording').click()");
  await driver.waitFor("return !!document.querySelector('[data-testid=recorder-notice]')", { timeoutMs: 60000 });
  return driver.execute("return document.querySelector('[data-testid=recorder-notice-text]').textContent");
}

before(async () => {
  mkdirSync(path.dirname(opener), { recursive: true });
  writeFileSync(openerScript, `#!/bin/sh\nprintf '%s' "$1" > '${opened}.tmp' && mv '${opened}.tmp' '${opened}'\n`, { mode: 0o700 });
  writeFileSync(opener, `[Desktop Entry]\nType=Application\nName=Test Folder Opener\nExec=${openerScript} %f\nMimeType=inode/directory;\nNoDisplay=true\n`);
  writeFileSync(mimeapps, "[Default Applications]\ninode/directory=pindral-test-opener.desktop\n");
  foldersBefore = new Set(existsSync(recordings) ? readdirSync(recordings) : []);
  pulse = await startPulse();
  const local = startLocalService({ profilePath, env: { PINDRAL_WEB_DIST: webDist } });
  const demo = await local.started;
  service = local;
  token = await accessToken(demo);
  workspace = (await (await fetch(`${api}/workspace`, { headers: { Authorization: `Bearer ${token}` } })).json()).id;
  driver = await Driver.start({ binary, env: { ...process.env, PULSE_SERVER: pulse.server } });
  // An account left signed in by an earlier test file belongs to another run of the service: the
  // app may open on its stored workspace first, and goes to the sign-in once the service refuses
  // the session.
  await driver.waitFor("return !!document.querySelector('input[name=email]')", { timeoutMs: 60000 });
  await fill(driver, "input[name=email]", demo.email);
  await fill(driver, "input[name=password]", demo.password);
  await clickButton(driver, "Sign in");
  await driver.waitFor("return !!document.querySelector('[data-testid=record-menu]')", { timeoutMs: 30000 });
});

after(async () => {
  await driver?.quit();
  service?.child.kill("SIGTERM");
  await pulse?.stop();
  rmSync(opener, { force: true });
  rmSync(mimeapps, { force: true });
  rmSync(opened, { force: true });
  rmSync(openerScript, { force: true });
});

test("a recording from the menu shows both speakers live and saves them into its note; the meeting folder goes", async () => {
  await startRecordingFromMenu();
  assert.equal(meetingFolders().length, 1, "the host made the meeting folder");
  // The note is made under "Transcribe" and opened, so the transcript appears in its editor.
  await driver.waitFor("return !!document.querySelector('[data-testid=editor]') && /^\\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d$/.test(document.querySelector('[data-testid=note-title]')?.value ?? '')", { timeoutMs: 30000 });
  const id = await openNoteId();

  pulse.play("sense_and_sensibility_01_austen_64kb-0880"); // me: "he was not an ill disposed young man"
  await until("a final line of mine in the live panel", async () => / · Me /.test(await finalLines()), 30000);
  pulse.play("sense_and_sensibility_01_austen_64kb-0930", "speaker"); // them: "he might even have been made amiable himself"
  await until("a final line of the others in the live panel", async () => / · Others /.test(await finalLines()), 30000);
  // The open editor of the note took the lines as they came.
  await driver.waitFor("return /Others:/.test(document.querySelector('[data-testid=editor]').innerText)", { timeoutMs: 10000 });
  await screenshot("recorder-live-panel.png");

  assert.equal(await stopRecording(), "Transcript saved.");
  await screenshot("recorder-saved-note.png");
  let body = "";
  await until("the transcript on the service", async () => {
    body = (await serviceNote(id))?.body ?? "";
    return /Recorded .* \(1 min\)/.test(body);
  }, 30000).catch((error) => {
    throw new Error(`${error.message}; the note holds ${JSON.stringify(body)}`);
  });
  assert.match(body, /^## Transcript\n\n\*\*00:00:\d\d Me:\*\* /);
  const mine = /\*\*00:00:\d\d Me:\*\* (.*)/.exec(body)[1].split(" ");
  assert.ok(["was", "not", "disposed", "young", "man"].filter((w) => mine.includes(w)).length >= 3, `my words: ${body}`);
  const theirs = /\*\*00:00:\d\d Others:\*\* (.*)/.exec(body)?.[1].split(" ") ?? [];
  assert.ok(["might", "even", "made", "amiable", "himself"].filter((w) => theirs.includes(w)).length >= 3, `their words: ${body}`);
  assert.deepEqual(meetingFolders(), [], "the meeting folder was discarded");
});

test("a recording with a public link: people without an account read the note at its address while it runs and after it is saved", async () => {
  await driver.execute("document.querySelector('[data-testid=record-menu]').click()");
  await clickButton(driver, "Start recording with a public link");
  await driver.waitFor("return /^Recording /.test(document.querySelector('[data-testid=recorder-title]')?.textContent.trim() ?? '')", { timeoutMs: 30000 });
  await driver.waitFor("return document.querySelector('[data-testid=public-link] .status')?.textContent.trim() === 'Public link on · anyone with the link'", { timeoutMs: 30000 });
  const address = await driver.execute("return document.querySelector('[data-testid=public-link] .address').value");
  const link = new RegExp(`^${api}/public/([0-9a-f-]{36})$`).exec(address)?.[1];
  assert.ok(link, `the public address: ${address}`);
  await driver.waitFor("return /^\\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d$/.test(document.querySelector('[data-testid=note-title]')?.value ?? '')", { timeoutMs: 30000 });
  const title = await driver.execute("return document.querySelector('[data-testid=note-title]').value");
  const shown = async () => (await fetch(`${api}/public/${link}`)).json();
  // Anyone can read the note at the address, without signing in.
  assert.deepEqual(await shown().then((p) => [p.status, p.title]), ["live", title]);

  pulse.play("sense_and_sensibility_01_austen_64kb-0880");
  await until("a final line in the live panel", async () => / · Me /.test(await finalLines()), 30000);
  assert.equal(await stopRecording(), "Transcript saved.");
  // Saved, the transcript stays published at the same address.
  await until("the saved transcript at the public address", async () => {
    const page = await shown();
    return page.status === "live" && /Recorded .* \(1 min\)/.test(page.body ?? "");
  }, 30000);
  assert.deepEqual(meetingFolders(), [], "the meeting folder was discarded");
});

test("a public page follows a recording's lines as they are spoken and shows that it ended when the link is ended", { skip: !miniBrowser && "no MiniBrowser" }, async () => {
  await driver.execute("document.querySelector('[data-testid=record-menu]').click()");
  await clickButton(driver, "Start recording with a public link");
  await driver.waitFor("return document.querySelector('[data-testid=public-link] .status')?.textContent.trim() === 'Public link on · anyone with the link'", { timeoutMs: 30000 });
  const address = await driver.execute("return document.querySelector('[data-testid=public-link] .address').value");
  await driver.waitFor("return !!document.querySelector('[data-testid=editor]') && /^\\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d$/.test(document.querySelector('[data-testid=note-title]')?.value ?? '')", { timeoutMs: 30000 });
  const id = await openNoteId();
  let notice = "";
  const browser = await Driver.start({ binary: miniBrowser, args: ["--automation"], plainArgs: true });
  try {
    await browser.navigate(address);
    await browser.waitFor("return document.querySelector('[data-testid=public-state]')?.dataset.state === 'live'", { timeoutMs: 30000 });
    const pageText = () => browser.execute("return document.querySelector('[data-testid=editor]')?.textContent ?? ''");
    const appText = () => driver.execute("return document.querySelector('[data-testid=editor]').textContent");

    // Each line reaches the page while the recording goes on, without reloading it.
    pulse.play("sense_and_sensibility_01_austen_64kb-0880");
    await until("my line on the public page", async () => /Me:/.test(await pageText()), 30000);
    pulse.play("sense_and_sensibility_01_austen_64kb-0930", "speaker");
    await until("their line on the public page", async () => /Others:/.test(await pageText()), 30000);
    let shown = [];
    await until("the page in step with the app's editor", async () => {
      shown = [await pageText(), await appText()];
      return shown[0] === shown[1];
    }, 15000).catch((error) => {
      throw new Error(`${error.message}: the page shows ${JSON.stringify(shown[0])}, the app ${JSON.stringify(shown[1])}`);
    });
    assert.equal(await browser.execute("return document.querySelector('[data-testid=public-state]').dataset.state"), "live");
    await keepScreenshot(browser, "recorder-public-page.png");

    // Ending the link in the recording panel ends the page; the recording goes on.
    await clickButton(driver, "End public link");
    await browser.waitFor("return document.querySelector('[data-testid=public-state]')?.dataset.state === 'ended'", { timeoutMs: 15000 });
    await driver.waitFor("return document.querySelector('[data-testid=public-link] .status')?.textContent.trim() === 'Only people with note access'");
    await keepScreenshot(browser, "recorder-public-ended.png");
  } finally {
    await browser.quit();
    // The next tests start from no recording, whatever happened here; a failure above is the one
    // reported.
    const recording = await driver.execute("return [...document.querySelectorAll('[data-testid=recorder-panel] button')].some((b) => b.textContent.trim() === 'Stop recording')").catch(() => false);
    if (recording) notice = await stopRecording().catch((error) => `stopping failed: ${error.message}`);
  }
  assert.equal(notice, "Transcript saved.");
  // The link the user ended stays ended after the transcript is saved: the address shows no note.
  const page = await fetch(`${api}/public/${/\/public\/([0-9a-f-]{36})$/.exec(address)[1]}`).then((r) => r.json());
  assert.equal(page.status, "ended");
  assert.equal(page.body, undefined);
  assert.match((await serviceNote(id))?.body ?? "", /Others:/);
  assert.deepEqual(meetingFolders(), []);
});

test("another app on the microphone brings the prompt; Record starts, and the end of its call stops and saves", async () => {
  const before = await openNoteId();
  const caller = spawn("pacat", ["--record", "--raw", "--client-name=Zoom Test", "--device=virtmic"], { env: pulse.env, stdio: "ignore" });
  try {
    await acceptPrompt("recorder-start-prompt");
    await driver.waitFor("return /^Recording /.test(document.querySelector('[data-testid=recorder-title]')?.textContent.trim() ?? '')", { timeoutMs: 30000 });
    // The new recording's note opens in place of the last one.
    await until("the new recording's note", async () => (await openNoteId()) !== before, 30000);
    execFileSync("import", ["-window", "root", path.join(artifacts, "recorder-bar.png")]);
  } finally {
    caller.kill();
  }
  // The call's end asks whether to stop; the default answer stops and saves.
  await acceptPrompt("recorder-stop-prompt");
  await driver.waitFor("return document.querySelector('[data-testid=recorder-notice-text]')?.textContent === 'No speech was transcribed.'", { timeoutMs: 60000 });
  const body = (await serviceNote(await openNoteId()))?.body ?? "";
  assert.match(body, /## Transcript\n\nNo speech was transcribed\.\n\n.Recorded .* \(1 min\)/);
  assert.deepEqual(meetingFolders(), []);
});

test("voice typing writes the spoken words at the caret", async () => {
  await driver.execute("document.querySelector('[data-testid=new-note]').click()");
  await driver.waitFor("return !!document.querySelector('[data-testid=voice-typing]') && document.querySelector('[data-testid=note-title]').value === ''");
  await driver.execute(`
    const editor = document.querySelector('[data-testid=editor]');
    editor.focus();
    document.querySelector('[data-testid=voice-typing]').click();`);
  await driver.waitFor("return document.querySelector('[data-testid=voice-typing]').getAttribute('aria-pressed') === 'true'");
  await until("the dictation stream", () => execFileSync("pactl", ["list", "source-outputs"], { env: pulse.env, encoding: "utf8" }).includes('"Pindral dictation"'));
  pulse.play("sense_and_sensibility_01_austen_64kb-0880");
  const text = await until("the words in the editor", async () => {
    const shown = await driver.execute("return document.querySelector('[data-testid=editor]').innerText.trim()");
    return ["was", "not", "disposed", "young", "man"].filter((w) => shown.split(/\s+/).includes(w)).length >= 3 && shown;
  }, 30000);
  assert.doesNotMatch(text, /^\s/, "no space before words at the start of a note");
  await driver.execute("document.querySelector('[data-testid=voice-typing]').click()");
  await driver.waitFor("return document.querySelector('[data-testid=voice-typing]').getAttribute('aria-pressed') === 'false'");
  assert.equal(await driver.execute("return document.querySelector('[data-testid=voice-typing-message]')"), null);
});

test("the slash menu inserts blocks and starts the same voice typing, whose words land at the caret", async () => {
  // The note open before is new and untitled too: wait for the address and the editor to change.
  const before = await driver.execute("return location.href");
  await driver.execute("document.querySelector('[data-testid=new-note]').click()");
  await driver.waitFor(
    "return location.href !== arguments[0] && !!document.querySelector('[data-testid=voice-typing]') && document.querySelector('[data-testid=note-title]').value === '' && document.querySelector('[data-testid=editor]')?.textContent === ''",
    { args: [before] },
  );
  await driver.waitFor("const editor = document.querySelector('[data-testid=editor]'); editor.focus(); return document.activeElement === editor");
  const menu = () => driver.waitFor("const items = [...document.querySelectorAll('[data-testid=slash-menu] li')]; return items.length ? items.map((li) => li.dataset.command) : null");
  // A slash in an empty paragraph: the list filters as the user types; the mouse picks.
  await keyboard("/head");
  assert.deepEqual(await menu(), ["heading1", "heading2", "heading3"]);
  const item = await driver.send("POST", driver.s("/element"), { using: "css selector", value: "[data-testid=slash-menu] li[data-command=heading2]" });
  await driver.send("POST", driver.s(`/element/${item[ELEMENT]}/click`), {});
  await driver.waitFor("return !document.querySelector('[data-testid=slash-menu]') && !!document.querySelector('[data-testid=editor] h2')");
  await keyboard("Plans\uE007Dear diary /voi");
  assert.deepEqual(await menu(), ["voiceTyping"]);
  assert.equal(await driver.execute("return document.querySelector('[data-testid=slash-menu] li').innerText.replace(/\\s+/g, ' ')"), "Voice typing Speak and have it written here");
  await screenshot("slash-menu.png");
  await keyboard("\uE007");
  await driver.waitFor("return document.querySelector('[data-testid=voice-typing]').getAttribute('aria-pressed') === 'true' && !document.querySelector('[data-testid=slash-menu]')");
  await until("the dictation stream", () => execFileSync("pactl", ["list", "source-outputs"], { env: pulse.env, encoding: "utf8" }).includes('"Pindral dictation"'));
  pulse.play("sense_and_sensibility_01_austen_64kb-0880");
  const text = await until("the words after the typed text", async () => {
    const shown = await driver.execute("return document.querySelector('[data-testid=editor] p:last-of-type').textContent");
    const words = shown.split(/\s+/);
    return ["was", "not", "disposed", "young", "man"].filter((w) => words.includes(w)).length >= 3 && shown;
  }, 30000);
  // The typed command is gone and the words follow the caret after exactly one space.
  assert.match(text, /^Dear diary [a-z]/);
  assert.equal(await driver.execute("return document.querySelector('[data-testid=editor] h2').textContent"), "Plans");
  await driver.execute("document.querySelector('[data-testid=voice-typing]').click()");
  await driver.waitFor("return document.querySelector('[data-testid=voice-typing]').getAttribute('aria-pressed') === 'false'");
});

test("with the service away the transcript stays in the meeting folder, which Show in Files reveals", async () => {
  const ended = new Promise((resolve) => service.child.once("exit", resolve));
  service.child.kill("SIGTERM");
  await ended;
  await startRecordingFromMenu();
  const [folder] = meetingFolders();
  pulse.play("sense_and_sensibility_01_austen_64kb-0880");
  await until("a final line in the live panel", async () => / · Me /.test(await finalLines()), 30000);
  const notice = await stopRecording();
  assert.equal(notice, "The transcript could not be saved to Pindral. Its text is kept on this computer.");
  assert.deepEqual(meetingFolders(), [folder], "the meeting folder was kept");
  assert.match(readFileSync(path.join(recordings, folder, "transcript.txt"), "utf8"), /^\[00:00:\d\d\] me: .+/);
  await screenshot("recorder-save-failed.png");
  await clickButton(driver, "Show in Files");
  await until("the file manager", () => existsSync(opened), 15000);
  assert.equal(readFileSync(opened, "utf8"), path.join(recordings, folder));
});

// Prints figures for meeting recording and voice typing in the real app, against the local service,
// a private PulseAudio daemon with a virtual microphone and the real recogniser. Not a test:
// nothing is asserted. Run through tests/bench/recorder.sh.
//
//   BENCH_PHRASES       phrases spoken into a recording, alternately by "me" (the microphone) and
//                       "them" (the speaker); each is timed from the end of its last word to its
//                       line in the open note (default 20, 0 skips)
//   BENCH_DICTATIONS    phrases dictated through voice typing; each timed from the end of its last
//                       word to the last change of the text at the caret (default 20, 0 skips)
//   BENCH_LONG_SECONDS  length of a long recording of looped clips, during which the page's memory
//                       is sampled (default 0, skipped)
//   BENCH_PAUSE_MS      silence after each phrase (default 1500)
//   BENCH_VERBOSE=1     prints each dictated phrase's figures
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { Driver } from "../e2e/webdriver.mjs";
import { accessToken, api, clickButton, librivox, profilePath, signIn, sleep, startLocalService, startPulse, until } from "../e2e/support.mjs";

const binary = process.env.PINDRAL_BIN;
const phrases = Number(process.env.BENCH_PHRASES ?? 20);
const dictations = Number(process.env.BENCH_DICTATIONS ?? 20);
const longSeconds = Number(process.env.BENCH_LONG_SECONDS ?? 0);
const pauseMs = Number(process.env.BENCH_PAUSE_MS ?? 1500);
const verbose = process.env.BENCH_VERBOSE === "1";
const recordings = path.join(process.env.XDG_CONFIG_HOME, "Pindral", "Recordings");

const percentile = (values, p) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;
const summary = (ms) =>
  ms.length ? `median ${seconds(percentile(ms, 50))}, p90 ${seconds(percentile(ms, 90))}, max ${seconds(Math.max(...ms))}` : "none measured";

// A clip's length and where its speech ends: the end of the last 10 ms frame whose level is within
// 30 dB of the clip's loudest frame (16-bit mono PCM after a 44-byte header).
function loadClip(id) {
  const data = readFileSync(path.join(librivox, `${id}.wav`));
  const rate = data.readUInt32LE(24);
  const samples = new Int16Array(data.buffer.slice(data.byteOffset + 44, data.byteOffset + data.length - ((data.length - 44) % 2)));
  const frame = rate / 100;
  const levels = [];
  for (let i = 0; i + frame <= samples.length; i += frame) {
    let sum = 0;
    for (let j = i; j < i + frame; j++) sum += samples[j] * samples[j];
    levels.push(sum / frame);
  }
  const peak = Math.max(...levels);
  let last = 0;
  levels.forEach((level, k) => {
    if (level >= peak * 1e-3) last = k;
  });
  return { id, durationMs: (samples.length / rate) * 1000, speechEndMs: ((last + 1) * frame * 1000) / rate };
}
// Shortest first, so that the smallest runs (the benchmark smoke run) take little time.
const clips = readdirSync(librivox).filter((f) => f.endsWith(".wav")).map((f) => loadClip(f.slice(0, -4))).sort((a, b) => a.durationMs - b.durationMs);

// Plays a clip into the microphone ("micfeed") or the speaker and returns the moment its speech
// ended, on this process's clock (the page's Date.now() is the same clock).
function speak(pulse, clip, device) {
  pulse.play(clip.id, device);
  return Date.now() - (clip.durationMs - clip.speechEndMs);
}

// The page's Web process (or processes): the browser process is the driver's child.
function childPids(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}
function status(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/status`, "utf8");
    const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(text)?.[1] ?? 0);
    return { name: /Name:\s+(\S+)/.exec(text)?.[1] ?? "", rss: field("VmRSS") };
  } catch {
    return { name: "", rss: 0 };
  }
}
function memory(driver) {
  const tree = [...childPids(driver.proc.pid)];
  for (let i = 0; i < tree.length; i++) tree.push(...childPids(tree[i]));
  const all = tree.map((pid) => ({ pid, ...status(pid) }));
  const mib = (kib) => kib / 1024;
  return {
    web: mib(all.filter((p) => p.name.startsWith("WebKitWebProce")).reduce((s, p) => s + p.rss, 0)),
    host: mib(all.find((p) => p.name === "pindral")?.rss ?? 0),
  };
}
// The page's script heap when the engine tells it (WebKit does not), else nothing.
const jsHeap = (driver) => driver.execute("return performance.memory ? performance.memory.usedJSHeapSize : null");

const dir = mkdtempSync(path.join(os.tmpdir(), "pindral-bench-recorder-"));
const local = startLocalService({ profilePath, dir, testFlag: false });
const account = await local.started;
const token = await accessToken(account);
const workspace = (await (await fetch(`${api}/workspace`, { headers: { Authorization: `Bearer ${token}` } })).json()).id;
// Read with a fresh access token: the first one has expired by the end of a long recording.
async function serviceNote(id) {
  const fresh = await accessToken(account);
  const res = await fetch(`${api}/workspaces/${encodeURIComponent(workspace)}/notes/${id}`, { headers: { Authorization: `Bearer ${fresh}` } });
  if (!res.ok) throw new Error(`reading the note: ${res.status} ${await res.text()}`);
  return res.json();
}

const pulse = await startPulse();
const driver = await Driver.start({ binary, env: { ...process.env, PULSE_SERVER: pulse.server } });

// Counts, in the page, the transcript lines of each speaker in the open editor, noting when each
// count rose.
async function watchLines() {
  await driver.execute(`
    window.__benchObserver?.disconnect();
    const editor = document.querySelector('[data-testid=editor]');
    const seen = { Me: 0, Others: 0 };
    window.__benchLines = { Me: [], Others: [] };
    const count = () => {
      const text = editor.textContent;
      for (const who of ['Me', 'Others']) {
        const n = text.split(' ' + who + ':').length - 1;
        for (; seen[who] < n; seen[who]++) window.__benchLines[who].push(Date.now());
      }
    };
    count();
    window.__benchObserver = new MutationObserver(count);
    window.__benchObserver.observe(editor, { subtree: true, childList: true, characterData: true });`);
}

async function startRecording() {
  await driver.execute("document.querySelector('[data-testid=record-menu]').click()");
  await clickButton(driver, "Start recording");
  await driver.waitFor("return /^Recording /.test(document.querySelector('[data-testid=recorder-title]')?.textContent.trim() ?? '')", { timeoutMs: 30000 });
  await driver.waitFor("return !!document.querySelector('[data-testid=editor]') && /^\\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d$/.test(document.querySelector('[data-testid=note-title]')?.value ?? '')", { timeoutMs: 30000 });
  return driver.execute("return /\\/notes\\/([0-9a-f-]{36})$/.exec(location.pathname)?.[1] ?? null");
}

async function stopRecording() {
  await driver.execute("[...document.querySelectorAll('[data-testid=recorder-panel] button')].find((b) => b.textContent.trim() === 'Stop recording').click()");
  await driver.waitFor("return !!document.querySelector('[data-testid=recorder-notice]')", { timeoutMs: 120000 });
  return driver.execute("return document.querySelector('[data-testid=recorder-notice-text]').textContent");
}

// (a) A recording: each phrase from the end of its speech to its line in the open note.
async function phraseToNote() {
  await startRecording();
  await watchLines();
  const delays = [];
  let missed = 0;
  for (let k = 0; k < phrases; k++) {
    const who = k % 2 === 0 ? "Me" : "Others";
    const before = await driver.execute("return window.__benchLines[arguments[0]].length", [who]);
    const ended = speak(pulse, clips[k % clips.length], who === "Me" ? "micfeed" : "speaker");
    // The first line of this speaker that appeared after the speech ended.
    const at = await until(
      "the phrase's line",
      () => driver.execute("return window.__benchLines[arguments[0]].slice(arguments[1]).find((t) => t >= arguments[2]) ?? null", [who, before, ended]),
      10000,
    ).catch(() => null);
    if (at === null) missed++;
    else delays.push(Math.max(0, at - ended));
    await sleep(pauseMs);
  }
  const notice = await stopRecording();
  console.log(`end of a spoken phrase to its line in the open note (${delays.length} phrases, ${missed} without a line in 10 s): ${summary(delays)}`);
  console.log(`  saved: ${notice}`);
}

// (b) Voice typing into a new note: each phrase from the end of its speech to the last change of
// the text at the caret before the next phrase.
async function dictationToCaret() {
  await driver.execute("document.querySelector('[data-testid=new-note]').click()");
  await driver.waitFor("return !!document.querySelector('[data-testid=voice-typing]') && document.querySelector('[data-testid=note-title]').value === ''", { timeoutMs: 30000 });
  await driver.execute(`
    const editor = document.querySelector('[data-testid=editor]');
    window.__benchChanges = [];
    // When the host's texts reached the page, to tell the host's share of the delay from the page's.
    window.__benchTexts = [];
    window.runtime.EventsOn('dictation', () => window.__benchTexts.push(Date.now()));
    new MutationObserver(() => window.__benchChanges.push(Date.now())).observe(editor, { subtree: true, childList: true, characterData: true });
    editor.focus();
    document.querySelector('[data-testid=voice-typing]').click();`);
  await driver.waitFor("return document.querySelector('[data-testid=voice-typing]').getAttribute('aria-pressed') === 'true'");
  await until("the dictation stream", () => execFileSync("pactl", ["list", "source-outputs"], { env: pulse.env, encoding: "utf8" }).includes('"Pindral dictation"'));
  const delays = [];
  let missed = 0;
  const arrivals = [];
  let endedAfter = null; // the phrase after which voice typing was found no longer listening
  for (let k = 0; k < dictations; k++) {
    const started = Date.now();
    const ended = speak(pulse, clips[k % clips.length], "micfeed");
    await sleep(pauseMs);
    const changes = await driver.execute("return window.__benchChanges.filter((t) => t >= arguments[0])", [started]);
    const texts = await driver.execute("return window.__benchTexts.filter((t) => t >= arguments[0])", [started]);
    if (changes.length === 0) missed++;
    else delays.push(Math.max(0, changes.at(-1) - ended));
    if (texts.length > 0) arrivals.push(Math.max(0, texts.at(-1) - ended));
    const state = await driver.execute("return [document.querySelector('[data-testid=voice-typing]').getAttribute('aria-pressed'), document.querySelector('[data-testid=editor]').innerText.trim().split(/\\s+/).length]");
    if (state[0] !== "true") endedAfter ??= k + 1;
    if (verbose) {
      console.log(`  phrase ${k + 1} (${clips[k % clips.length].id.slice(-4)}): ${changes.length} changes, last ${changes.length ? seconds(changes.at(-1) - ended) : "-"} after the speech; listening ${state[0]}, ${state[1]} words`);
    }
  }
  const text = await driver.execute("return document.querySelector('[data-testid=editor]').innerText.trim()");
  await driver.execute("const b = document.querySelector('[data-testid=voice-typing]'); if (b.getAttribute('aria-pressed') === 'true') b.click();");
  console.log(`dictation, end of speech to the text at the caret (${delays.length} phrases, ${missed} that changed nothing): ${summary(delays)}`);
  console.log(`  of which the host's last text of the phrase reaching the page: ${summary(arrivals)}`);
  console.log(`  ${text.split(/\s+/).length} words written; ${endedAfter ? `voice typing had stopped after phrase ${endedAfter}` : "still listening at the end"}; message: ${await driver.execute("return document.querySelector('[data-testid=voice-typing-message]')?.textContent ?? 'none'")}`);
}

// (c) A long recording of looped clips, both speakers taking turns: the page's memory at the start
// and along the way, and the saved note against the host's own transcript.
async function longRecording() {
  const folders = () => (existsSync(recordings) ? readdirSync(recordings) : []);
  const earlier = new Set(folders());
  const id = await startRecording();
  const folder = await until("the meeting folder", () => folders().find((f) => !earlier.has(f)));
  const start = Date.now();
  const samples = [];
  const sample = async () => {
    const m = memory(driver);
    const heap = await jsHeap(driver);
    const lines = await driver.execute("return document.querySelectorAll('[data-testid=recorder-line]').length");
    samples.push({ at: (Date.now() - start) / 1000, ...m, heap, lines });
    const s = samples.at(-1);
    console.log(`  ${s.at.toFixed(0)} s: page (Web process) ${s.web.toFixed(1)} MiB, host ${s.host.toFixed(1)} MiB${heap ? `, script heap ${(heap / 1048576).toFixed(1)} MiB` : ""}, ${lines} lines in the live panel`);
  };
  console.log(`long recording, ${longSeconds} s of looped clips:`);
  await sample();
  const every = Math.max(10, Math.min(300, longSeconds / 12)) * 1000;
  let next = Date.now() + every;
  let played = 0;
  while (Date.now() - start < longSeconds * 1000) {
    speak(pulse, clips[played % clips.length], played % 2 === 0 ? "micfeed" : "speaker");
    played++;
    await sleep(pauseMs);
    if (Date.now() >= next) {
      await sample();
      next += every;
    }
  }
  await sleep(3000); // the last phrase's line
  await sample();
  const hostLines = readFileSync(path.join(recordings, folder, "transcript.txt"), "utf8").split("\n").filter((l) => /^\[\d\d:\d\d:\d\d\] (me|them): /.test(l)).length;
  const notice = await stopRecording();
  const body = (await serviceNote(id)).body ?? "";
  const chunks = body.match(/^\*\*\d\d:\d\d:\d\d (Me|Others):\*\* /gm)?.length ?? 0;
  const first = samples[0];
  const last = samples.at(-1);
  console.log(`  page memory: ${first.web.toFixed(1)} MiB at the start, ${last.web.toFixed(1)} MiB at the end, peak ${Math.max(...samples.map((s) => s.web)).toFixed(1)} MiB`);
  console.log(`  ${played} clips played; ${hostLines} final lines in the host's transcript, ${chunks} in the saved note (${(body.length / 1024).toFixed(1)} KiB); saved: ${notice}`);
}

try {
  await signIn(driver, account);
  await driver.waitFor("return !!document.querySelector('[data-testid=record-menu]')", { timeoutMs: 30000 });
  for (const c of clips) console.log(`clip ${c.id}: ${seconds(c.durationMs)}, speech ends at ${seconds(c.speechEndMs)}`);
  if (phrases > 0) await phraseToNote();
  if (dictations > 0) await dictationToCaret();
  if (longSeconds > 0) await longRecording();
} finally {
  await driver.quit();
  local.child.kill("SIGTERM");
  await pulse.stop();
  rmSync(dir, { recursive: true, force: true });
}

// End-to-end tests of dictation's host side in the real app: the page calls StartDictation and
// StopDictation through the bridge and hears "dictation" and "dictation-end". A private
// PulseAudio daemon gives the app a virtual microphone, into which LibriVox speech is played.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync, execSync } from "node:child_process";
import { mkdtempSync, writeFileSync, existsSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { Driver } from "./webdriver.mjs";
import { sleep, until } from "./support.mjs";

const binary = process.env.PINDRAL_BIN;
const clips = "/usr/share/pocketsphinx/test/data/librivox";
let driver;
let pulse;
let pulseDir;
let pulseEnv;

const call = (name, ...args) => driver.call(name, ...args);

// The dictation events the page received since `from`.
async function eventsSince(from) {
  return driver.execute("return window.__dictation.slice(arguments[0])", [from]);
}
async function eventCount() {
  return driver.execute("return window.__dictation.length");
}
async function waitForEnd(from, timeoutMs = 30000) {
  await driver.waitFor(
    "return window.__dictation.slice(arguments[0]).some((e) => e[0] === 'dictation-end')",
    { args: [from], timeoutMs },
  );
  return eventsSince(from);
}

function dictationStreams() {
  const list = execFileSync("pactl", ["list", "source-outputs"], { env: pulseEnv, encoding: "utf8" });
  return list.split('"Pindral dictation"').length - 1;
}

function play(clip) {
  execFileSync("paplay", ["--device=micfeed", path.join(clips, `${clip}.wav`)], { env: pulseEnv });
}

before(async () => {
  pulseDir = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-pulse-"));
  const socket = path.join(pulseDir, "native");
  writeFileSync(
    path.join(pulseDir, "daemon.pa"),
    [
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      "load-module module-null-sink sink_name=speaker",
      "load-module module-null-sink sink_name=micfeed",
      "load-module module-remap-source source_name=virtmic master=micfeed.monitor",
      "set-default-sink speaker",
      "set-default-source virtmic",
    ].join("\n") + "\n",
  );
  pulseEnv = { ...process.env, XDG_RUNTIME_DIR: pulseDir, PULSE_SERVER: `unix:${socket}` };
  pulse = spawn("pulseaudio", ["-n", "-F", path.join(pulseDir, "daemon.pa"), "--daemonize=no",
    "--exit-idle-time=-1", "--disallow-exit"], { env: pulseEnv, stdio: "ignore" });
  for (let i = 0; i < 100 && !existsSync(socket); i++) await sleep(100);
  // A fresh null sink delivers nothing for a moment: wait until the virtual microphone yields data.
  execSync("timeout 10 parec --device=virtmic --raw 2>/dev/null | head -c 4096 >/dev/null",
    { env: pulseEnv, shell: "/bin/bash" });
  driver = await Driver.start({ binary, env: { ...process.env, PULSE_SERVER: `unix:${socket}` } });
  await driver.waitFor("return document.readyState === 'complete' && !!(window.go && window.go.main && window.go.main.App)");
  await driver.execute(
    `window.__dictation = [];
     for (const name of ["dictation", "dictation-end"]) {
       window.runtime.EventsOn(name, (value) => window.__dictation.push([name, value]));
     }`,
  );
});

after(async () => {
  await driver?.quit();
  pulse?.kill();
  if (pulseDir) rmSync(pulseDir, { recursive: true, force: true });
});

test("speech into the microphone reaches the page as whole text, then the session ends", async () => {
  const from = await eventCount();
  assert.deepEqual(await call("StartDictation", "en-US"), { ok: true, value: null });
  await until("the dictation stream", () => dictationStreams() === 1);
  play("sense_and_sensibility_01_austen_64kb-0880");  // "he was not an ill disposed young man"
  const events = await waitForEnd(from);
  const texts = events.filter((e) => e[0] === "dictation").map((e) => e[1]);
  assert.ok(texts.length > 0, "text arrived before the end");
  assert.deepEqual(events.at(-1), ["dictation-end", ""]);
  const words = texts.at(-1).split(" ");
  const heard = ["he", "was", "not", "young", "man"].filter((w) => words.includes(w));
  assert.ok(heard.length >= 3, `the spoken words arrived: "${texts.at(-1)}"`);
  await until("the stream to close", () => dictationStreams() === 0);
});

test("a stop closes the microphone without a report; bad calls are refused", async () => {
  const from = await eventCount();
  await call("StartDictation", "en-US");
  await until("the dictation stream", () => dictationStreams() === 1);
  assert.deepEqual(await call("StopDictation"), { ok: true, value: null });
  await until("the stream to close", () => dictationStreams() === 0);

  assert.equal((await call("StartDictation", 7)).ok, false);
  assert.equal((await call("StartDictation")).ok, false);
  // Another locale ends at once; its end is the next thing the page hears.
  await call("StartDictation", "fr-FR");
  assert.deepEqual(await waitForEnd(from), [["dictation-end", "unavailable"]]);
  assert.equal(dictationStreams(), 0);
});

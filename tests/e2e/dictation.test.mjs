// End-to-end tests of dictation's host side in the real app: the page calls StartDictation and
// StopDictation through the bridge and hears "dictation" and "dictation-end". A private
// PulseAudio daemon gives the app a virtual microphone, into which LibriVox speech is played.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { Driver } from "./webdriver.mjs";
import { startPulse, until } from "./support.mjs";

const binary = process.env.PINDRAL_BIN;
let driver;
let pulse;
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

const play = (clip) => pulse.play(clip);

before(async () => {
  pulse = await startPulse();
  pulseEnv = pulse.env;
  driver = await Driver.start({ binary, env: { ...process.env, PULSE_SERVER: pulse.server } });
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
  await pulse?.stop();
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

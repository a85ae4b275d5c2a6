// End-to-end tests of the meeting prompt and the recording bar: the real app shows them through
// its bindings, the window system clicks their buttons, and the page receives the choices.
// A private PulseAudio daemon gives the recording a microphone.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { Driver } from "./webdriver.mjs";
import { sleep, startPulse } from "./support.mjs";

const binary = process.env.PINDRAL_BIN;
const artifacts = process.env.PINDRAL_ARTIFACTS;
let driver;
let pulse;

const call = (name, ...args) => driver.call(name, ...args);

const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();

// The app's visible top-level windows titled "Pindral", with their geometry.
function pindralWindows() {
  let ids = [];
  try {
    ids = xdotool("search", "--onlyvisible", "--name", "^Pindral$").split("\n").filter(Boolean);
  } catch {
    return [];  // none visible
  }
  return ids.map((id) => {
    const g = Object.fromEntries(
      xdotool("getwindowgeometry", "--shell", id).split("\n").map((l) => l.split("=")),
    );
    return { id, x: +g.X, y: +g.Y, width: +g.WIDTH, height: +g.HEIGHT };
  });
}

// Waits until a panel that `match` recognises is on screen (or gone, with `gone`).
async function waitForPanel(match, { gone = false } = {}) {
  for (let i = 0; i < 100; i++) {
    const panel = pindralWindows().find(match);
    if (gone ? !panel : panel) return panel;
    await sleep(100);
  }
  throw new Error(gone ? "the panel stayed on screen" : "no panel appeared");
}

const isPrompt = (w) => w.width < 600 && w.height > 50;
const isBar = (w) => w.width < 600 && w.height <= 50;

function click(x, y) {
  xdotool("mousemove", String(Math.round(x)), String(Math.round(y)), "click", "1");
}

// Keeps a picture of the screen and one of the panel with a margin around it.
function keepScreenshot(name, panel) {
  const full = path.join(artifacts, `${name}-screen.png`);
  execFileSync("import", ["-window", "root", full]);
  const m = 24;
  const crop = `${panel.width + 2 * m}x${panel.height + 2 * m}+${Math.max(0, panel.x - m)}+${Math.max(0, panel.y - m)}`;
  execFileSync("convert", [full, "-crop", crop, "+repage", path.join(artifacts, `${name}.png`)]);
}

async function events(name) {
  return driver.execute("return window.__events.filter((e) => e[0] === arguments[0]).map((e) => e[1])", [name]);
}

async function waitForEvent(name, value) {
  await driver.waitFor(
    "return window.__events.some((e) => e[0] === arguments[0] && e[1] === arguments[1])",
    { args: [name, value] },
  );
}

before(async () => {
  pulse = await startPulse();
  driver = await Driver.start({ binary, env: { ...process.env, PULSE_SERVER: pulse.server } });
  await driver.waitFor("return document.readyState === 'complete' && !!(window.go && window.go.main && window.go.main.App)");
  await driver.execute(
    `window.__events = [];
     for (const name of ["meeting-prompt", "meeting-bar", "meeting-paused", "meeting-started", "meeting-finished"]) {
       window.runtime.EventsOn(name, (value) => window.__events.push([name, value]));
     }`,
  );
  xdotool("search", "--sync", "--onlyvisible", "--name", "^Pindral$", "windowactivate", "--sync");
});

after(async () => {
  await driver?.quit();
  await pulse?.stop();
});

test("the prompt shows without taking focus and each button reaches the page", async () => {
  const focused = xdotool("getactivewindow");
  const buttons = [
    ["accept", 0],
    ["dismiss", 1],
    ["off", 2],
  ];
  for (const [action, index] of buttons) {
    const shown = await call("ShowMeetingPrompt", "start",
      "Zoom is using your microphone. Record this meeting and keep a transcript in Pindral?",
      "Record", "Not now", "Record with link");
    assert.deepEqual(shown, { ok: true, value: null });
    const panel = await waitForPanel(isPrompt);
    await sleep(300);  // let the panel paint
    if (index === 0) {
      keepScreenshot("meeting-prompt", panel);
      const screen = execFileSync("xdotool", ["getdisplaygeometry"], { encoding: "utf8" }).trim().split(" ");
      assert.equal(panel.x + panel.width, +screen[0] - 20, "20 px from the work area's right edge");
      assert.equal(panel.y, 20, "20 px below the work area's top");
    }
    assert.equal(xdotool("getactivewindow"), focused, "showing the prompt keeps the focus");
    // The buttons stand in one row above the bottom inset.
    const buttonY = panel.y + panel.height - 14 - 10;
    const xs = await buttonCentres(panel);
    click(xs[index], buttonY);
    await waitForEvent("meeting-prompt", `start:${action}`);
    await waitForPanel(isPrompt, { gone: true });
    assert.equal(xdotool("getactivewindow"), focused, "clicking the prompt keeps the focus");
  }
  assert.deepEqual(await events("meeting-prompt"), ["start:accept", "start:dismiss", "start:off"]);
});

test("a replaced or closed prompt reports nothing; two buttons without a third title", async () => {
  await call("ShowMeetingPrompt", "start", "first", "Record", "Not now", "Record with link");
  await waitForPanel(isPrompt);
  await call("ShowMeetingPrompt", "stop", "Nobody uses the microphone any more. Stop recording?",
    "Stop recording", "Keep recording", "");
  await sleep(300);
  const panels = pindralWindows().filter(isPrompt);
  assert.equal(panels.length, 1, "one prompt at a time");
  keepScreenshot("meeting-prompt-two-buttons", panels[0]);
  await call("CloseMeetingPrompt");
  await waitForPanel(isPrompt, { gone: true });
  await sleep(300);
  assert.deepEqual(await events("meeting-prompt"), ["start:accept", "start:dismiss", "start:off"]);
});

// The x centres of the prompt's buttons, found from the pixels of the panel's button row: each
// button is drawn with a border darker than the panel's background.
async function buttonCentres(panel) {
  const y = panel.y + panel.height - 14 - 10;
  const text = execFileSync("import",
    ["-window", "root", "-crop", `${panel.width}x1+${panel.x}+${y}`, "txt:-"], { encoding: "utf8" });
  const background = [];
  for (const line of text.split("\n")) {
    const m = line.match(/^(\d+),0: \((\d+),(\d+),(\d+)/);
    if (m) background[+m[1]] = (+m[2] + +m[3] + +m[4]) / 3;
  }
  // Runs of pixels that differ from the panel's background colour at the left inset.
  const base = background[4];
  const inButton = background.map((v) => Math.abs(v - base) > 6);
  const runs = [];
  let start = -1;
  for (let x = 0; x <= inButton.length; x++) {
    if (inButton[x] && start < 0) start = x;
    if (!inButton[x] && start >= 0) {
      runs.push([start, x - 1]);
      start = -1;
    }
  }
  // Bordered buttons come out as one run each; thin runs would be stray pixels.
  const buttons = runs.filter(([a, b]) => b - a > 20);
  return buttons.map(([a, b]) => panel.x + (a + b) / 2);
}

test("the recording bar shows the clock, pauses from its button and reports stop", async () => {
  const focused = xdotool("getactivewindow");
  const early = await call("ShowMeetingBar", "Pause recording", "Resume recording", "Stop recording", "");
  assert.deepEqual(early, { ok: true, value: null });
  await sleep(500);
  assert.equal(pindralWindows().filter(isBar).length, 0, "no bar without a recording");

  const started = await call("StartMeeting", "");
  assert.equal(started.ok, true, started.error);
  await waitForEvent("meeting-started", "all");
  await call("ShowMeetingBar", "Pause recording", "Resume recording", "Stop recording", "");
  let bar = await waitForPanel(isBar);
  const screen = execFileSync("xdotool", ["getdisplaygeometry"], { encoding: "utf8" }).trim().split(" ");
  assert.equal(bar.y, 8, "8 px below the work area's top");
  assert.ok(Math.abs(bar.x + bar.width / 2 - +screen[0] / 2) <= 1, "centred");
  await sleep(1600);
  keepScreenshot("recording-bar", bar);
  assert.equal(xdotool("getactivewindow"), focused, "showing the bar keeps the focus");

  // A status text widens the bar to the right, keeping its top-left corner.
  await call("ShowMeetingBar", "ignored", "ignored", "ignored", "Public link on");
  await sleep(400);
  const wide = pindralWindows().find(isBar);
  assert.equal(wide.x, bar.x);
  assert.equal(wide.y, bar.y);
  assert.ok(wide.width > bar.width, "the status label shows");
  keepScreenshot("recording-bar-status", wide);
  bar = wide;

  // Pause: the second button from the right (24 px wide, 6 px apart, 8 px right inset).
  const cy = bar.y + bar.height / 2;
  click(bar.x + bar.width - 8 - 24 - 6 - 12, cy);
  await waitForEvent("meeting-paused", "1");
  await sleep(700);
  keepScreenshot("recording-bar-paused", bar);
  assert.equal(xdotool("getactivewindow"), focused, "clicking the bar keeps the focus");
  click(bar.x + bar.width - 8 - 24 - 6 - 12, cy);
  await waitForEvent("meeting-paused", "0");

  click(bar.x + bar.width - 8 - 12, cy);
  await waitForEvent("meeting-bar", "stop");
  assert.ok(pindralWindows().some(isBar), "stop leaves the bar to the recording's end");
  await call("StopMeeting");
  await waitForPanel(isBar, { gone: true });
  assert.deepEqual(await events("meeting-bar"), ["stop"]);
});

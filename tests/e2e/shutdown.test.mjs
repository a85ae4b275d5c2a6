// End-to-end tests of the ways the app ends without its quit question: a termination signal
// during a recording, and the system's shutdown announced by logind. The app holds a logind
// "delay" inhibitor while a recording runs or a window has unsaved marks. The system bus is a
// private one with a stand-in for logind (fake_logind.py) unless a real logind runs; the
// microphone is a private PulseAudio daemon's virtual one, fed with LibriVox clips.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createInterface } from "node:readline";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { Driver } from "./webdriver.mjs";
import { sleep, until } from "./support.mjs";

const binary = process.env.PINDRAL_BIN;
const here = path.dirname(new URL(import.meta.url).pathname);
const clips = "/usr/share/pocketsphinx/test/data/librivox";
const appId = "app.pindral.Pindral";
let work;
let pulseEnv;
let pulse;
let systemBus;
let logind;
const logindEvents = [];

const realLogind = existsSync("/run/systemd/system");

function busHasOwner(name) {
  return execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name], { encoding: "utf8" })
    .includes("true");
}

// Starts the app through WebKitWebDriver with the private audio and system bus; returns the driver
// and the app's process id.
async function startApp() {
  await until("the previous instance to end", () => !busHasOwner(appId));
  const env = { ...process.env, PULSE_SERVER: pulseEnv.PULSE_SERVER };
  if (systemBus) env.DBUS_SYSTEM_BUS_ADDRESS = systemBus.address;
  const driver = await Driver.start({ binary, env });
  await driver.waitFor("return document.readyState === 'complete' && !!(window.go && window.go.main && window.go.main.App)");
  // The page's first screen: a workspace the run's home still holds from an earlier file reports
  // its own (clear) unsaved mark as it mounts, which would otherwise land after the tests' marks.
  await driver.waitFor(
    "return !!document.querySelector('input[name=email], [data-testid=account-button]')",
    { timeoutMs: 60000 },
  );
  await driver.execute(
    `window.__events = [];
     for (const name of ["meeting-started", "meeting-text", "meeting-finished"]) {
       window.runtime.EventsOn(name, (value) => window.__events.push([name, value]));
     }`,
  );
  const pid = Number(execFileSync("pgrep", ["-P", String(driver.proc.pid)], { encoding: "utf8" }).trim().split("\n")[0]);
  return { driver, pid };
}

// True once the process has ended (it may stay a zombie until WebKitWebDriver reaps it).
function ended(pid) {
  try {
    return readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].startsWith("Z");
  } catch {
    return true;
  }
}

const texts = (driver) =>
  driver.execute("return window.__events.filter((e) => e[0] === 'meeting-text').map((e) => e[1])");

function play(clip) {
  return spawn("paplay", ["--device=micfeed", path.join(clips, `${clip}.wav`)], { env: { ...process.env, ...pulseEnv }, stdio: "ignore" });
}

// The inhibitors Pindral holds, as logind lists them: [what, who, why, mode] each.
function inhibitorsOfPindral() {
  const out = execFileSync("gdbus", ["call", "--address", realLogind ? systemAddress() : systemBus.address,
    "--dest", "org.freedesktop.login1", "--object-path", "/org/freedesktop/login1",
    "--method", "org.freedesktop.login1.Manager.ListInhibitors"], { encoding: "utf8" });
  return [...out.matchAll(/\('([^']*)', '([^']*)', '([^']*)', '([^']*)', \w* ?\d+, \w* ?\d+\)/g)]
    .map((m) => m.slice(1, 5))
    .filter((row) => row[1] === "Pindral");
}
const held = () => inhibitorsOfPindral().length;

function systemAddress() {
  return process.env.DBUS_SYSTEM_BUS_ADDRESS || "unix:path=/run/dbus/system_bus_socket";
}

before(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-shutdown-"));
  const socket = path.join(work, "native");
  writeFileSync(path.join(work, "daemon.pa"), [
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    "load-module module-null-sink sink_name=speaker",
    "load-module module-null-sink sink_name=micfeed",
    "load-module module-remap-source source_name=virtmic master=micfeed.monitor",
    "set-default-sink speaker",
    "set-default-source virtmic",
  ].join("\n") + "\n");
  pulseEnv = { XDG_RUNTIME_DIR: work, PULSE_SERVER: `unix:${socket}` };
  pulse = spawn("pulseaudio", ["-n", "-F", path.join(work, "daemon.pa"), "--daemonize=no",
    "--exit-idle-time=-1", "--disallow-exit"], { env: { ...process.env, ...pulseEnv }, stdio: "ignore" });
  await until("the sound server", () => existsSync(socket));

  if (!realLogind) {
    // A private bus plays the system bus, with the logind stand-in on it.
    const daemon = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "ignore"] });
    const address = await new Promise((resolve) => createInterface({ input: daemon.stdout }).once("line", resolve));
    systemBus = { daemon, address };
    logind = spawn("/usr/bin/python3", [path.join(here, "fake_logind.py"), address], { stdio: ["pipe", "pipe", "inherit"] });
    createInterface({ input: logind.stdout }).on("line", (line) => logindEvents.push(JSON.parse(line)));
    await until("the logind stand-in", () => logindEvents.some((e) => e.ready));
  }
});

// Stops a child and waits until it has gone, so it writes nothing more into the run's folder.
async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once("exit", resolve));
  child.kill();
  await gone;
}

after(async () => {
  await stop(logind);
  await stop(systemBus?.daemon);
  await stop(pulse);
  if (work) rmSync(work, { recursive: true, force: true, maxRetries: 5 });
});

test("unsaved marks hold a delay inhibitor of shutdown and sleep until they clear", async (t) => {
  if (realLogind) t.diagnostic("checking the inhibitor through the system's own logind");
  const { driver } = await startApp();
  try {
    assert.equal(held(), 0);
    await driver.call("SetUnsaved", true);
    await until("the inhibitor", () => held() === 1);
    const [row] = inhibitorsOfPindral();
    assert.deepEqual([row[0], row[1], row[3]], ["shutdown:sleep", "Pindral", "delay"]);
    // A second mark keeps the one inhibitor; clearing both releases it.
    await driver.call("SetFileUnsaved", true);
    await driver.call("SetUnsaved", false);
    await sleep(300);
    assert.equal(held(), 1);
    await driver.call("SetFileUnsaved", false);
    await until("the release", () => held() === 0);
  } finally {
    await driver.quit();
  }
});

test("SIGTERM during a recording keeps every final line spoken before it", async () => {
  const { driver, pid } = await startApp();
  try {
    const started = await driver.call("StartMeeting", "en-US");
    assert.equal(started.ok, true, started.error);
    const folder = started.value;
    await driver.call("SetRecording", true);
    await driver.waitFor("return window.__events.some((e) => e[0] === 'meeting-started')");
    // A fresh null sink delivers nothing for a moment; the first clip is spoken to its end and
    // its lines come as the recogniser hears the silence after it.
    await sleep(2000);
    await new Promise((resolve) => play("sense_and_sensibility_01_austen_64kb-0880").on("exit", resolve));
    await until("a final line", async () => (await texts(driver)).some((l) => l.startsWith("me\t1\t")), 20000);
    // The second clip is cut off by the signal in the middle of an utterance, whose words the
    // recogniser has only given as partial lines so far.
    const finalsBefore = (await texts(driver)).filter((l) => l.startsWith("me\t1\t")).length;
    const second = play("sense_and_sensibility_01_austen_64kb-0870");
    await until("a partial line of the second clip", async () => {
      const lines = await texts(driver);
      return lines.slice(lines.findLastIndex((l) => l.startsWith("me\t1\t")) + 1).some((l) => l.startsWith("me\t0\t"));
    }, 20000);
    assert.equal(held(), 1, "a recording holds the inhibitor");
    const pageFinals = (await texts(driver)).filter((l) => l.startsWith("me\t1\t")).map((l) => l.split("\t")[2]);
    process.kill(pid, "SIGTERM");
    await until("the app to end", () => ended(pid), 15000);
    second.kill();

    const transcript = readFileSync(path.join(folder, "transcript.txt"), "utf8").trim().split("\n");
    const kept = transcript.map((l) => l.replace(/^\[\d\d:\d\d:\d\d\] me: /, ""));
    // Every final line the page had is in the file, in order, and so is the utterance that the
    // signal cut short, which only the shutdown's stop turned into a final line.
    assert.deepEqual(kept.slice(0, pageFinals.length), pageFinals);
    assert.ok(kept.length > Math.max(finalsBefore, pageFinals.length),
      `the utterance in flight was kept: ${JSON.stringify(transcript)}`);
    await until("the inhibitor's release", () => held() === 0);
  } finally {
    await driver.quit();
  }
});

test("logind's announced shutdown runs the shutdown action while the inhibitor holds it", async (t) => {
  if (realLogind) {
    t.skip("a real logind runs here: the system is not shut down for a test");
    return;
  }
  const { driver, pid } = await startApp();
  try {
    const started = await driver.call("StartMeeting", "en-US");
    assert.equal(started.ok, true, started.error);
    await driver.call("SetRecording", true);
    await until("the inhibitor", () => held() === 1);
    logind.stdin.write("shutdown\n");
    await until("the app to end", () => ended(pid), 15000);
    assert.equal(held(), 0);
    assert.ok(existsSync(path.join(started.value)), "the meeting folder stays for the next start");
  } finally {
    await driver.quit();
  }
});

// What several end-to-end test files share: waiting, the local service, the keyring, the page's
// sign-in forms and storage, and a private audio server with a virtual microphone.
import { spawn, execFileSync, execSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// The deployment profile the app under test was built with, and the service's API origin in it.
export const profilePath = path.join(root, "config", `${process.env.PINDRAL_PROFILE || "local"}.json`);
export const profile = JSON.parse(readFileSync(profilePath, "utf8"));
export const api = profile.apiOrigin;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` until it returns something truthy.
export async function until(what, check, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Runs xdotool against the test's display and returns what it printed (its complaints, e.g.
// about a window that closed while it looked, are not the test's output).
export const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }).trim();

// Visible X windows whose title is exactly `title`.
export function windowsTitled(title) {
  try {
    return xdotool("search", "--onlyvisible", "--name", `^${title}$`).split("\n").filter(Boolean);
  } catch {
    return []; // xdotool fails when nothing matches
  }
}

// Waits for the window titled `title` (a dialog or a question) and gives it the keyboard; returns
// the window.
export async function focusWindow(title) {
  return until(`the "${title}" window`, () => {
    const [win] = windowsTitled(title);
    if (!win) return false;
    try {
      xdotool("windowactivate", "--sync", win);
      return win;
    } catch {
      return false; // mapped but not ready to be activated yet
    }
  });
}

// Starts the local service, by default on a fresh database with a seeded demo account; resolves
// with the demo account once its output matches every `ready` pattern. The test flag is on, for
// the Google and Apple sign-in stand-ins, unless `testFlag` is false (the benchmarks). Given a
// `dir`, the database lives there and outlives the run, so a test can stop the service and start
// it again (with `seed` false) on what it had.
export function startLocalService({ profilePath, env = {}, ready = [], dir, seed = true, testFlag = true }) {
  dir ??= mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-service-"));
  const child = spawn(process.execPath, ["src/main.js", ...(seed ? ["--seed"] : []), ...(testFlag ? ["--test"] : [])], {
    cwd: path.join(root, "service"),
    env: {
      ...process.env,
      PINDRAL_CONFIG: profilePath,
      PINDRAL_SERVICE_PORT: "",
      PINDRAL_SERVICE_DB: path.join(dir, "db.sqlite"),
      PINDRAL_RATE_LIMIT: "0",
      PINDRAL_DEV_PROVIDERS: "1",
      ...env,
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  // The service ends with the test or benchmark that started it, even one that failed and threw:
  // left running, it would hold the port and make every later run fail to start its own.
  const endWithUs = () => child.kill("SIGTERM");
  process.once("exit", endWithUs);
  child.once("exit", () => process.removeListener("exit", endWithUs));
  const started = new Promise((resolve, reject) => {
    let out = "";
    const demo = {};
    child.stdout.on("data", (chunk) => {
      out += chunk;
      demo.email ??= /demo account: (\S+)/.exec(out)?.[1];
      demo.password ??= /demo password: (\S+)/.exec(out)?.[1];
      if (/listening on /.test(out) && ready.every((p) => p.test(out)) && (!seed || (demo.email && demo.password))) {
        resolve(demo);
      }
    });
    child.on("exit", (code) => reject(new Error(`the service ended with ${code}: ${out}`)));
  });
  return { child, dir, started };
}

// Stops a local service started by startLocalService and waits until it has ended.
export async function stopLocalService(child) {
  const ended = new Promise((resolve) => child.on("exit", resolve));
  child.kill("SIGTERM");
  await ended;
}

// An access token of an account, from the service's password sign-in.
export async function accessToken({ email, password }) {
  const res = await fetch(`${api}/account/session/password`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email, password }),
  });
  return (await res.json()).access_token;
}

// One call of the service's API with an account's access token: its status and its JSON answer.
export async function apiCall(token, method, url, body) {
  const res = await fetch(api + url, {
    method,
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

// The newest code mailed to `email` by the service whose folder is `dir`: the service appends
// every mailed message to the owner-only file "mailbox.jsonl" beside its database.
export function mailedCode(dir, email, pattern = /code is (\d+)\./) {
  const lines = readFileSync(path.join(dir, "mailbox.jsonl"), "utf8").trim().split("\n");
  const mails = lines.map((line) => JSON.parse(line)).filter((m) => m.to === email && pattern.test(m.body));
  if (mails.length === 0) throw new Error(`no code was mailed to ${email}`);
  return pattern.exec(mails[mails.length - 1].body)[1];
}

// Puts the app's caret at the end of the note's first paragraph and gives its window the keyboard,
// so that what xdotool types lands there.
export async function caretAtEnd(driver) {
  await driver.execute(
    `const editor = document.querySelector('[data-testid=editor]');
     editor.focus();
     const range = document.createRange();
     range.selectNodeContents(editor.querySelector('p'));
     range.collapse(false);
     getSelection().removeAllRanges();
     getSelection().addRange(range);`,
  );
  xdotool("search", "--sync", "--onlyvisible", "--name", "^Pindral$", "windowactivate", "--sync");
}

// A new account made through sign-up and the code the service mailed for it (kept in `dir`).
export async function signUp(dir, email, password) {
  const post = (url, body) => fetch(api + url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  const up = await post("/account/session/signup", { email, password });
  if (up.status !== 200) throw new Error(`sign-up of ${email} answered ${up.status}`);
  const code = mailedCode(dir, email, /confirmation code is (\d+)\./);
  const confirmed = await (await post("/account/session/signup/confirm", { email, code })).json();
  return { email, token: confirmed.access_token, userId: confirmed.refresh_token.slice(0, 36) };
}

// The secrets the keyring holds under a service name; none when the search fails.
export function keyringSecrets(service) {
  try {
    const out = execFileSync("secret-tool", ["search", "--all", "--unlock", "service", service], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "pipe"],
    });
    // secret-tool prints the attributes on standard error and the secrets on standard output.
    return [...out.matchAll(/^secret = (\S+)$/gm)].map((m) => m[1]);
  } catch (error) {
    // No match is an empty answer with status 0; a failure (a busy or timed-out keyring daemon)
    // must not read as "no secrets".
    throw new Error(`secret-tool search failed: ${String(error.stderr || error.message).trim()}`);
  }
}

// Polls the keyring until `check` accepts the secrets kept under `service`. The host writes and
// forgets them after the page has moved on, so a test waits for them as for anything on screen.
export async function untilSecrets(what, service, check) {
  let last = "nothing read";
  try {
    return await until(what, () => {
      try {
        const secrets = keyringSecrets(service);
        last = `${secrets.length} secrets`;
        return check(secrets) && secrets;
      } catch (error) {
        last = error.message;
        return false;
      }
    });
  } catch {
    throw new Error(`timed out waiting for ${what} (last: ${last})`);
  }
}

export async function fill(driver, selector, value) {
  await driver.execute(
    `const el = document.querySelector(arguments[0]);
     el.focus(); el.value = arguments[1];
     el.dispatchEvent(new Event("input", { bubbles: true }));`,
    [selector, value],
  );
}

export async function clickButton(driver, text) {
  try {
    await driver.waitFor(
      `return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === arguments[0] && !b.disabled)`,
      { args: [text] },
    );
  } catch (error) {
    const shown = await driver.execute("return document.body.innerText").catch(() => "?");
    throw new Error(`no button "${text}" on a page showing: ${shown}`, { cause: error });
  }
  await driver.execute(`[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === arguments[0]).click()`, [text]);
}

// Waits for the app's first settled screen and says whether it is a signed-in workspace. The
// files of a run share one home, so the app may open on the stored workspace of an account signed
// in to an earlier file's service; that session is refused once the host asks the service, and the
// page goes to the sign-in. A workspace counts only once the page has had its session checked
// and has drawn what followed.
export async function firstScreen(driver) {
  for (;;) {
    await driver.waitFor(
      `return !!document.querySelector('input[name=email]') ||
        (!!document.querySelector('[data-testid=account-button]') &&
          performance.getEntriesByName('pindral-start-session-checked').length > 0)`,
      { timeoutMs: 60000 },
    );
    await driver.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    const shown = await driver.execute(
      "return document.querySelector('input[name=email]') ? 'sign-in' : document.querySelector('[data-testid=account-button]') ? 'workspace' : null",
    );
    if (shown) return shown === "workspace";
  }
}

// Signs the app in with an account's email and password, unless it already shows a signed-in
// workspace.
export async function signIn(driver, account) {
  if (await firstScreen(driver)) return;
  await fill(driver, "input[name=email]", account.email);
  await fill(driver, "input[name=password]", account.password);
  await clickButton(driver, "Sign in");
  await driver.waitFor("return !!document.querySelector('[data-testid=account-button]')", { timeoutMs: 30000 });
}

// Keeps a screenshot of what the driver's window shows, once the page has painted, among the
// run's artifacts.
export async function keepScreenshot(driver, name) {
  await driver.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  writeFileSync(path.join(process.env.PINDRAL_ARTIFACTS, name), await driver.screenshot());
}

// Everything in the web view's local and session storage.
export function storageDump(driver) {
  return driver.execute(`
    const dump = (s) => Object.fromEntries(Array.from({ length: s.length }, (_, i) => [s.key(i), s.getItem(s.key(i))]));
    return { local: dump(localStorage), session: dump(sessionStorage) };`);
}

export function isEncrypted(text) {
  try {
    const v = JSON.parse(text);
    return v.format === "pindral-aes-gcm-v1" && typeof v.iv === "string" && typeof v.ciphertext === "string";
  } catch {
    return false;
  }
}

export const librivox = "/usr/share/pocketsphinx/test/data/librivox";

// A private PulseAudio daemon with a speaker (the default sink) and a virtual microphone (the
// default source, fed by playing into the "micfeed" sink). Resolves once the microphone yields
// data; `env` points a client (the app, pactl, paplay) at it, `play` feeds the microphone a
// LibriVox clip and returns when it has been played, `stop` ends the daemon and removes its folder.
export async function startPulse() {
  const dir = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-pulse-"));
  const socket = path.join(dir, "native");
  writeFileSync(
    path.join(dir, "daemon.pa"),
    [
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      "load-module module-null-sink sink_name=speaker",
      "load-module module-null-sink sink_name=micfeed",
      "load-module module-remap-source source_name=virtmic master=micfeed.monitor",
      "set-default-sink speaker",
      "set-default-source virtmic",
    ].join("\n") + "\n",
  );
  const env = { ...process.env, XDG_RUNTIME_DIR: dir, PULSE_SERVER: `unix:${socket}` };
  const daemon = spawn("pulseaudio", ["-n", "-F", path.join(dir, "daemon.pa"), "--daemonize=no",
    "--exit-idle-time=-1", "--disallow-exit"], { env, stdio: "ignore" });
  for (let i = 0; i < 100 && !existsSync(socket); i++) await sleep(100);
  // A fresh null sink delivers nothing for a moment: wait until the virtual microphone yields data.
  execSync("timeout 10 parec --device=virtmic --raw 2>/dev/null | head -c 4096 >/dev/null",
    { env, shell: "/bin/bash" });
  return {
    env,
    server: `unix:${socket}`,
    play: (clip, device = "micfeed") => execFileSync("paplay", [`--device=${device}`, path.join(librivox, `${clip}.wav`)], { env }),
    async stop() {
      const ended = new Promise((resolve) => daemon.once("exit", resolve));
      daemon.kill();
      if (daemon.exitCode === null) await ended;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

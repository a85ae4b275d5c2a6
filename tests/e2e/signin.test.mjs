// End-to-end sign-in against the local service: a person signs in through the app's own screen,
// sees the workspace, stays signed in across a reload with the session only in the keyring, adds
// and switches accounts and signs out, while the web view's storage holds only encrypted records.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Driver } from "./webdriver.mjs";
import {
  clickButton as clickButtonNamed,
  fill as fillField,
  isEncrypted,
  keyringSecrets,
  untilSecrets,
  startLocalService,
  mailedCode,
  storageDump as dumpStorage,
} from "./support.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const binary = process.env.PINDRAL_BIN;
const artifacts = process.env.PINDRAL_ARTIFACTS;
// The deployment profile the app was built with; the service listens on its apiOrigin.
const profilePath = path.join(root, "config", `${process.env.PINDRAL_PROFILE || "local"}.json`);
const profile = JSON.parse(readFileSync(profilePath, "utf8"));
const service = profile.apiOrigin;
const sessionService = `${profile.appIdentifier}.desktop.session`;
const prefix = `pindral.cognito:${profile.userPoolId}:${profile.signInClientId}`;

let driver;
let serviceProcess;
let serviceDir;
let demo;
let second;

function startService() {
  const service = startLocalService({ profilePath, env: {}, ready: [] });
  serviceProcess = service.child;
  serviceDir = service.dir;
  return service.started;
}

// Sessions the host keeps in the keyring: account id → token (a kept token begins with its
// account).
const byAccount = (secrets) => Object.fromEntries(secrets.map((secret) => [secret.slice(0, 36), secret]));

function keyringSessions() {
  return byAccount(keyringSecrets(sessionService));
}

// Waits until the keyring keeps exactly `count` sessions (the host forgets a session after the
// page has already shown the next account) and returns them by account.
async function keptSessions(count) {
  return byAccount(await untilSecrets(`${count} kept sessions`, sessionService, (secrets) => secrets.length === count));
}

const fill = (selector, value) => fillField(driver, selector, value);

const clickButton = (text) => clickButtonNamed(driver, text);

async function openNote(title) {
  await driver.waitFor(`return [...document.querySelectorAll("[data-testid=note-list] .title")].some((t) => t.textContent === arguments[0])`, { args: [title] });
  await driver.execute(`[...document.querySelectorAll("[data-testid=note-list] .title")].find((t) => t.textContent === arguments[0]).click()`, [title]);
}

async function openAccountMenu() {
  await driver.execute(`document.querySelector("[data-testid=account-button]").click()`);
}

async function signedInAs() {
  return driver.execute(`return document.querySelector("[data-testid=account-button] .email")?.textContent ?? null`);
}

async function screenshot(name) {
  await driver.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  writeFileSync(path.join(artifacts, name), await driver.screenshot());
}

const storageDump = () => dumpStorage(driver);


const browserLog = path.join(os.tmpdir(), `pindral-e2e-browser-${process.pid}.log`);
const googleEmail = `google-${Date.now()}@example.com`;

// Makes the test's browser stand-in the default handler of web addresses, as a user's browser
// would be, in the run's private XDG folders.
function installBrowserStandIn() {
  const dataHome = process.env.XDG_DATA_HOME;
  const configHome = process.env.XDG_CONFIG_HOME;
  assert.ok(dataHome && configHome, "the run sets private XDG folders");
  mkdirSync(path.join(dataHome, "applications"), { recursive: true });
  const script = path.join(root, "tests/e2e/browser-standin.mjs");
  writeFileSync(
    path.join(dataHome, "applications", "pindral-e2e-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${process.execPath} ${script} %u\n` +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n",
  );
  writeFileSync(
    path.join(configHome, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=pindral-e2e-browser.desktop\nx-scheme-handler/https=pindral-e2e-browser.desktop\n",
  );
  process.env.PINDRAL_E2E_BROWSER_LOG = browserLog;
  process.env.PINDRAL_E2E_GOOGLE_EMAIL = googleEmail;
}

before(async () => {
  installBrowserStandIn();
  demo = await startService();
  driver = await Driver.start({ binary });
  // An account left signed in by an earlier test file belongs to another run of the service: the
  // app may open on its stored workspace first, and goes to the sign-in once the service refuses
  // the session.
  await driver.waitFor("return !!document.querySelector('input[name=email]')", { timeoutMs: 60000 });
});

after(async () => {
  await driver?.quit();
  serviceProcess?.kill("SIGTERM");
  if (serviceDir) rmSync(serviceDir, { recursive: true, force: true });
  rmSync(browserLog, { force: true });
});

test("a wrong password is refused with the service's message", async () => {
  await fill("input[name=email]", demo.email);
  await fill("input[name=password]", "not the password");
  await clickButton("Sign in");
  await driver.waitFor("return document.querySelector('[data-testid=sign-in-error]')?.textContent.includes('Incorrect email or password.')");
});

test("signing in with a password opens the user's workspace and a note", async () => {
  await fill("input[name=password]", demo.password);
  await clickButton("Sign in");
  await driver.waitFor("return document.querySelector('[data-testid=note-list]')?.textContent.includes('Welcome to Pindral')");
  assert.equal(await signedInAs(), demo.email);
  await openNote("Welcome to Pindral");
  await driver.waitFor("return document.querySelector('[data-testid=note-view]')?.textContent.includes('This is the demo workspace')");
  assert.match(await driver.execute("return location.pathname"), /^\/app\/notes\/[0-9a-f-]{36}$/);
  await screenshot("signin-workspace.png");
});

test("the session is in the keyring, and storage holds only encrypted records", async () => {
  const sessions = await keptSessions(1);
  const accounts = Object.keys(sessions);
  assert.match(sessions[accounts[0]], new RegExp(`^${accounts[0]}\\.[0-9a-f-]{36}\\.[A-Za-z0-9_-]{43}$`));

  const { local, session } = await storageDump();
  assert.ok(local[prefix], "the current session record is stored");
  for (const [key, value] of Object.entries({ ...local, ...session })) {
    if ((key.startsWith("pindral.cognito:") && !key.endsWith(":login-wait")) || key.startsWith("pindral.workspace-menu.v1:") || key === "pindral.pending-changes") {
      assert.ok(isEncrypted(value), `${key} is encrypted`);
    }
    for (const secret of [sessions[accounts[0]], demo.password, "eyJ"]) {
      assert.ok(!value.includes(secret), `${key} holds nothing of the session in plain text`);
    }
  }
  assert.ok(isEncrypted(local["pindral.local-encryption.key-check"]));
});

test("after a reload the app stays signed in, renews the access token through the host and reopens the note", async () => {
  const before = keyringSessions();
  const notePath = await driver.execute("return location.pathname");
  await driver.navigate("pindral-app://localhost/");
  await driver.waitFor("return document.querySelector('[data-testid=note-view]')?.textContent.includes('This is the demo workspace')");
  assert.equal(await driver.execute("return location.pathname"), notePath);
  assert.equal(await signedInAs(), demo.email);
  // Every renewal rotates the kept token: the host stored a new one.
  const after = keyringSessions();
  assert.deepEqual(Object.keys(after), Object.keys(before));
  assert.notEqual(Object.values(after)[0], Object.values(before)[0]);
});

test("a second account is added through sign-up, then the accounts are switched and signed out", async () => {
  const email = `second-${Date.now()}@example.com`;
  await openAccountMenu();
  await clickButton("Add account");
  await clickButton("Create an account");
  await fill("input[name=email]", email);
  await fill("input[name=password]", "a long enough password 1");
  await clickButton("Create account");
  await driver.waitFor("return !!document.querySelector('input[name=code]')");
  const code = mailedCode(serviceDir, email, /confirmation code is (\d+)\./);
  await fill("input[name=code]", code);
  await clickButton("Confirm");
  await driver.waitFor(`return document.querySelector("[data-testid=account-button] .email")?.textContent === ${JSON.stringify(email)}`);
  const codes = await driver.execute(`return [...document.querySelectorAll(".codes code")].map((c) => c.textContent)`);
  assert.ok(codes.length > 0);
  second = { email, recovery: codes[0] };
  await clickButton("I have saved them");
  await keptSessions(2);
  await screenshot("signin-second-account.png");

  await openAccountMenu();
  await clickButton(`Switch to ${demo.email}`);
  await driver.waitFor(`return document.querySelector("[data-testid=account-button] .email")?.textContent === ${JSON.stringify(demo.email)}`);
  await driver.waitFor("return document.querySelector('[data-testid=note-list]')?.textContent.includes('Welcome to Pindral')");

  await openAccountMenu();
  await clickButton("Sign out");
  await driver.waitFor(`return document.querySelector("[data-testid=account-button] .email")?.textContent === ${JSON.stringify(email)}`);
  await keptSessions(1);

  await openAccountMenu();
  await clickButton("Sign out");
  await driver.waitFor("return !!document.querySelector('input[name=email]')");
  await keptSessions(0);
  const { local } = await storageDump();
  assert.equal(local[prefix], undefined);
  assert.equal(local[prefix + ":accounts"], undefined);
});

test("Google sign-in goes through the browser and the loopback callback", async () => {
  await clickButton("Continue with Google");
  await driver.waitFor(`return document.querySelector("[data-testid=account-button] .email")?.textContent === ${JSON.stringify(googleEmail)}`, {
    timeoutMs: 30000,
  });
  await clickButton("I have saved them");
  const opened = readFileSync(browserLog, "utf8").trim().split("\n");
  assert.equal(opened.length, 1);
  const url = new URL(opened[0]);
  assert.equal(`${url.origin}${url.pathname}`, "https://accounts.google.com/o/oauth2/v2/auth");
  assert.equal(url.searchParams.get("code_challenge_method"), "S256");
  await keptSessions(1);
  // The loopback server of the attempt is closed again.
  await assert.rejects(fetch("http://127.0.0.1:43827/callback"));

  await openAccountMenu();
  await clickButton("Sign out");
  await driver.waitFor("return !!document.querySelector('input[name=email]')");
  await keptSessions(0);
});

test("a forgotten password is reset with the mailed code, and a recovery code signs in once", async () => {
  await clickButton("Forgot password?");
  await fill("input[name=email]", demo.email);
  await clickButton("Send reset code");
  await driver.waitFor("return !!document.querySelector('input[name=code]')");
  const code = mailedCode(serviceDir, demo.email, /reset code is (\d+)\./);
  await fill("input[name=code]", code);
  await fill("input[name=password]", "a brand new password 2");
  await clickButton("Change password");
  await driver.waitFor("return document.body.innerText.includes('Your password was changed.')");
  await fill("input[name=email]", demo.email);
  await fill("input[name=password]", "a brand new password 2");
  await clickButton("Sign in");
  await driver.waitFor(`return document.querySelector("[data-testid=account-button] .email")?.textContent === ${JSON.stringify(demo.email)}`);
  await openAccountMenu();
  await clickButton("Sign out");

  await clickButton("Use a recovery code");
  await fill("input[name=recovery]", second.recovery);
  await clickButton("Sign in");
  await driver.waitFor(`return document.querySelector("[data-testid=account-button] .email")?.textContent === ${JSON.stringify(second.email)}`);
  await openAccountMenu();
  await clickButton("Sign out");
  await clickButton("Use a recovery code");
  await fill("input[name=recovery]", second.recovery);
  await clickButton("Sign in");
  await driver.waitFor("return document.querySelector('[data-testid=sign-in-error]')?.textContent.includes('This recovery code is not valid.')");
  await keptSessions(0);
});

// End-to-end sign-in on the identity provider's path: the local service tells the app to use the
// user pool, whose API, hosted pages and Google pages are the service's HTTPS stand-ins on a
// loopback address under the profile's host names (run.sh resolves the names and trusts the run's
// CA in a private mount namespace). A person signs in with a password through the user-pool API,
// sees the workspace, stays signed in across a reload, signs out, and signs in with Google through
// the hosted pages, with PKCE and the loopback callback.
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
  firstScreen,
  isEncrypted,
  keyringSecrets,
  startLocalService,
  storageDump as dumpStorage,
} from "./support.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const binary = process.env.PINDRAL_BIN;
const artifacts = process.env.PINDRAL_ARTIFACTS;
const profilePath = path.join(root, "config", `${process.env.PINDRAL_PROFILE || "local"}.json`);
const profile = JSON.parse(readFileSync(profilePath, "utf8"));
const prefix = `pindral.cognito:${profile.userPoolId}:${profile.signInClientId}`;
const sessionService = `${profile.appIdentifier}.desktop.session`;
const skip = process.env.PINDRAL_STANDIN_CERT ? false : "the stand-ins need run.sh's private namespace (run as root)";

let driver;
let serviceProcess;
let serviceDir;
let demo;

const browserLog = path.join(os.tmpdir(), `pindral-e2e-hosted-browser-${process.pid}.log`);
const googleEmail = `hosted-google-${Date.now()}@example.com`;

function startService() {
  const service = startLocalService({ profilePath, env: { PINDRAL_SIGN_IN_PATH: "cognito" }, ready: [/stand-ins on https:/] });
  serviceProcess = service.child;
  serviceDir = service.dir;
  return service.started;
}

const keyringSessions = () => keyringSecrets(sessionService);

const fill = (selector, value) => fillField(driver, selector, value);

const clickButton = (text) => clickButtonNamed(driver, text);

const signedInAs = () => driver.execute(`return document.querySelector("[data-testid=account-button] .email")?.textContent ?? null`);

async function signOut() {
  await driver.execute(`document.querySelector("[data-testid=account-button]").click()`);
  await clickButton("Sign out");
  await driver.waitFor("return !!document.querySelector('input[name=email]')");
}

const storageDump = () => dumpStorage(driver);


before(async () => {
  if (skip) return;
  const dataHome = process.env.XDG_DATA_HOME;
  const configHome = process.env.XDG_CONFIG_HOME;
  mkdirSync(path.join(dataHome, "applications"), { recursive: true });
  writeFileSync(
    path.join(dataHome, "applications", "pindral-e2e-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${process.execPath} ${path.join(root, "tests/e2e/browser-standin.mjs")} %u\n` +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n",
  );
  writeFileSync(
    path.join(configHome, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=pindral-e2e-browser.desktop\nx-scheme-handler/https=pindral-e2e-browser.desktop\n",
  );
  process.env.PINDRAL_E2E_BROWSER_LOG = browserLog;
  process.env.PINDRAL_E2E_GOOGLE_EMAIL = googleEmail;
  demo = await startService();
  driver = await Driver.start({ binary });
  if (await firstScreen(driver)) await signOut();
});

after(async () => {
  await driver?.quit();
  serviceProcess?.kill("SIGTERM");
  if (serviceDir) rmSync(serviceDir, { recursive: true, force: true });
  rmSync(browserLog, { force: true });
});

test("a wrong password is refused by the user pool with the hosted path's message", { skip }, async () => {
  await fill("input[name=email]", demo.email);
  await fill("input[name=password]", "not the password");
  await clickButton("Sign in");
  await driver.waitFor(
    "return document.querySelector('[data-testid=sign-in-error]')?.textContent.includes('Unable to sign in. Check your email and password, or try again later.')",
  );
});

test("a password sign-in through the user pool opens the workspace; the session stays in the page, encrypted", { skip }, async () => {
  await fill("input[name=password]", demo.password);
  await clickButton("Sign in");
  await driver.waitFor("return document.querySelector('[data-testid=note-list]')?.textContent.includes('Welcome to Pindral')");
  assert.equal(await signedInAs(), demo.email);
  await driver.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  writeFileSync(path.join(artifacts, "hosted-workspace.png"), await driver.screenshot());

  // On this path the page keeps the refresh token itself: nothing goes to the keyring.
  assert.deepEqual(keyringSessions(), []);
  const { local, session } = await storageDump();
  assert.ok(isEncrypted(local[prefix]), "the current session record is encrypted");
  assert.ok(isEncrypted(local[prefix + ":accounts"]), "the accounts map is encrypted");
  for (const [key, value] of Object.entries({ ...local, ...session })) {
    assert.ok(!value.includes("eyJ") && !value.includes(demo.password), `${key} holds nothing of the session in plain text`);
  }

  await driver.navigate("pindral-app://localhost/");
  await driver.waitFor("return document.querySelector('[data-testid=note-list]')?.textContent.includes('Welcome to Pindral')");
  assert.equal(await signedInAs(), demo.email);
  await signOut();
  const after = await storageDump();
  assert.equal(after.local[prefix], undefined);
});

test("Google sign-in goes through the hosted pages with PKCE and returns to the loopback callback", { skip }, async () => {
  await clickButton("Continue with Google");
  await driver.waitFor(`return document.querySelector("[data-testid=account-button] .email")?.textContent === ${JSON.stringify(googleEmail)}`, {
    timeoutMs: 30000,
  });
  // A new Google account's workspace holds only its Home note, so the list loads empty.
  await driver.waitFor("return !!document.querySelector('[data-testid=note-list], [data-testid=note-list-empty]')");
  assert.equal(await driver.execute("return document.querySelector('[data-testid=list-error]')?.textContent ?? null"), null);
  const opened = readFileSync(browserLog, "utf8").trim().split("\n");
  assert.equal(opened.length, 1);
  const url = new URL(opened[0]);
  assert.equal(`${url.origin}${url.pathname}`, `${profile.authOrigin}/oauth2/authorize`);
  assert.equal(url.searchParams.get("identity_provider"), "Google");
  assert.equal(url.searchParams.get("redirect_uri"), "http://127.0.0.1:43827/callback");
  assert.equal(url.searchParams.get("code_challenge_method"), "S256");
  assert.match(url.searchParams.get("code_challenge"), /^[A-Za-z0-9_-]{43}$/);
  // The attempt is over: the loopback server is closed and the PKCE record is gone.
  await assert.rejects(fetch("http://127.0.0.1:43827/callback"));
  const { local, session } = await storageDump();
  assert.equal(session[prefix + ":pkce"], undefined);
  assert.ok(isEncrypted(local[prefix]));
  assert.deepEqual(keyringSessions(), []);
  await signOut();
});

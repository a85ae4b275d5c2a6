// End-to-end tests of the settings' export and integrations panels in the real app against the
// local service: a seeded workspace (folders, notes linking each other, drawings with and without
// a preview, uploaded files) exported through the panel into a folder typed into the host's
// dialog and checked on disk; the agents found in the throw-away home connected, their settings
// files and the MCP server they register checked, then disconnected. Then the interface
// language switched and kept across a reload, and the password changed and signed in with.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { randomUUID } from "node:crypto";
import { createInterface } from "node:readline";
import os from "node:os";
import path from "node:path";
import { Driver } from "./webdriver.mjs";
import { accessToken, api, apiCall, clickButton, firstScreen, focusWindow, keepScreenshot, keyringSecrets, profile, profilePath, startLocalService, until, xdotool } from "./support.mjs";

const binary = process.env.PINDRAL_BIN;
const home = process.env.HOME;
const configHome = process.env.XDG_CONFIG_HOME || path.join(home, ".config");
const agentTokenName = "Agents on this computer";

let driver;
let service;
let token;
let workspace;
const dest = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-settings-"));
const seeded = {};

// Answers the service's JSON; anything but a success fails the test with the service's answer.
async function callApi(method, url, body) {
  const { status, body: value } = await apiCall(token, method, url, body);
  if (status < 200 || status > 299) throw new Error(`${method} ${url}: ${status} ${JSON.stringify(value)}`);
  return value;
}
const ws = (rest) => `/workspaces/${encodeURIComponent(workspace)}${rest}`;

const screenshot = (name) => keepScreenshot(driver, name);

const text = (testid) => driver.execute("return document.querySelector(`[data-testid=${arguments[0]}]`)?.textContent.trim() ?? null", [testid]);

async function openSection(label) {
  await clickButton(driver, "Settings");
  await clickButton(driver, label);
}

// A tiny PNG of 2×2 pixels: a drawing's stored preview.
const preview =
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEklEQVR42mP8z8DwnwEJMCJzAC6zA/0q4pOaAAAAAElFTkSuQmCC";

async function seed() {
  const folder = async (name, parent = null) => (await callApi("POST", ws("/collections"), { name, parent_id: parent })).id;
  const A = await folder("Alpha");
  const B = await folder("Beta");
  const sub = await folder("Sub: one", B);
  const upload = async (name, type, bytes, collection) =>
    (await callApi("POST", ws("/files"), { name, type, content_base64: Buffer.from(bytes).toString("base64"), collection_id: collection })).id;
  seeded.spec = await upload("spec sheet.pdf", "application/pdf", "%PDF-1.4 spec", A);
  seeded.photo = await upload("photo.png", "image/png", Buffer.from(preview, "base64"), null);
  const drawing = async (title, collection, withPreview) => {
    const id = randomUUID();
    await callApi("POST", ws("/mutations"), {
      request_id: randomUUID(),
      kind: "save-drawing",
      id,
      data: {
        title,
        collection_id: collection,
        scene: { type: "excalidraw", version: 2, elements: [{ id: "t", type: "text", text: title }], appState: {}, files: {} },
        ...(withPreview ? { preview: `data:image/png;base64,${preview}` } : {}),
      },
    });
    return id;
  };
  seeded.board = await drawing("Board", sub, true);
  seeded.sketch = await drawing("Sketch", null, false);
  const note = async (title, body, collection) => (await callApi("POST", ws("/notes"), { title, body, collection_id: collection })).id;
  await note("Other note", "Linked from One.", B);
  await note(
    "One",
    `See [[Other note|see here]] and [[Plan]].\n\n![board](pindral-drawing:${seeded.board} "Board")\n\n[spec](pindral-file:${seeded.spec})\n`,
    A,
  );
  await note("Plan", "First plan", A);
  await note("Plan", "Second plan", A);
  await note("CON", `![photo](pindral-file:${seeded.photo}) ![sketch](pindral-drawing:${seeded.sketch})`, sub);
  const gone = await note("Thrown away", "in the Trash", null);
  const current = await callApi("GET", ws(`/notes/${gone}`));
  await callApi("POST", ws("/mutations"), {
    request_id: randomUUID(),
    kind: "update-note",
    id: gone,
    data: { deleted_at: new Date().toISOString() },
    revision: current.revision,
  });
}

async function serviceNotes() {
  const notes = [];
  let cursor = null;
  do {
    const page = await callApi("GET", ws(`/notes?deleted=exclude&limit=1000${cursor ? `&cursor=${cursor}` : ""}`));
    notes.push(...page.items);
    cursor = page.cursor;
  } while (cursor);
  return notes;
}

function filesBelow(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) out.push(...filesBelow(full));
    else out.push(full);
  }
  return out;
}

before(async () => {
  // Codex and Claude Desktop are "installed": their settings folders exist in the throw-away home.
  mkdirSync(path.join(home, ".codex"), { recursive: true });
  mkdirSync(path.join(configHome, "Claude"), { recursive: true });
  service = startLocalService({ profilePath });
  const demo = await service.started;
  token = await accessToken(demo);
  workspace = (await callApi("GET", "/workspace")).id;
  await seed();

  driver = await Driver.start({ binary });
  if (!(await firstScreen(driver))) {
    await driver.execute(
      `for (const [name, value] of [["email", arguments[0]], ["password", arguments[1]]]) {
         const el = document.querySelector("input[name=" + name + "]");
         el.value = value; el.dispatchEvent(new Event("input", { bubbles: true }));
       }`,
      [demo.email, demo.password],
    );
    await clickButton(driver, "Sign in");
    await driver.waitFor("return !!document.querySelector('[data-testid=account-button]')", { timeoutMs: 30000 });
  }
});

after(async () => {
  await driver?.quit();
  service?.child.kill("SIGTERM");
  if (service) rmSync(service.dir, { recursive: true, force: true });
  rmSync(dest, { recursive: true, force: true });
});

test("the export panel writes the workspace into the chosen folder, with every link resolving inside it", async () => {
  await openSection("Export");
  await driver.waitFor("return document.querySelector('[data-testid=export-start]')?.textContent.trim() === 'Choose folder and export'");
  await screenshot("settings-export-panel.png");
  await driver.execute("document.querySelector('[data-testid=export-start]').click()");
  await focusWindow("Choose export destination");
  xdotool("key", "ctrl+l");
  xdotool("type", "--delay", "5", dest);
  xdotool("key", "Return");

  const status = await until("the export's status", async () => {
    const shown = await text("export-status");
    const error = await text("export-error");
    if (error) throw new Error(`the export failed: ${error}`);
    return shown?.startsWith("Exported ") ? shown : false;
  }, 60000);
  await screenshot("settings-export-done.png");
  const [folderName] = readdirSync(dest);
  const folder = path.join(dest, folderName);
  const notes = await serviceNotes();
  assert.equal(
    status,
    `Exported ${notes.length} notes to ${folder} 3 filenames adjusted for duplicates or filesystem limits; original names are in _pindral-export.json.`,
  );

  // Every relative link or embed of every Markdown file names a file of the export.
  const markdown = filesBelow(folder).filter((f) => f.endsWith(".md"));
  let links = 0;
  for (const file of markdown) {
    const body = readFileSync(file, "utf8");
    assert.doesNotMatch(body, /pindral-(file|drawing):|\[\[Other note/, `${file} keeps an unrewritten reference`);
    for (const [, target] of body.matchAll(/\]\(([^)\s]+)(?:\s+"[^"]*")?\)/g)) {
      if (/^[a-z]+:/i.test(target)) continue;
      const resolved = path.resolve(path.dirname(file), decodeURIComponent(target));
      assert.ok(resolved.startsWith(folder + path.sep), `${target} in ${file} leads outside the export`);
      assert.ok(existsSync(resolved) && statSync(resolved).isFile(), `${target} in ${file} does not resolve`);
      links += 1;
    }
  }
  // Six in the notes seeded here, one wiki link in the service's demo notes.
  assert.equal(links, 7, "every relative link and embed was found");
  assert.equal(
    readFileSync(path.join(folder, "Alpha", "One.md"), "utf8"),
    "See [see here](../Beta/Other%20note.md) and [Plan](Plan.md).\n\n" +
      `![board](../_drawings/${seeded.board}.png "Board")\n\n[spec](spec%20sheet.pdf)\n`,
  );

  // The manifest lists every note (nothing from the Trash), each at a path that exists.
  const manifest = JSON.parse(readFileSync(path.join(folder, "_pindral-export.json"), "utf8"));
  assert.deepEqual(Object.keys(manifest), ["format", "exported_at", "folders", "notes", "files"]);
  assert.deepEqual(manifest.notes.map((n) => n.id), notes.map((n) => n.id).sort());
  for (const n of manifest.notes) assert.ok(existsSync(path.join(folder, n.path)), n.path);
  // "Projects" comes with the service's demo account.
  assert.deepEqual(manifest.folders.map((f) => f.path), ["Alpha", "Beta", "Beta/Sub_ one", "Projects"]);
  const byTitle = Object.fromEntries(manifest.notes.map((n) => [n.title, n]));
  assert.equal(byTitle.CON.path, "Beta/Sub_ one/_CON.md");
  assert.equal(byTitle.Sketch.preview_path, `_drawings/${seeded.sketch}.png`);
  assert.deepEqual(
    manifest.files.map((f) => [f.id, f.path]).sort(),
    [[seeded.photo, "photo.png"], [seeded.spec, "Alpha/spec sheet.pdf"]].sort(),
  );
  // The stored preview is written as it is; the drawing without one gets a 1×1 PNG.
  assert.deepEqual(readFileSync(path.join(folder, "_drawings", `${seeded.board}.png`)), Buffer.from(preview, "base64"));
  const placeholder = readFileSync(path.join(folder, "_drawings", `${seeded.sketch}.png`));
  assert.deepEqual([placeholder.readUInt32BE(16), placeholder.readUInt32BE(20)], [1, 1]);
  assert.deepEqual(JSON.parse(readFileSync(path.join(folder, "Beta", "Sub_ one", "Board.excalidraw"), "utf8")).elements[0].text, "Board");
});

// Talks to the MCP server the way an agent's client does: one JSON-RPC message per line.
async function mcpSession(command, args, run) {
  const child = spawn(command, args, { env: { ...process.env, PINDRAL_API_ORIGIN: api }, stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  let id = 0;
  const ask = async (method, params) => {
    child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: ++id, method, ...(params ? { params } : {}) }) + "\n");
    const { value } = await lines.next();
    return JSON.parse(value);
  };
  try {
    return await run(ask, (message) => child.stdin.write(JSON.stringify(message) + "\n"));
  } finally {
    child.stdin.end();
    await new Promise((resolve) => child.on("exit", resolve));
  }
}

const activeAgentTokens = async () =>
  (await callApi("GET", "/api-tokens")).items.filter((t) => t.name === agentTokenName && !t.revoked);

test("connecting the agents found here registers the MCP server, which lists the workspace's notes; disconnecting undoes it", async () => {
  await openSection("API tokens");
  await driver.waitFor("return document.querySelector('[data-testid=agents]')?.textContent.includes('Found: Codex, Claude.')");
  await clickButton(driver, "Connect this workspace on this computer");
  await driver.waitFor("return !!document.querySelector('[data-testid=integrations-notice]') || !!document.querySelector('[data-testid=integrations-error]')", { timeoutMs: 30000 });
  assert.equal(await text("integrations-error"), null);
  assert.equal(
    await text("integrations-notice"),
    "Connected. Open a new agent session, or quit and reopen Claude or ChatGPT, and ask it to list your Pindral notes.",
  );
  await screenshot("settings-integrations-connected.png");

  const script = path.join(home, ".config", "pindral", "skills", "pindral", "scripts", "pindral.py");
  const claude = JSON.parse(readFileSync(path.join(configHome, "Claude", "claude_desktop_config.json"), "utf8"));
  assert.deepEqual(claude.mcpServers.pindral, { args: [script, "mcp"], command: "/usr/bin/python3" });
  assert.ok(existsSync(script));
  assert.ok(existsSync(path.join(home, ".agents", "skills", "pindral", "SKILL.md")), "Codex's skill is installed");
  const registry = JSON.parse(readFileSync(path.join(home, ".config", "pindral", "agents.json"), "utf8"));
  assert.deepEqual(registry.workspaces, { [workspace]: { name: "Personal" } });
  const [first] = await activeAgentTokens();
  assert.ok(first, "an active agent token");
  assert.equal(keyringSecrets("Pindral API token").length, 1);

  const listed = await mcpSession(claude.mcpServers.pindral.command, claude.mcpServers.pindral.args, async (ask, notify) => {
    const init = await ask("initialize", { protocolVersion: "2024-11-05", capabilities: {}, clientInfo: { name: "e2e", version: "0" } });
    assert.equal(init.result.serverInfo.name, "pindral");
    notify({ jsonrpc: "2.0", method: "notifications/initialized" });
    const answer = await ask("tools/call", { name: "pindral", arguments: { args: ["list"] } });
    assert.equal(answer.result.isError, false, answer.result.content?.[0]?.text);
    return answer.result.content[0].text;
  });
  for (const title of ["One", "Other note", "Plan", "CON", "Board", "Sketch"]) assert.match(listed, new RegExp(`\\t${title}$`, "m"));
  assert.doesNotMatch(listed, /Thrown away/);

  // Connecting again replaces the earlier token: one active agent token, the new one.
  await clickButton(driver, "Connect this workspace on this computer");
  await until("one active agent token, the second connection's", async () => {
    const active = await activeAgentTokens();
    return active.length === 1 && active[0].id !== first.id;
  }, 30000);
  await driver.waitFor("return !!document.querySelector('[data-testid=integrations-notice]')", { timeoutMs: 30000 });

  // A token made by hand: its secret is shown once, then it can be revoked.
  await driver.execute(
    `const el = document.querySelector("input[name=token-name]");
     el.value = "Script"; el.dispatchEvent(new Event("input", { bubbles: true }));`,
  );
  await clickButton(driver, "Create token");
  await driver.waitFor("return !!document.querySelector('[data-testid=token-secret]')", { timeoutMs: 30000 });
  assert.match(await text("token-secret"), /Copy this token now\. It is shown only once; Pindral stores its hash\./);
  const secret = await driver.execute("return document.querySelector('[data-testid=token-secret] input').value");
  assert.match(secret, new RegExp(`^${profile.apiTokenPrefix}[A-Za-z0-9_-]{43}$`));
  await screenshot("settings-integrations-secret.png");
  const made = (await callApi("GET", "/api-tokens")).items.find((t) => t.name === "Script");
  assert.deepEqual([made.revoked, made.scopes], [false, ["notes:read", "notes:write"]]);
  await driver.execute("[...document.querySelectorAll('[data-testid=token]')].find((li) => li.textContent.includes('Script')).querySelector('button').click()");
  await until("the hand-made token revoked", async () => (await callApi("GET", "/api-tokens")).items.find((t) => t.id === made.id).revoked);

  await clickButton(driver, "Disconnect");
  await driver.waitFor("return document.querySelector('[data-testid=integrations-notice]')?.textContent.trim() === 'Disconnected agents on this computer from this workspace.'", { timeoutMs: 30000 });
  await screenshot("settings-integrations-disconnected.png");
  assert.deepEqual(await activeAgentTokens(), []);
  assert.deepEqual(JSON.parse(readFileSync(path.join(home, ".config", "pindral", "agents.json"), "utf8")).workspaces, {});
  assert.deepEqual(keyringSecrets("Pindral API token"), []);
});

async function chooseLanguage(code) {
  await driver.execute(
    `const select = document.querySelector("[data-testid=language]");
     select.value = arguments[0]; select.dispatchEvent(new Event("change", { bubbles: true }));`,
    [code],
  );
}

const sidebarTexts = () => driver.execute("return [...document.querySelectorAll('button')].map((b) => b.textContent.trim())");

test("the interface language switches at once, survives a reload, and switches back", async () => {
  await openSection("Appearance");
  await chooseLanguage("fr");
  await driver.waitFor("return document.querySelector('.section h1')?.textContent.trim() === 'Apparence'");
  const french = await sidebarTexts();
  for (const label of ["Toutes les notes", "Corbeille", "Réglages", "+ Nouvelle note"]) assert.ok(french.includes(label), `${label} in ${french}`);
  assert.equal(await driver.execute("return document.documentElement.lang"), "fr");
  await screenshot("settings-language-french.png");

  // The choice is the page's own setting: a new load starts in French, before anything shows.
  await driver.navigate("pindral-app://localhost/app");
  await driver.waitFor("return !!document.querySelector('[data-testid=account-button]')", { timeoutMs: 30000 });
  await driver.waitFor("return !!document.querySelector('[data-testid=view-trash]')");
  assert.equal(await text("view-trash"), "Corbeille");
  assert.equal(await driver.execute("return localStorage.getItem('pindral.language.v1')"), "fr");
  await screenshot("settings-language-french-reloaded.png");

  await clickButton(driver, "Réglages");
  await clickButton(driver, "Apparence");
  await chooseLanguage("ja");
  await driver.waitFor("return document.querySelector('.section h1')?.textContent.trim() === '外観'");
  assert.equal(await text("view-trash"), "ゴミ箱");
  await screenshot("settings-language-japanese.png");
  await chooseLanguage("en");
  await driver.waitFor("return document.querySelector('.section h1')?.textContent.trim() === 'Appearance'");
  assert.equal(await text("view-trash"), "Trash");
});

test("a team workspace's settings list its members; the personal workspace's offer no members section", async () => {
  const team = (await callApi("POST", "/teams", { name: "Crew" })).id;
  const demo = await service.started;
  await driver.navigate(`pindral-app://localhost/app/workspaces/${encodeURIComponent(team)}/settings/members`);
  await driver.waitFor("return !!document.querySelector('[data-testid=members] li')", { timeoutMs: 30000 });
  assert.deepEqual(
    await driver.execute("return [...document.querySelectorAll('[data-testid=members] li span')].map((s) => s.textContent.trim())"),
    [demo.email, "Owner"],
  );
  assert.ok(await driver.execute("return !!document.querySelector('input[name=member-email]')"), "the owner can add members");
  await screenshot("settings-members.png");
  // The integrations panel shows once the workspace's kind is known, as the section list does.
  await driver.navigate("pindral-app://localhost/app/settings/api-tokens");
  await driver.waitFor("return !!document.querySelector('[data-testid=integrations-panel]')", { timeoutMs: 30000 });
  assert.equal(await driver.execute("return !!document.querySelector('[data-testid=settings-members]')"), false);
});

async function fillFields(values) {
  await driver.execute(
    `for (const [selector, value] of arguments[0]) {
       const el = document.querySelector(selector);
       el.value = value; el.dispatchEvent(new Event("input", { bubbles: true }));
     }`,
    [Object.entries(values)],
  );
}

test("the password changes from the account section, and the new one signs in", async () => {
  const demo = await service.started;
  const fresh = "a new passphrase 42";
  await openSection("Account");
  await driver.waitFor("return !!document.querySelector('[data-testid=password-change]')", { timeoutMs: 30000 });
  assert.equal(await text("account-email"), `Signed in as ${demo.email}.`);

  // A wrong current password is refused and changes nothing.
  await fillFields({ "input[name=current]": "not the password", "input[name=new]": fresh, "input[name=repeat]": fresh });
  await clickButton(driver, "Change password");
  await driver.waitFor("return document.querySelector('[data-testid=password-change] [role=alert]')?.textContent.trim() === 'The current password is not correct.'", { timeoutMs: 30000 });

  await fillFields({ "input[name=current]": demo.password, "input[name=new]": fresh, "input[name=repeat]": fresh });
  await clickButton(driver, "Change password");
  await driver.waitFor("return !!document.querySelector('[data-testid=password-change] [role=status]')", { timeoutMs: 30000 });
  await screenshot("settings-password-changed.png");

  const signIn = (password) =>
    fetch(`${api}/account/session/password`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: demo.email, password }),
    }).then((res) => res.status);
  assert.equal(await signIn(demo.password), 401, "the old password no longer signs in");

  // Signed out, the sign-in screen takes the new password.
  await driver.execute("document.querySelector('[data-testid=account-button]').click()");
  await clickButton(driver, "Sign out");
  await driver.waitFor("return !!document.querySelector('input[name=email]')", { timeoutMs: 30000 });
  await fillFields({ "input[name=email]": demo.email, "input[name=password]": fresh });
  await clickButton(driver, "Sign in");
  await driver.waitFor("return !!document.querySelector('[data-testid=account-button]')", { timeoutMs: 30000 });
});

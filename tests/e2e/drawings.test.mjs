// End-to-end test of drawings in the real app against the local service: a drawing is made from
// the sidebar, drawn with pointer and keyboard input, saved through the change queue, opened
// again after a reload, and exported as .png and .svg through the save dialog. The drawing editor
// is loaded only when the drawing opens, a note embedding the drawing shows its preview,, and every file it needs comes from the app's own origin.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { Driver } from "./webdriver.mjs";
import { clickButton, fill, focusWindow, root, startLocalService, until } from "./support.mjs";

const binary = process.env.PINDRAL_BIN;
const artifacts = process.env.PINDRAL_ARTIFACTS;
const profilePath = path.join(root, "config", `${process.env.PINDRAL_PROFILE || "local"}.json`);
const profile = JSON.parse(readFileSync(profilePath, "utf8"));
const api = profile.apiOrigin;
const elementKey = "element-6066-11e4-a52f-4a8b6fd7f6e5";

let driver;
let service;
let token;
let workspace;
let drawingId;
const serviceDir = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-drawings-"));
const dest = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-drawings-save-"));

async function callApi(method, url, body) {
  const res = await fetch(api + url, {
    method,
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}
const ws = (rest) => `/workspaces/${encodeURIComponent(workspace)}${rest}`;

async function screenshot(name) {
  await driver.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  writeFileSync(path.join(artifacts, name), await driver.screenshot());
}

async function element(selector) {
  const found = await driver.send("POST", driver.s("/element"), { using: "css selector", value: selector });
  return found[elementKey];
}

// A press, a drag and a release of the mouse, in page pixels from the canvas's centre.
async function drag(from, to) {
  const canvas = await element("[data-testid=drawing-canvas]");
  const origin = { [elementKey]: canvas };
  await driver.send("POST", driver.s("/actions"), {
    actions: [{
      type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
      actions: [
        { type: "pointerMove", origin, x: from[0], y: from[1], duration: 0 },
        { type: "pointerDown", button: 0 },
        { type: "pointerMove", origin, x: (from[0] + to[0]) / 2, y: (from[1] + to[1]) / 2, duration: 50 },
        { type: "pointerMove", origin, x: to[0], y: to[1], duration: 50 },
        { type: "pointerUp", button: 0 },
      ],
    }],
  });
  await driver.send("DELETE", driver.s("/actions"));
}

async function tool(name) {
  await driver.execute("document.querySelector(`[data-testid=toolbar-${arguments[0]}]`).click()", [name]);
}

// Answers the save dialog with a path in `dest` and waits for the file.
async function saveAs(action, name) {
  await driver.execute("document.querySelector('[data-testid=note-actions]').click()");
  await clickButton(driver, action);
  await focusWindow("Save");
  execFileSync("xdotool", ["key", "ctrl+a"]);
  execFileSync("xdotool", ["type", "--delay", "10", "--", path.join(dest, name)]);
  execFileSync("xdotool", ["key", "Return"]);
  return until(`the exported ${name}`, () => {
    try {
      const bytes = readFileSync(path.join(dest, name));
      return bytes.length > 0 && bytes;
    } catch {
      return false;
    }
  }, 30000);
}

// Every resource the page fetched, as URLs.
const resources = () => driver.execute("return performance.getEntriesByType('resource').map((e) => e.name)");

before(async () => {
  const started = startLocalService({ profilePath, dir: serviceDir, seed: true });
  service = { child: started.child, ...(await started.started) };
  const login = await fetch(`${api}/account/session/password`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: service.email, password: service.password }),
  });
  token = (await login.json()).access_token;
  workspace = (await callApi("GET", "/workspace")).body.id;
  driver = await Driver.start({ binary });
  await driver.waitFor("return !!document.querySelector('input[name=email]') || !!document.querySelector('[data-testid=account-button]')", { timeoutMs: 60000 });
  if (!(await driver.execute("return !!document.querySelector('[data-testid=account-button]')"))) {
    await fill(driver, "input[name=email]", service.email);
    await fill(driver, "input[name=password]", service.password);
    await clickButton(driver, "Sign in");
  }
  await driver.waitFor("return document.querySelector('[data-testid=note-list]')?.textContent.includes('Welcome to Pindral')", { timeoutMs: 30000 });
  await driver.send("POST", driver.s("/window/rect"), { width: 1400, height: 900 });
});

after(async () => {
  await driver?.quit();
  service?.child.kill("SIGTERM");
  rmSync(serviceDir, { recursive: true, force: true });
  rmSync(dest, { recursive: true, force: true });
});

test("a drawing is made, drawn, titled and saved through the change queue", async () => {
  // The workspace is on screen and the drawing editor has not been loaded.
  assert.ok(!(await resources()).some((url) => /\/assets\/mount-|excalidraw/i.test(url)), "the drawing editor loaded at start-up");

  await driver.execute("document.querySelector('[data-testid=new-drawing]').click()");
  await driver.waitFor("return /\\/notes\\/[0-9a-f-]{36}$/.test(location.pathname) && !!document.querySelector('[data-testid=drawing-canvas] .excalidraw')", { timeoutMs: 30000 });
  drawingId = await driver.execute("return /\\/notes\\/([0-9a-f-]{36})$/.exec(location.pathname)[1]");

  await tool("rectangle");
  await drag([-250, -150], [-50, -30]);
  await tool("text");
  await drag([50, 60], [50, 60]);
  const textarea = await driver.waitFor("return document.querySelector('textarea.excalidraw-wysiwyg')");
  await driver.send("POST", driver.s(`/element/${textarea[elementKey]}/value`), { text: "Hello board" });
  await driver.execute("document.querySelector('textarea.excalidraw-wysiwyg').blur()");

  await fill(driver, "[data-testid=note-title]", "Floor plan");

  let last;
  await until("the drawing on the service", async () => {
    last = (await callApi("GET", ws(`/notes/${drawingId}/drawing`))).body;
    const types = (last?.scene?.elements ?? []).filter((e) => !e.isDeleted).map((e) => e.type).sort();
    return last?.title === "Floor plan" && types.join() === "rectangle,text" && last.preview?.startsWith("data:image/png;base64,");
  }, 30000).catch((error) => {
    throw new Error(`${error.message}; the service has ${JSON.stringify(last).slice(0, 400)}`);
  });
  // The note's body is the drawing's text, and the list shows the drawing under its title.
  assert.equal((await callApi("GET", ws(`/notes/${drawingId}`))).body.body, "Hello board");
  await driver.waitFor("return document.querySelector('[data-testid=note-list]').textContent.includes('Floor plan')");
  await screenshot("drawing-editor.png");

  // Fonts and the editor's code came from the app's own origin, and nothing else was asked for
  // anywhere but the local service.
  const urls = await resources();
  assert.ok(urls.some((url) => url.startsWith("pindral-app://localhost/excalidraw/fonts/")), "the drawing fonts were not loaded from the app");
  const elsewhere = urls.filter((url) => !url.startsWith("pindral-app://localhost/") && !url.startsWith(`${api}/`));
  assert.deepEqual(elsewhere, []);
});

test("the drawing is back after a reload and exports as PNG and SVG through the save dialog", async () => {
  await driver.execute("location.reload()");
  await driver.waitFor("return !!document.querySelector('[data-testid=drawing-canvas] .excalidraw') && document.querySelector('[data-testid=note-title]')?.value === 'Floor plan'", { timeoutMs: 30000 });

  const png = await saveAs("Export .png", "Floor plan.png");
  assert.equal(png.subarray(1, 4).toString("latin1"), "PNG");
  // The image is as wide as the drawing (a 200-pixel rectangle and the text beside it, with the
  // export's margins), not an empty scene's.
  const width = png.readUInt32BE(16);
  assert.ok(width > 250, `the exported PNG is ${width} pixels wide`);

  const svg = (await saveAs("Export .svg", "Floor plan.svg")).toString("utf8");
  assert.match(svg, /^<svg[\s\S]*<\/svg>$/);
  assert.match(svg, /Hello board/);
  await screenshot("drawing-after-reload.png");
});

test("a note that embeds the drawing shows its preview", async () => {
  const id = crypto.randomUUID();
  const body = `Our plan:\n\n![Floor plan](pindral-drawing:${drawingId})\n`;
  assert.equal((await callApi("POST", ws("/mutations"), { request_id: crypto.randomUUID(), kind: "create-note", id, data: { title: "Plan notes", body } })).status, 200);
  const stored = (await callApi("GET", ws(`/notes/${drawingId}/drawing`))).body.preview;
  await driver.navigate(`pindral-app://localhost/app/notes/${id}`);
  const shown = await driver.waitFor(
    `const img = document.querySelector('[data-testid=editor] img[data-drawing]');
     return img && img.complete && img.naturalWidth > 0 && { drawing: img.dataset.drawing, src: img.src, width: img.naturalWidth };`,
    { timeoutMs: 30000 },
  );
  assert.equal(shown.drawing, drawingId);
  assert.equal(shown.src, stored);
  await screenshot("drawing-embed.png");
});

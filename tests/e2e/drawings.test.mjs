// End-to-end test of drawings in the real app against the local service: a drawing is made from
// the sidebar, drawn with pointer and keyboard input, saved through the change queue, opened
// again after a reload, and exported as .png and .svg through the save dialog; a note embedding
// it shows its preview; a drawing changed on the service opens with that change. The drawing
// editor is loaded only when the drawing opens, and every file it needs comes from the app's own
// origin.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { drag } from "./drawing-input.mjs";
import { Driver } from "./webdriver.mjs";
import { accessToken, api, apiCall, clickButton, fill, focusWindow, keepScreenshot, profilePath, signIn, startLocalService, until } from "./support.mjs";

const binary = process.env.PINDRAL_BIN;

let driver;
let service;
let token;
let workspace;
let drawingId;
const serviceDir = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-drawings-"));
const dest = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-drawings-save-"));

const callApi = (method, url, body) => apiCall(token, method, url, body);
const ws = (rest) => `/workspaces/${encodeURIComponent(workspace)}${rest}`;

const screenshot = (name) => keepScreenshot(driver, name);

// Keys pressed and released one after another, as typing does, into the focused element.
async function keyboard(text) {
  const actions = [...text].flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]);
  await driver.send("POST", driver.s("/actions"), { actions: [{ type: "key", id: "keyboard", actions }] });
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
const offOrigin = (urls) => urls.filter((url) => !url.startsWith("pindral-app://localhost/") && !url.startsWith(`${api}/`));

before(async () => {
  const started = startLocalService({ profilePath, dir: serviceDir, seed: true });
  service = { child: started.child, ...(await started.started) };
  token = await accessToken(service);
  workspace = (await callApi("GET", "/workspace")).body.id;
  driver = await Driver.start({ binary });
  await signIn(driver, service);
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
  // The workspace is on screen and the drawing editor has not been loaded: loading a chunk adds
  // its module and style links to the page (WebKit keeps no timing entries for the app's scheme).
  const editorLinks = "return document.querySelectorAll('link[href*=\"/assets/mount-\"], script[src*=\"/assets/mount-\"]').length";
  assert.equal(await driver.execute(editorLinks), 0);

  await driver.execute("document.querySelector('[data-testid=new-drawing]').click()");
  await driver.waitFor("return /\\/notes\\/[0-9a-f-]{36}$/.test(location.pathname) && !!document.querySelector('[data-testid=drawing-canvas] .excalidraw')", { timeoutMs: 30000 });
  assert.ok((await driver.execute(editorLinks)) > 0, "the drawing editor's chunk was not seen loading");
  drawingId = await driver.execute("return /\\/notes\\/([0-9a-f-]{36})$/.exec(location.pathname)[1]");

  await tool("rectangle");
  await drag(driver, [-250, -150], [-50, -30]);
  await tool("text");
  await drag(driver, [50, 60], [50, 60]);
  await driver.waitFor("return document.activeElement?.matches('textarea.excalidraw-wysiwyg')");
  await keyboard("Hello board");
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

  // The hand-drawn font of the text is loaded (the test runs without a network, so it can only
  // have come from the app), and nothing went to the network but requests to the local service.
  const faces = await driver.executeAsync(
    `const done = arguments[0];
     document.fonts.ready.then(() => done([...document.fonts].map((f) => [f.family.replace(/"/g, ''), f.status])));`,
  );
  assert.ok(faces.some(([family, status]) => family === "Excalifont" && status === "loaded"), JSON.stringify(faces));
  assert.deepEqual(offOrigin(await resources()), []);
});

test("the drawing is back after a reload, takes another edit, and exports as PNG and SVG through the save dialog", async () => {
  await driver.execute("location.reload()");
  await driver.waitFor("return !!document.querySelector('[data-testid=drawing-canvas] .excalidraw') && document.querySelector('[data-testid=note-title]')?.value === 'Floor plan'", { timeoutMs: 30000 });

  // An edit of the reopened drawing, which the service already has, is saved on top of it.
  await driver.waitFor("return !!document.querySelector('[data-testid=toolbar-ellipse]')", { timeoutMs: 30000 });
  await tool("ellipse");
  await drag(driver, [-250, 100], [-150, 180]);
  await until("the edit on the service", async () => {
    const saved = (await callApi("GET", ws(`/notes/${drawingId}/drawing`))).body;
    return saved.scene.elements.filter((e) => !e.isDeleted).map((e) => e.type).sort().join() === "ellipse,rectangle,text";
  }, 30000);
  assert.equal(await driver.execute("return document.querySelector('[data-testid=note-error]')?.textContent ?? null"), null);

  // A shape drawn inside the drawing is drawn alone over the last preview (compared with the whole
  // picture below).
  const previewNow = async () => (await callApi("GET", ws(`/notes/${drawingId}/drawing`))).body;
  const before = (await previewNow()).preview;
  await driver.execute("performance.clearMarks('pindral-drawing-preview-layer')");
  await tool("ellipse");
  await drag(driver, [-120, -10], [-60, 50]);
  const shapes = (saved) => saved.scene.elements.filter((e) => !e.isDeleted).map((e) => e.type).sort().join();
  const layeredSave = await until("the layered preview on the service", async () => {
    const saved = await previewNow();
    return shapes(saved) === "ellipse,ellipse,rectangle,text" && saved.preview !== before && saved;
  }, 30000);
  const layered = layeredSave.preview;
  assert.equal(await driver.execute("return performance.getEntriesByName('pindral-drawing-preview-layer').length"), 1);

  const png = await saveAs("Export .png", "Floor plan.png");
  assert.equal(png.subarray(1, 4).toString("latin1"), "PNG");
  // The image is as wide as the drawing (a 200-pixel rectangle and the text beside it, with the
  // export's margins), not an empty scene's.
  const width = png.readUInt32BE(16);
  assert.ok(width > 250, `the exported PNG is ${width} pixels wide`);
  // The drawing is smaller than a preview's bound, so the export draws it whole at the preview's
  // scale: the layered preview is that picture, but for the rounding of laying one over another.
  const compared = await driver.executeAsync(
    `const [a, b, done] = arguments;
     const pixels = (src) => new Promise((resolve, reject) => {
       const image = new Image();
       image.onload = () => {
         const canvas = document.createElement('canvas');
         canvas.width = image.width;
         canvas.height = image.height;
         const context = canvas.getContext('2d');
         context.drawImage(image, 0, 0);
         resolve({ size: [image.width, image.height], data: context.getImageData(0, 0, image.width, image.height).data });
       };
       image.onerror = reject;
       image.src = src;
     });
     Promise.all([pixels(a), pixels(b)]).then(([x, y]) => {
       let most = 0;
       for (let i = 0; i < x.data.length; i += 1) most = Math.max(most, Math.abs(x.data[i] - y.data[i]));
       done({ sizes: [x.size, y.size], most });
     }, (error) => done({ error: String(error) }));`,
    [layered, `data:image/png;base64,${png.toString("base64")}`],
  );
  assert.deepEqual(compared.sizes?.[0], compared.sizes?.[1], JSON.stringify(compared));
  assert.ok(compared.most <= 3, `the layered preview differs from the whole picture by up to ${compared.most} in a channel`);

  // The scene a save sends is written from the editor's elements by the app itself; it is the
  // editor's own ".excalidraw" serialisation of the same drawing (which the export writes), key
  // for key, and the reload above showed the editor loading it back.
  const file = JSON.parse((await saveAs("Export .excalidraw", "Floor plan.excalidraw")).toString("utf8"));
  assert.equal(file.elements.length, 4);
  assert.deepEqual(layeredSave.scene, file);

  const svg = (await saveAs("Export .svg", "Floor plan.svg")).toString("utf8");
  assert.match(svg, /^<svg[\s\S]*<\/svg>$/);
  assert.match(svg, /Hello board/);
  // The SVG carries the text's font as data, which the editor could only fetch from its asset path
  // on the app's origin (a font it cannot fetch would be named by its CDN address instead).
  assert.match(svg, /font-family: *"?Excalifont"?; *src: *url\(["']?data:/);
  assert.doesNotMatch(svg, /esm\.sh|unpkg|https?:\/\/[^"'\s]*\.woff2/);
  assert.equal(await driver.execute("return window.EXCALIDRAW_ASSET_PATH"), "pindral-app://localhost/excalidraw/");
  // WebKit keeps no timing entries for the app's own scheme: what it lists went to the network.
  assert.deepEqual(offOrigin(await resources()), []);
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

test("a drawing changed elsewhere opens with the service's newer scene, and the next edit keeps it", async () => {
  // The device's library holds the drawing as this window last read it; another device adds a
  // diamond on the service.
  const current = (await callApi("GET", ws(`/notes/${drawingId}/drawing`))).body;
  const rectangle = current.scene.elements.find((e) => e.type === "rectangle" && !e.isDeleted);
  const diamond = { ...rectangle, id: crypto.randomUUID(), type: "diamond", x: rectangle.x + 400, y: rectangle.y, boundElements: null, groupIds: [], version: 1, versionNonce: 99 };
  const changed = await callApi("POST", ws("/mutations"), {
    request_id: crypto.randomUUID(),
    kind: "save-drawing",
    id: drawingId,
    revision: (await callApi("GET", ws(`/notes/${drawingId}`))).body.revision,
    data: { scene: { ...current.scene, elements: [...current.scene.elements, diamond] }, preview: current.preview, title: current.title },
  });
  assert.equal(changed.status, 200, JSON.stringify(changed.body));

  // Opened from the list, the copy stored on the device shows first and the service's follows.
  await driver.execute(
    `performance.clearMarks('pindral-drawing-newer-shown');
     document.querySelector(\`[data-testid=note-list] button[data-note-id="\${arguments[0]}"]\`).click();`,
    [drawingId],
  );
  await driver.waitFor("return !!document.querySelector('[data-testid=drawing-canvas] .excalidraw') && performance.getEntriesByName('pindral-drawing-newer-shown').length > 0", { timeoutMs: 30000 });
  const shown = JSON.parse((await saveAs("Export .excalidraw", "Reopened.excalidraw")).toString("utf8"));
  assert.ok(shown.elements.some((e) => e.id === diamond.id && !e.isDeleted), "the editor shows the service's newer scene");

  // An edit here is saved on top of the newer scene: the diamond stays.
  await tool("rectangle");
  await drag(driver, [150, -200], [250, -120]);
  await until("the edit on the service", async () => {
    const saved = (await callApi("GET", ws(`/notes/${drawingId}/drawing`))).body;
    const live = saved.scene.elements.filter((e) => !e.isDeleted);
    return live.length === current.scene.elements.filter((e) => !e.isDeleted).length + 2 && live.some((e) => e.id === diamond.id);
  }, 30000);
});

// End-to-end tests of diagrams and attachments in the real app against the local service: mermaid
// blocks drawn by the sandboxed diagram frame (and a broken one showing its error), a picture and
// a PDF attached through the Attach button, shown inline and in the PDF viewer after a reload;
// spreadsheets opened in their viewer (a broken one and one crafted to pollute prototypes
// included); files dropped and pasted.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Driver } from "./webdriver.mjs";
import { accessToken, api, apiCall, keepScreenshot, profilePath, signIn, startLocalService, until } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.PINDRAL_BIN;
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

let driver;
let service;
let token;
let workspace;
const serviceDir = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-attach-"));
const filesDir = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-attach-files-"));

const callApi = (method, url, body) => apiCall(token, method, url, body);
const ws = (rest) => `/workspaces/${encodeURIComponent(workspace)}${rest}`;

async function createNote(title, body) {
  const id = crypto.randomUUID();
  const made = await callApi("POST", ws("/mutations"), { request_id: crypto.randomUUID(), kind: "create-note", id, data: { title, body } });
  assert.equal(made.status, 200);
  return id;
}

const screenshot = (name) => keepScreenshot(driver, name);

// A real click through WebDriver's pointer, which counts as the user's (a file chooser needs one).
async function clickElement(selector) {
  const found = await driver.send("POST", driver.s("/element"), { using: "css selector", value: selector });
  await driver.send("POST", driver.s(`/element/${found[ELEMENT]}/click`), {});
}

// Attaches a file as a user does: a click on the Attach button, then the file chosen. While
// WebDriver drives the page, WebKit answers file choosers itself (no dialog is shown) with the
// files given to the file input through Element Send Keys, so the path is handed over that way.
async function attachThroughButton(file) {
  await clickElement("[data-testid=attach-file]");
  const input = await driver.send("POST", driver.s("/element"), { using: "css selector", value: "[data-testid=attach-input]" });
  await driver.send("POST", driver.s(`/element/${input[ELEMENT]}/value`), { text: file });
}

// A one-page PDF holding a blue rectangle, with a correct cross-reference table.
function bluePdf() {
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << >> >>",
  ];
  const drawing = "0 0 1 rg 20 20 260 160 re f\n";
  objects.push(`<< /Length ${drawing.length} >>\nstream\n${drawing}endstream`);
  let out = "%PDF-1.4\n";
  const offsets = objects.map((object, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${object}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("")}`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

before(async () => {
  const { child, started } = startLocalService({ profilePath, dir: serviceDir, seed: true });
  service = { child, ...(await started) };
  token = await accessToken(service);
  workspace = (await callApi("GET", "/workspace")).body.id;
  driver = await Driver.start({ binary });
  await signIn(driver, service);
  await driver.send("POST", driver.s("/window/rect"), { width: 1300, height: 900 });
});

after(async () => {
  await driver?.quit();
  service?.child.kill("SIGTERM");
  rmSync(serviceDir, { recursive: true, force: true });
  rmSync(filesDir, { recursive: true, force: true });
});

test("a mermaid block is drawn as a sanitised SVG by the sandboxed frame; a broken one shows its error", async () => {
  const body = [
    "# Diagrams",
    "",
    "```mermaid",
    "graph TD",
    '  A[Start] --> B["<img src=x onerror=alert(1)>Booked"]',
    "```",
    "",
    "```mermaid",
    "graph TD",
    "  A -->",
    "```",
    "",
  ].join("\n");
  const id = await createNote("Diagrams", body);
  await driver.navigate(`pindral-app://localhost/app/notes/${id}`);
  await driver.waitFor(
    "return document.querySelectorAll('[data-testid=diagram][data-state=drawn] svg').length === 1 && !!document.querySelector('[data-testid=diagram-error]')",
    { timeoutMs: 40000 },
  );
  const shown = await driver.execute(`
    const svg = document.querySelector('[data-testid=diagram][data-state=drawn] svg');
    const frame = document.querySelector('[data-testid=diagram-frame]');
    const handlers = [...document.querySelectorAll('[data-testid=diagram] *')].filter((el) => [...el.attributes].some((a) => /^on/i.test(a.name)));
    return {
      text: svg.textContent,
      boxes: svg.querySelectorAll('g.node').length,
      scripts: document.querySelectorAll('[data-testid=diagram] script, [data-testid=diagram] foreignObject, [data-testid=diagram] img').length,
      handlers: handlers.length,
      error: document.querySelector('[data-testid=diagram-error]').textContent,
      sandbox: frame?.getAttribute('sandbox'),
      frameSrc: frame?.getAttribute('src'),
      mermaidInApp: performance.getEntriesByType('resource').some((e) => /mermaid|flowDiagram/i.test(e.name)),
      sources: [...document.querySelectorAll('[data-testid=editor] pre code')].map((c) => c.textContent),
    };`);
  assert.match(shown.text, /Start/);
  assert.match(shown.text, /Booked/);
  assert.equal(shown.boxes, 2);
  assert.equal(shown.scripts, 0);
  assert.equal(shown.handlers, 0);
  assert.notEqual(shown.error.trim(), "");
  assert.equal(shown.sandbox, "allow-scripts allow-same-origin");
  assert.equal(shown.frameSrc, "/diagram");
  assert.equal(shown.mermaidInApp, false, "mermaid is loaded in the diagram frame only");
  assert.deepEqual(shown.sources, ['graph TD\n  A[Start] --> B["<img src=x onerror=alert(1)>Booked"]', "graph TD\n  A -->"]);
  await screenshot("attachments-diagrams.png");
  // Viewing the note changed nothing in it.
  assert.equal((await callApi("GET", ws(`/notes/${id}`))).body.body, body);
});

test("a picture and a PDF attached through the Attach button show inline and in the PDF viewer after a reload", async () => {
  const picture = path.join(filesDir, "red.png");
  execFileSync("convert", ["-size", "64x40", "xc:red", picture]);
  const pdf = path.join(filesDir, "plan.pdf");
  writeFileSync(pdf, bluePdf());

  const id = await createNote("Attachments", "Files for the trip:\n");
  await driver.navigate(`pindral-app://localhost/app/notes/${id}`);
  await driver.waitFor("return !!document.querySelector('[data-testid=attach-file]')", { timeoutMs: 30000 });

  await attachThroughButton(picture);
  await driver.waitFor("return !!document.querySelector('[data-testid=editor] img[data-file-id][data-state=shown]')", { timeoutMs: 20000 });
  await attachThroughButton(pdf);
  await driver.waitFor("return [...document.querySelectorAll('[data-testid=editor] a')].some((a) => a.textContent === 'plan.pdf')", { timeoutMs: 20000 });

  // Both files are stored with their note, and the note's Markdown names them.
  const files = (await callApi("GET", ws("/files"))).body.items.filter((f) => f.note_id === id);
  assert.deepEqual(files.map((f) => [f.name, f.type]).sort(), [["plan.pdf", "application/pdf"], ["red.png", "image/png"]]);
  const byName = Object.fromEntries(files.map((f) => [f.name, f.id]));
  await until("the note to be saved with both attachments", async () => {
    const saved = (await callApi("GET", ws(`/notes/${id}`))).body.body;
    return saved.includes(`![red.png](pindral-file:${byName["red.png"]})`) && saved.includes(`[plan.pdf](pindral-file:${byName["plan.pdf"]})`);
  }, 20000);

  await driver.execute("location.reload()");
  await driver.waitFor(
    "const img = document.querySelector('[data-testid=editor] img[data-file-id][data-state=shown]'); return !!img && img.complete && img.naturalWidth === 64",
    { timeoutMs: 30000 },
  );
  // The page may show the library's stored copy first and the service's newer one a moment later.
  await driver.waitFor("return [...document.querySelectorAll('[data-testid=editor] a')].some((a) => a.textContent === 'plan.pdf')", { timeoutMs: 20000 });
  await screenshot("attachments-note.png");

  await driver.execute("[...document.querySelectorAll('[data-testid=editor] a')].find((a) => a.textContent === 'plan.pdf').click()");
  const pixel = await driver.waitFor(
    `const canvas = document.querySelector('[data-testid=attachment-viewer] [data-testid=pdf-pages] canvas');
     if (!canvas || canvas.width === 0) return false;
     const [r, g, b] = canvas.getContext('2d').getImageData(canvas.width / 2, canvas.height / 2, 1, 1).data;
     return b > 150 && r < 100 ? [r, g, b] : false;`,
    { timeoutMs: 30000 },
  );
  assert.ok(pixel, "the PDF's blue rectangle is drawn");
  assert.equal(await driver.execute("return document.querySelector('[data-testid=attachment-viewer]').dataset.kind"), "pdf");
  await screenshot("attachments-pdf-viewer.png");
});

test("spreadsheets open as tables of text; a broken one shows a message and a crafted one leaves the page's objects alone", async () => {
  execFileSync("/usr/bin/python3", [path.join(here, "spreadsheet_files.py"), filesDir]);
  const id = await createNote("Costs", "Spreadsheets:\n");
  await driver.navigate(`pindral-app://localhost/app/notes/${id}`);
  await driver.waitFor("return !!document.querySelector('[data-testid=attach-file]')", { timeoutMs: 30000 });
  for (const name of ["trip.xlsx", "polluting.xlsx", "broken.xlsx"]) {
    await attachThroughButton(path.join(filesDir, name));
    await driver.waitFor(`return [...document.querySelectorAll('[data-testid=editor] a')].some((a) => a.textContent === ${JSON.stringify(name)})`, { timeoutMs: 20000 });
  }
  const open = (name) => driver.execute(`[...document.querySelectorAll('[data-testid=editor] a')].find((a) => a.textContent === ${JSON.stringify(name)}).click()`);
  const close = () => driver.execute("document.querySelector('[data-testid=attachment-viewer] header button').click()");
  const table = `
    const table = document.querySelector('[data-testid=attachment-viewer] [data-testid=sheet-table]');
    return table && {
      cells: [...table.rows].map((row) => [...row.cells].map((cell) => cell.textContent)),
      markup: table.querySelectorAll('b, img, script').length,
      polluted: Object.prototype.hasOwnProperty('c') || ({}).c !== undefined,
    };`;

  await open("trip.xlsx");
  const trip = await driver.waitFor(table, { timeoutMs: 30000 });
  // The formula's stored result is shown, the markup-like cell as its text.
  assert.deepEqual(trip.cells, [["Day", "Cost"], ["<b>Beach</b>", "120"], ["Total", "120"]]);
  assert.equal(trip.markup, 0);
  assert.equal(await driver.execute("return document.querySelector('[data-testid=attachment-viewer]').dataset.kind"), "spreadsheet");
  await screenshot("attachments-spreadsheet-viewer.png");
  // SheetJS is read only inside the worker, never by the page.
  assert.equal(await driver.execute("return typeof window.XLSX"), "undefined");
  await close();

  await open("polluting.xlsx");
  const crafted = await driver.waitFor(table, { timeoutMs: 30000 });
  assert.deepEqual(crafted.cells, trip.cells);
  assert.equal(crafted.polluted, false, "the crafted comment did not reach the page's Object.prototype");
  await close();

  await open("broken.xlsx");
  const error = await driver.waitFor("return document.querySelector('[data-testid=attachment-viewer] [data-testid=attachment-error]')?.textContent || false", { timeoutMs: 30000 });
  assert.equal(error, "This spreadsheet could not be opened.");
  assert.ok(await driver.execute("return !!document.querySelector('[data-testid=attachment-download]')"), "the file stays downloadable");
  await screenshot("attachments-spreadsheet-broken.png");
  await close();
});

test("files dropped on a note are attached; a pasted PDF named .png is refused before it is sent", async () => {
  const id = await createNote("Dropped", "Drop here\n");
  await driver.navigate(`pindral-app://localhost/app/notes/${id}`);
  await driver.waitFor("return !!document.querySelector('[data-testid=editor] p')", { timeoutMs: 30000 });
  const before = (await callApi("GET", ws("/files"))).body.items.length;

  await driver.execute(`
    const target = document.querySelector('[data-testid=editor] p');
    const box = target.getBoundingClientRect();
    const data = new DataTransfer();
    data.items.add(new File(['day 1: beach'], 'notes.txt', { type: 'text/plain' }));
    target.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true, clientX: box.right - 2, clientY: box.top + 4 }));`);
  await driver.waitFor("return [...document.querySelectorAll('[data-testid=editor] a')].some((a) => a.textContent === 'notes.txt')", { timeoutMs: 20000 });

  await driver.execute(`
    const editor = document.querySelector('[data-testid=editor]');
    editor.focus();
    const data = new DataTransfer();
    data.items.add(new File(['%PDF-1.4\\n%%EOF\\n'], 'photo.png', { type: 'image/png' }));
    editor.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));`);
  const error = await driver.waitFor("return document.querySelector('[data-testid=note-error]')?.textContent || false", { timeoutMs: 10000 });
  assert.match(error, /photo\.png/);
  assert.match(error, /do not match/);

  const after = (await callApi("GET", ws("/files"))).body.items;
  assert.equal(after.length, before + 1);
  assert.deepEqual(after.filter((f) => f.note_id === id).map((f) => [f.name, f.type]), [["notes.txt", "text/plain"]]);
});

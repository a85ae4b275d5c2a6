// End-to-end tests of saving and exporting in the real app: the page calls ExportWorkspace,
// SaveMarkdown and SaveDrawing through the bridge, the GTK file dialogs are answered through the
// window system as a user would (typing a path, Return, Escape), and the files are checked on disk.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, lstatSync, writeFileSync, chmodSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { Driver } from "./webdriver.mjs";
import { focusWindow, sleep, until, windowsTitled, xdotool } from "./support.mjs";

const binary = process.env.PINDRAL_BIN;
const artifacts = process.env.PINDRAL_ARTIFACTS;
const appId = "app.pindral.Pindral";
const folderDialog = "Choose export destination";
let driver;
let dest;

const call = (name, ...args) => driver.call(name, ...args);

// Starts a binding call that will wait for a dialog; `answer(id)` collects its result later.
let nextCall = 0;
async function start(name, ...args) {
  const id = ++nextCall;
  await driver.execute(
    `const [id, name, args] = arguments;
     window.__answers = window.__answers || {};
     window.go.main.App[name](...args).then(
       (value) => { window.__answers[id] = { ok: true, value: value === undefined ? null : value }; },
       (error) => { window.__answers[id] = { ok: false, error: error.message }; });`,
    [id, name, args],
  );
  return id;
}

function answer(id) {
  return driver.waitFor("return window.__answers && window.__answers[arguments[0]]", { args: [id] });
}

// Keys go through XTEST to the focused window, as a user's keyboard would.
function keys(...chords) {
  for (const chord of chords) xdotool("key", chord);
}

function type(text) {
  xdotool("type", "--delay", "5", text);
}

// Keeps a picture of one window with its frame, cut from the whole screen. It waits a moment
// first, so the picture shows the keys just typed (GTK paints on its next frame).
async function keepScreenshot(name, window) {
  await sleep(150);
  const full = path.join(artifacts, `${name}-screen.png`);
  execFileSync("import", ["-window", "root", full]);
  const info = execFileSync("xwininfo", ["-id", window], { encoding: "utf8" });
  const field = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  const [x, y] = [field("Absolute upper-left X"), field("Absolute upper-left Y")];
  const m = 24; // room for the window manager's title bar
  const crop = `${field("Width") + 2 * m}x${field("Height") + 2 * m}+${Math.max(0, x - m)}+${Math.max(0, y - m)}`;
  execFileSync("convert", [full, "-crop", crop, "+repage", path.join(artifacts, `${name}.png`)]);
  rmSync(full);
}

// Everything below `root`: relative path → {kind, mode, bytes}.
function tree(root) {
  const out = {};
  const walk = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const full = path.join(dir, name);
      const st = lstatSync(full);
      const rel = path.relative(root, full);
      const mode = (st.mode & 0o777).toString(8);
      if (st.isDirectory()) {
        out[rel] = { kind: "folder", mode };
        walk(full);
      } else {
        out[rel] = { kind: st.isFile() ? "file" : "other", mode, bytes: readFileSync(full).toString("base64") };
      }
    }
  };
  walk(root);
  return out;
}

const appRunning = () =>
  execFileSync(
    "gdbus",
    ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
     "--method", "org.freedesktop.DBus.NameHasOwner", appId],
    { encoding: "utf8" },
  ).includes("true");

before(async () => {
  // Another test file's app may still be ending; this file needs its own instance.
  await until("the previous instance to end", () => !appRunning());
  driver = await Driver.start({ binary });
  await driver.waitFor(
    "return document.readyState === 'complete' && location.pathname.startsWith('/app') && !!(window.go && window.go.main && window.go.main.App)",
  );
  dest = mkdtempSync(path.join(os.tmpdir(), "pindral-export-e2e-"));
});

after(async () => {
  await driver?.quit();
  if (dest) rmSync(dest, { recursive: true, force: true });
});

// Bytes of every value, so the attachment's decoding is checked byte for byte.
const attachment = Buffer.from(Array.from({ length: 1000 }, (_, i) => (i * 7) % 256));
const note = "# Plan\r\n\r\nÜber – 3 items\n- [ ] one\n";
const scene = JSON.stringify({ type: "excalidraw", version: 2, elements: [] }, null, 2);
const manifest = JSON.stringify({ workspace: { id: "w1", name: "Team" }, notes: [] }, null, 2) + "\n";
const entries = [
  { path: "Notes", contents: "", directory: true },
  { path: "Notes/Plan.md", contents: note, directory: false },
  // Its folder is listed after it: parents are made as needed.
  { path: "Drawings/Board.excalidraw", contents: scene, directory: false },
  { path: "Drawings", contents: "", directory: true },
  { path: "Notes/Empty.md", contents: "", directory: false },
  { path: "_pindral-export.json", contents: manifest, directory: false },
  // No folder entry at all for "_attachments".
  { base64: attachment.toString("base64"), path: "_attachments/f1/photo.png", contents: "", directory: false },
];
const utf8 = (s) => Buffer.from(s, "utf8").toString("base64");

test("ExportWorkspace writes the list into a new export folder inside the folder typed into the dialog", async () => {
  const id = await start("ExportWorkspace", entries);
  const dialog = await focusWindow(folderDialog);
  await keepScreenshot("export-folder-dialog", dialog);
  keys("ctrl+l");
  type(dest);
  await keepScreenshot("export-folder-dialog-typed", dialog);
  keys("Return");

  const result = await answer(id);
  assert.equal(result.ok, true, result.error);
  assert.match(result.value, new RegExp(`^${dest}/Pindral-export-\\d+$`));
  assert.deepEqual(readdirSync(dest), [path.basename(result.value)]);
  assert.equal((lstatSync(result.value).mode & 0o777).toString(8), "700");
  assert.deepEqual(tree(result.value), {
    "Drawings": { kind: "folder", mode: "700" },
    "Drawings/Board.excalidraw": { kind: "file", mode: "600", bytes: utf8(scene) },
    "Notes": { kind: "folder", mode: "700" },
    "Notes/Empty.md": { kind: "file", mode: "600", bytes: "" },
    "Notes/Plan.md": { kind: "file", mode: "600", bytes: utf8(note) },
    "_attachments": { kind: "folder", mode: "700" },
    "_attachments/f1": { kind: "folder", mode: "700" },
    "_attachments/f1/photo.png": { kind: "file", mode: "600", bytes: attachment.toString("base64") },
    "_pindral-export.json": { kind: "file", mode: "600", bytes: utf8(manifest) },
  });
  await until("the dialog to close", () => windowsTitled(folderDialog).length === 0);
});

test("cancelling the folder dialog returns an empty path and writes nothing", async () => {
  const before = readdirSync(dest);
  const id = await start("ExportWorkspace", entries);
  await focusWindow(folderDialog);
  keys("Escape");
  assert.deepEqual(await answer(id), { ok: true, value: "" });
  assert.deepEqual(readdirSync(dest), before);
  await until("the dialog to close", () => windowsTitled(folderDialog).length === 0);
});

test("a list the rules refuse fails with its message before any dialog", async () => {
  // Nobody answers a dialog here: the calls return on their own, and none was shown.
  const dupes = [
    { path: "Notes/a.md", contents: "x", directory: false },
    { path: "notes/A.md", contents: "y", directory: false },
  ];
  assert.deepEqual(await call("ExportWorkspace", dupes), { ok: false, error: "duplicate export path" });
  assert.deepEqual(await call("ExportWorkspace", []), { ok: false, error: "export must contain 1\u2013210,000 entries" });
  assert.deepEqual(await call("ExportWorkspace", [{ path: "a/../b.md", contents: "", directory: false }]), {
    ok: false,
    error: "invalid export path",
  });
  assert.deepEqual(await call("SaveDrawing", "Plan.jpeg", "AAAA"), { ok: false, error: "unsupported drawing format" });
  assert.deepEqual(windowsTitled(folderDialog), []);
  assert.deepEqual(windowsTitled("Save"), []);
});

test("the pending-changes file handed to ExportWorkspace alone is saved into the folder typed into the dialog", async () => {
  // What the change queue's "Download pending changes" hands over: one JSON text entry.
  const changes = JSON.stringify(
    { format: "pindral-pending-changes", version: 1, changes: [{ key: "k1", command: { kind: "update-note", data: { title: "Plan – Ü" } } }] },
    null,
    2,
  );
  const pending = [{ path: "Pindral-pending-changes.json", contents: changes, directory: false }];
  const folder = mkdtempSync(path.join(os.tmpdir(), "pindral-pending-e2e-"));
  try {
    const saveInto = async (screenshot) => {
      const id = await start("ExportWorkspace", pending);
      const dialog = await focusWindow(folderDialog);
      keys("ctrl+l");
      type(folder);
      if (screenshot) await keepScreenshot(screenshot, dialog);
      keys("Return");
      const result = await answer(id);
      await until("the dialog to close", () => windowsTitled(folderDialog).length === 0);
      return result;
    };
    assert.deepEqual(await saveInto("pending-changes-folder-dialog"), {
      ok: true,
      value: path.join(folder, "Pindral-pending-changes.json"),
    });
    // A second download never replaces the first.
    assert.deepEqual(await saveInto(), { ok: true, value: path.join(folder, "Pindral-pending-changes (2).json") });
    assert.deepEqual(tree(folder), {
      "Pindral-pending-changes (2).json": { kind: "file", mode: "600", bytes: utf8(changes) },
      "Pindral-pending-changes.json": { kind: "file", mode: "600", bytes: utf8(changes) },
    });

    // Beside other entries, nested or not JSON of its format, it is refused before any dialog.
    const note = { path: "a.md", contents: "x", directory: false };
    assert.deepEqual(await call("ExportWorkspace", [...pending, note]), { ok: false, error: "unsupported export file type" });
    assert.deepEqual(await call("ExportWorkspace", [{ ...pending[0], path: "x/Pindral-pending-changes.json" }]), {
      ok: false,
      error: "unsupported export file type",
    });
    for (const contents of ["{", "[]", '{"format":"pindral-export"}']) {
      assert.deepEqual(await call("ExportWorkspace", [{ ...pending[0], contents }]), {
        ok: false,
        error: "invalid pending changes file",
      });
    }
    assert.deepEqual(windowsTitled(folderDialog), []);
    assert.equal(readdirSync(folder).length, 2);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

test("SaveMarkdown offers the last name of the path and writes the exact bytes with mode 0600", async () => {
  const markdown = "# Q1\r\n\r\nno BOM, CRLF kept, ✓\n";
  const id = await start("SaveMarkdown", "Notes/2024/Q1 plan.md", markdown);
  const dialog = await focusWindow("Save");
  await keepScreenshot("save-markdown-dialog", dialog);
  // The name field holds the suggested name; put the folder in front of it, so the file
  // lands under exactly the name the dialog offered.
  keys("Home");
  type(`${dest}/`);
  keys("End", "Return");
  assert.deepEqual(await answer(id), { ok: true, value: null });
  const saved = path.join(dest, "Q1 plan.md");
  assert.equal(readFileSync(saved).toString("base64"), utf8(markdown));
  assert.equal((lstatSync(saved).mode & 0o777).toString(8), "600");
  assert.deepEqual(readdirSync(dest).filter((n) => n.startsWith(".pindral-")), []);
  await until("the dialog to close", () => windowsTitled("Save").length === 0);
});

test("saving over an existing file replaces it after the dialog's question and leaves it 0600", async () => {
  const target = path.join(dest, "Existing.md");
  writeFileSync(target, "old contents that are longer than the new ones\n");
  chmodSync(target, 0o644);
  const id = await start("SaveMarkdown", "Existing.md", "new\n");
  const dialog = await focusWindow("Save");
  // As in the tests above, the keys go in once the dialog has painted with its name selected: a
  // loaded machine can map and focus the dialog before its name field takes keys.
  await keepScreenshot("save-replace-dialog", dialog);
  keys("ctrl+a");
  type(target);
  keys("Return");
  // GTK asks before replacing; its default button is Replace. The name field's completion pops up
  // once the folder has been read, and on a loaded machine that can come after the Return: the
  // Return is then lost and the dialog stays as it was. While the dialog itself is still the active
  // window, Return is pressed again now and then (it closes the completion and saves).
  let presses = 1;
  let pressed = Date.now();
  const question = await until("the replace question", () => {
    try {
      const active = xdotool("getactivewindow");
      const name = xdotool("getwindowname", active);
      if (name === "") return active;
      if (name === "Save" && presses < 4 && Date.now() - pressed > 3000) {
        keys("Return");
        presses += 1;
        pressed = Date.now();
      }
      return false;
    } catch {
      return false; // no active window at this moment
    }
  }).catch(async (error) => {
    // What the screen showed instead is the run's evidence.
    execFileSync("import", ["-window", "root", path.join(artifacts, "save-replace-no-question.png")]);
    // The dialog left open would fail the tests after this one too; the first Escape may only
    // close the completion.
    for (let i = 0; i < 3 && windowsTitled("Save").length > 0; i++) {
      keys("Escape");
      await until("the dialog to close", () => windowsTitled("Save").length === 0, 3000).catch(() => {});
    }
    throw error;
  });
  await keepScreenshot("save-replace-question", question);
  keys("Return");
  assert.deepEqual(await answer(id), { ok: true, value: null });
  assert.equal(readFileSync(target, "utf8"), "new\n");
  assert.equal((lstatSync(target).mode & 0o777).toString(8), "600");
  await until("the dialog to close", () => windowsTitled("Save").length === 0);
});

test("SaveDrawing of Plan.PNG writes the decoded bytes; cancelling the save dialog writes nothing", async () => {
  const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), attachment]);
  let id = await start("SaveDrawing", "Drawings/Plan.PNG", png.toString("base64"));
  const dialog = await focusWindow("Save");
  await keepScreenshot("save-drawing-dialog", dialog);
  keys("Home");
  type(`${dest}/`);
  keys("End", "Return");
  assert.deepEqual(await answer(id), { ok: true, value: null });
  assert.deepEqual(readFileSync(path.join(dest, "Plan.PNG")), png);
  assert.equal((lstatSync(path.join(dest, "Plan.PNG")).mode & 0o777).toString(8), "600");
  await until("the dialog to close", () => windowsTitled("Save").length === 0);

  const before = readdirSync(dest).sort();
  id = await start("SaveMarkdown", "Cancelled.md", "never written\n");
  await focusWindow("Save");
  keys("Escape");
  assert.deepEqual(await answer(id), { ok: true, value: null });
  assert.deepEqual(readdirSync(dest).sort(), before);
  await until("the dialog to close", () => windowsTitled("Save").length === 0);
});

test("a note larger than one part of the bridge is saved byte for byte, with a character pair across the cut", async () => {
  // The runtime module sends calls longer than 4 Mi characters in parts. This note puts the
  // two halves of an emoji's UTF-16 pair right at the first cut, so a part that split the pair
  // would reach the host as replacement characters.
  const partLength = 4 * 1024 * 1024;
  const prefix = '{"name":"main.App.SaveMarkdown","args":["Big.md","';
  const fill = partLength - 1 - prefix.length;
  const build = (fill, line, lines) => "a".repeat(fill) + "😀" + line.repeat(lines) + "😀 end";
  const args = [fill, "grüne Wiese\n", 300000];
  await driver.execute(
    `const build = ${build.toString()};
     window.__answers = window.__answers || {};
     window.go.main.App.SaveMarkdown("Big.md", build(...arguments)).then(
       () => { window.__answers.big = { ok: true }; },
       (error) => { window.__answers.big = { ok: false, error: error.message }; });`,
    args,
  );
  await focusWindow("Save");
  keys("Home");
  type(`${dest}/`);
  keys("End", "Return");
  assert.deepEqual(await driver.waitFor("return window.__answers.big"), { ok: true });
  const saved = readFileSync(path.join(dest, "Big.md"));
  const expected = Buffer.from(build(...args), "utf8");
  assert.ok(expected.length > 1.5 * partLength);
  assert.ok(saved.equals(expected), `saved ${saved.length} bytes, expected ${expected.length}`);
  await until("the dialog to close", () => windowsTitled("Save").length === 0);
});

// End-to-end tests of writing notes in the real app against the local service: notes and folders
// made, edited, renamed, moved, starred, trashed and restored through the UI; a note exported
// through the save dialog; an edit merged with someone else's; edits made while the service is
// away that survive quitting the app and arrive once the service is back; a long note that lays
// out only the blocks near the screen still edits, saves and copies as a whole.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { Driver } from "./webdriver.mjs";
import { accessToken, api, apiCall, clickButton, fill, focusWindow, keepScreenshot, profilePath, signIn as signInWith, sleep, startLocalService, stopLocalService, until } from "./support.mjs";

const binary = process.env.PINDRAL_BIN;

let driver;
let service;
const serviceDir = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-notes-"));
const dest = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-notes-save-"));
let demo;
let token;
let workspace;

// The local service on a database that outlives each of its runs, so it can be stopped and
// started again with everything it had.
async function startService(seed) {
  const { child, started } = startLocalService({ profilePath, dir: serviceDir, seed });
  return { child, ...(await started) };
}

const stopService = () => stopLocalService(service.child);

const callApi = (method, url, body) => apiCall(token, method, url, body);

const ws = (rest) => `/workspaces/${encodeURIComponent(workspace)}${rest}`;
const serviceNote = async (id) => (await callApi("GET", ws(`/notes/${id}`))).body;
const serviceFolders = async () => (await callApi("GET", ws("/collections"))).body.items;

function activateMain() {
  execFileSync("xdotool", ["search", "--sync", "--onlyvisible", "--name", "^Pindral$", "windowactivate", "--sync"]);
}

// Typing goes through the X server to the focused editor, as a user's keyboard would.
function type(text) {
  execFileSync("xdotool", ["type", "--delay", "15", "--", text]);
}

function keys(...chords) {
  for (const chord of chords) execFileSync("xdotool", ["key", chord]);
}

const screenshot = (name) => keepScreenshot(driver, name);

// Resizes the window as far as the window system lets it; answers the page's width.
async function resize(width, height) {
  const rect = await driver.send("POST", driver.s("/window/rect"), { width, height });
  return driver.waitFor("return Math.abs(window.innerWidth - arguments[0]) < 40 && window.innerWidth", { args: [rect.width] });
}

const openNoteId = () => driver.execute("return /\\/notes\\/([0-9a-f-]{36})$/.exec(location.pathname)?.[1] ?? null");

async function noteAction(label) {
  // The action menu appears once the opened note has been read.
  await driver.waitFor("return !!document.querySelector('[data-testid=note-actions]')");
  await driver.execute("document.querySelector('[data-testid=note-actions]').click()");
  await clickButton(driver, label);
}

// Puts the caret at the end of the editor's paragraph that holds `text` and focuses the window.
async function caretAfter(text) {
  await driver.waitFor("return !!document.querySelector('[data-testid=editor]')");
  await driver.execute(
    `const editor = document.querySelector('[data-testid=editor]');
     const p = [...editor.querySelectorAll('p')].find((el) => el.textContent.includes(arguments[0])) ?? editor.lastElementChild;
     editor.focus();
     const range = document.createRange();
     range.selectNodeContents(p);
     range.collapse(false);
     const sel = getSelection();
     sel.removeAllRanges();
     sel.addRange(range);`,
    [text],
  );
  activateMain();
}

const signIn = () => signInWith(driver, demo);

before(async () => {
  service = await startService(true);
  demo = service;
  token = await accessToken(demo);
  workspace = (await callApi("GET", "/workspace")).body.id;
  driver = await Driver.start({ binary });
  await signIn();
  await driver.waitFor("return document.querySelector('[data-testid=note-list]')?.textContent.includes('Welcome to Pindral')", { timeoutMs: 30000 });
});

after(async () => {
  await driver?.quit();
  service?.child.kill("SIGTERM");
  rmSync(serviceDir, { recursive: true, force: true });
  rmSync(dest, { recursive: true, force: true });
});

let tripId;
let folderId;

test("a new note is written, titled and saved to the service through the change queue", async () => {
  await resize(1400, 900);
  await driver.execute("document.querySelector('[data-testid=new-note]').click()");
  await driver.waitFor("return /\\/notes\\/[0-9a-f-]{36}$/.test(location.pathname) && !!document.querySelector('[data-testid=editor]')");
  tripId = await openNoteId();
  // The new note takes the caret in its title, so a user can name it at once.
  await driver.waitFor("return document.activeElement === document.querySelector('[data-testid=note-title]')");
  await driver.execute("document.querySelector('[data-testid=note-title]').focus()");
  activateMain();
  type("Trip plan");
  await driver.waitFor("return document.querySelector('[data-testid=note-title]').value === 'Trip plan'");
  // Enter in the title takes the caret to the text.
  keys("Return");
  await driver.waitFor("return document.activeElement === document.querySelector('[data-testid=editor]')");
  type("Day one: museum");
  keys("Return");
  type("## Packing");
  keys("Return");
  type("[ ] passport");
  let last;
  await until("the note on the service", async () => {
    last = await serviceNote(tripId);
    return last?.title === "Trip plan" && last.body === "Day one: museum\n\n## Packing\n\n- [ ] passport\n";
  }, 30000).catch((error) => {
    throw new Error(`${error.message}; the service has ${JSON.stringify([last?.title, last?.body])}`);
  });
  // The list shows it, and nothing is left in the queue.
  await driver.waitFor("return document.querySelector('[data-testid=note-list]').textContent.includes('Trip plan')");
  await screenshot("notes-editor-1400.png");
});

test("[[ offers note titles, and pasted HTML is sanitised while an oversized paste is refused", async () => {
  await driver.execute("document.querySelector('[data-testid=new-note]').click()");
  await driver.waitFor("return !!document.querySelector('[data-testid=editor]') && document.querySelector('[data-testid=note-title]').value === ''");
  const id = await openNoteId();
  await caretAfter("");
  type("See [[Trip");
  await driver.waitFor("return document.querySelector('[data-testid=wiki-suggest]')?.textContent.includes('Trip plan')");
  keys("Return");
  await driver.waitFor("return !!document.querySelector('[data-testid=editor] a[data-wiki-link]')");

  const pasted = await driver.execute(
    `const editor = document.querySelector('[data-testid=editor]');
     const paste = (type, text) => {
       const data = new DataTransfer();
       data.setData(type, text);
       editor.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
     };
     paste('text/html', '<p>Kept <b>bold</b><img src="x" onerror="window.__pwned = 1"><script>window.__pwned = 2</script><a href="javascript:window.__pwned = 3">link</a></p>');
     const t0 = performance.now();
     paste('text/plain', 'x'.repeat(5 * 1024 * 1024));
     return { html: editor.innerHTML, pwned: window.__pwned ?? null, ms: performance.now() - t0 };`,
  );
  assert.equal(pasted.pwned, null);
  assert.match(pasted.html, /Kept <strong>bold<\/strong>/);
  assert.doesNotMatch(pasted.html, /onerror|<script|javascript:/);
  assert.ok(!pasted.html.includes("xxxxxxxxxx"), "the oversized paste was not inserted");
  await driver.waitFor("return document.querySelector('[data-testid=note-error]')?.textContent === 'This paste is too large for a note (more than 1 MB). Paste it in smaller parts.'");
  await until("the wiki link on the service", async () => (await serviceNote(id))?.body?.startsWith("See [[Trip plan]]"), 30000);
});

test("folders are made and renamed, and the note is moved, starred, trashed and restored", async () => {
  await driver.execute("document.querySelector('[aria-label=\"New folder\"]').click()");
  await fill(driver, "[data-testid=new-folder-name]", "Travel");
  await driver.execute("document.querySelector('[data-testid=new-folder-name]').form.requestSubmit()");
  const created = await until("the folder on the service", async () => (await serviceFolders()).find((f) => f.name === "Travel"), 30000);
  folderId = created.id;

  await driver.execute(`document.querySelector('[aria-label="Folder actions for Travel"]').click()`);
  await clickButton(driver, "Rename");
  await fill(driver, "[data-testid=rename-folder-name]", "Journeys");
  await driver.execute("document.querySelector('[data-testid=rename-folder-name]').form.requestSubmit()");
  await until("the rename on the service", async () => (await serviceFolders()).find((f) => f.id === folderId)?.name === "Journeys", 30000);

  await driver.execute("document.querySelector('[data-testid=view-all]').click()");
  await driver.waitFor(`return !!document.querySelector('[data-note-id="${tripId}"]')`);
  await driver.execute(`document.querySelector('[data-note-id="${tripId}"]').click()`);
  await driver.waitFor("return document.querySelector('[data-testid=note-title]')?.value === 'Trip plan'");
  await noteAction("Move to folder…");
  await driver.waitFor(`return !!document.querySelector('[data-testid=move-note-target] option[value="${folderId}"]')`).catch(async (error) => {
    throw new Error(`${error.message}; ${await driver.execute("return document.querySelector('main.note')?.innerHTML.slice(0, 1500)")}`);
  });
  await driver.execute(
    `const s = document.querySelector('[data-testid=move-note-target]'); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));`,
    [folderId],
  );
  const noteError = await driver.execute("return [document.querySelector('[data-testid=note-error]')?.textContent, document.querySelector('[data-testid=move-note-target]')?.outerHTML]");
  await until("the move on the service", async () => (await serviceNote(tripId)).collection_id === folderId, 30000).catch(async (error) => {
    await driver.execute("document.querySelector('.bottom button').click()");
    await sleep(1000);
    throw new Error(`${error.message}; ${await driver.execute("return document.querySelector('main.settings')?.innerText")}; ${noteError}`);
  });
  await driver.execute(`document.querySelector('[data-folder-id="${folderId}"]').click()`);
  await driver.waitFor("return document.querySelector('[data-testid=note-list]').textContent.includes('Trip plan')");

  await driver.execute(`document.querySelector('[data-note-id="${tripId}"]').click()`);
  await noteAction("Star");
  await until("the star on the service", async () => (await serviceNote(tripId)).pinned === true, 30000);
  await driver.execute("document.querySelector('[data-testid=view-starred]').click()");
  await driver.waitFor("return document.querySelector('[data-testid=note-list]')?.textContent.includes('Trip plan')");

  await driver.execute(`document.querySelector('[data-note-id="${tripId}"]').click()`);
  await noteAction("Move to Trash");
  await until("the trash on the service", async () => typeof (await serviceNote(tripId)).deleted_at === "string", 30000);
  await driver.execute("document.querySelector('[data-testid=view-all]').click()");
  await driver.waitFor(`return !!document.querySelector('[data-note-id]') && !document.querySelector('[data-note-id="${tripId}"]')`);
  await driver.execute("document.querySelector('[data-testid=view-trash]').click()");
  await driver.waitFor("return document.querySelector('[data-testid=note-list]')?.textContent.includes('Trip plan')");
  await driver.execute(`document.querySelector('[data-note-id="${tripId}"]').click()`);
  await driver.waitFor("return document.querySelector('main.note')?.textContent.includes('In Trash')");
  await noteAction("Restore");
  await until("the restore on the service", async () => (await serviceNote(tripId)).deleted_at === null, 30000);

  // The workspace's home note offers neither a move nor the Trash.
  await driver.execute("document.querySelector('[data-testid=home]').click()");
  await driver.waitFor("return document.querySelector('[data-testid=note-view] h1')?.textContent === 'Home'");
  await driver.execute("document.querySelector('[data-testid=note-actions]').click()");
  const items = await driver.execute("return [...document.querySelectorAll('[role=menuitem]')].map((b) => b.textContent.trim())");
  assert.ok(items.includes("Export .md"));
  assert.ok(!items.includes("Move to Trash") && !items.includes("Move to folder…"), items.join(", "));
  await driver.execute("document.querySelector('[data-testid=note-actions]').click()");
});

test("a folder goes to the Trash with its notes, comes back with them, and can be deleted for good", async () => {
  const deletedFolders = async () => (await callApi("GET", ws("/collections?deleted=only"))).body.items;
  const folderMenu = async (name, item) => {
    await driver.execute(`document.querySelector('[aria-label="Folder actions for ${name}"]').click()`);
    await clickButton(driver, item);
  };
  // Trashed from inside it: the list leaves the folder, which is gone from the tree.
  await driver.execute(`document.querySelector('[data-folder-id="${folderId}"]').click()`);
  await driver.waitFor("return document.querySelector('[data-testid=note-list]')?.textContent.includes('Trip plan')");
  await folderMenu("Journeys", "Move to Trash");
  await driver.waitFor(`return !document.querySelector('[data-folder-id="${folderId}"]') && !location.pathname.includes('${folderId}')`);
  await until("the folder and its note in the Trash on the service", async () =>
    (await deletedFolders()).some((f) => f.id === folderId) && typeof (await serviceNote(tripId)).deleted_at === "string", 30000);

  await driver.execute("document.querySelector('[data-testid=view-trash]').click()");
  await driver.waitFor(`return !!document.querySelector('[data-trashed-folder-id="${folderId}"]') && !!document.querySelector('[data-note-id="${tripId}"]')`);
  await screenshot("notes-trash-folder.png");
  await driver.execute(`[...document.querySelectorAll('[data-trashed-folder-id="${folderId}"] button')].find((b) => b.textContent === 'Restore').click()`);
  // At once in the app, then on the service: the folder holds the note again.
  await driver.waitFor(`return !document.querySelector('[data-trashed-folder-id="${folderId}"]') && !!document.querySelector('[data-folder-id="${folderId}"]')`);
  await until("the restore on the service", async () => {
    const note = await serviceNote(tripId);
    return note.deleted_at === null && note.collection_id === folderId && (await serviceFolders()).some((f) => f.id === folderId);
  }, 30000);

  // An empty folder made for the purpose is deleted for good, after a second click.
  await driver.execute("document.querySelector('[aria-label=\"New folder\"]').click()");
  await fill(driver, "[data-testid=new-folder-name]", "Scratch");
  await driver.execute("document.querySelector('[data-testid=new-folder-name]').form.requestSubmit()");
  const scratch = await until("the scratch folder on the service", async () => (await serviceFolders()).find((f) => f.name === "Scratch"), 30000);
  await folderMenu("Scratch", "Move to Trash");
  await driver.waitFor(`return !!document.querySelector('[data-trashed-folder-id="${scratch.id}"]')`);
  await driver.execute(`[...document.querySelectorAll('[data-trashed-folder-id="${scratch.id}"] button')].find((b) => b.textContent === 'Delete permanently').click()`);
  await clickButton(driver, "Delete with its notes");
  await driver.waitFor(`return !document.querySelector('[data-trashed-folder-id="${scratch.id}"]')`);
  await until("the folder deleted on the service", async () =>
    !(await deletedFolders()).some((f) => f.id === scratch.id) && !(await serviceFolders()).some((f) => f.id === scratch.id), 30000);
  await driver.execute("document.querySelector('[data-testid=view-all]').click()");
});

test("Export .md saves the note's Markdown through the save dialog", async () => {
  await driver.navigate(`pindral-app://localhost/app/notes/${tripId}`);
  await driver.waitFor("return document.querySelector('[data-testid=editor]')?.textContent.includes('passport')", { timeoutMs: 30000 });
  await noteAction("Export .md");
  await focusWindow("Save");
  keys("Home");
  type(`${dest}/`);
  keys("End", "Return");
  const saved = path.join(dest, "Trip plan.md");
  await until("the exported file", () => {
    try {
      return readFileSync(saved, "utf8");
    } catch {
      return false;
    }
  });
  assert.equal(readFileSync(saved, "utf8"), "Day one: museum\n\n## Packing\n\n- [ ] passport\n");
});

test("an edit made in the app while the note changes on the service is merged", async () => {
  const id = crypto.randomUUID();
  const lines = Array.from({ length: 12 }, (_, i) => `Paragraph ${i + 1}`);
  const created = await callApi("POST", ws("/mutations"), { request_id: crypto.randomUUID(), kind: "create-note", id, data: { title: "Shared agenda", body: lines.join("\n\n") + "\n" } });
  assert.equal(created.status, 200);
  await driver.navigate(`pindral-app://localhost/app/notes/${id}`);
  await driver.waitFor("return document.querySelector('[data-testid=editor]')?.textContent.includes('Paragraph 12')", { timeoutMs: 30000 });
  // Someone else changes paragraph 10 on the service; the app still holds revision 1.
  const theirs = lines.map((l, i) => (i === 9 ? "Paragraph 10 (theirs)" : l));
  assert.equal((await callApi("POST", ws("/mutations"), { request_id: crypto.randomUUID(), kind: "update-note", id, data: { body: theirs.join("\n\n") + "\n" }, revision: 1 })).status, 200);
  await caretAfter("Paragraph 2");
  type(" (mine)");
  const merged = lines.map((l, i) => (i === 1 ? "Paragraph 2 (mine)" : i === 9 ? "Paragraph 10 (theirs)" : l)).join("\n\n") + "\n";
  let seen;
  await until("the merged body on the service", async () => (seen = (await serviceNote(id)).body) === merged, 30000).catch(async (error) => {
    const shown = await driver.execute("return [document.querySelector('[data-testid=editor]')?.textContent.slice(0, 300), document.querySelector('[data-testid=note-error]')?.textContent]");
    throw new Error(`${error.message}; the service has ${JSON.stringify(seen)}; the page shows ${JSON.stringify(shown)}`);
  });
  // The app shows the merge once it is synced.
  await driver.waitFor("return document.querySelector('[data-testid=editor]').textContent.includes('Paragraph 10 (theirs)')", { timeoutMs: 30000 });
});

test("a long note opens at once and an edit made while the rest is still arriving saves all of it", async () => {
  const id = crypto.randomUUID();
  // About 60 KB: opened with its first piece, the rest appended while the page is idle.
  const paragraphs = Array.from({ length: 600 }, (_, i) => `Paragraph ${i + 1} of the long note, with some **bold** text and a [link](https://example.com/${i}).`);
  const body = paragraphs.join("\n\n") + "\n";
  assert.equal((await callApi("POST", ws("/mutations"), { request_id: crypto.randomUUID(), kind: "create-note", id, data: { title: "Long note", body } })).status, 200);
  await driver.navigate(`pindral-app://localhost/app/notes/${id}`);
  await driver.waitFor("return document.querySelector('[data-testid=editor]')?.textContent.includes('Paragraph 1 of')", { timeoutMs: 30000 });
  await caretAfter("Paragraph 1 of");
  type(" Edited.");
  const expected = body.replace("(https://example.com/0).", "(https://example.com/0). Edited.");
  let last;
  await until("the whole edited note on the service", async () => (last = (await serviceNote(id)).body) === expected, 30000).catch((error) => {
    throw new Error(`${error.message}; the service has ${last?.length} characters, starting ${JSON.stringify(last?.slice(0, 200))}`);
  });
  await driver.waitFor("return !document.querySelector('[data-loading]') && document.querySelector('[data-testid=editor]').textContent.includes('Paragraph 600 of')", { timeoutMs: 60000 });
});

test("a long note lays out only what is near the screen; Ctrl+End and Ctrl+Home reach its ends, edits there save all of it, select-all copies all of it", async () => {
  const id = crypto.randomUUID();
  // About 80 KB in 800 paragraphs: far more blocks than the editor lays out at once.
  const paragraphs = Array.from({ length: 800 }, (_, i) => `Paragraph ${i + 1} of the windowed note, with some *italic* text and \`code\` in it.`);
  const body = paragraphs.join("\n\n") + "\n";
  assert.equal((await callApi("POST", ws("/mutations"), { request_id: crypto.randomUUID(), kind: "create-note", id, data: { title: "Windowed note", body } })).status, 200);
  await driver.navigate(`pindral-app://localhost/app/notes/${id}`);
  await driver.waitFor("return document.querySelector('[data-testid=editor]')?.textContent.includes('Paragraph 1 of') && !document.querySelector('[data-loading]')", { timeoutMs: 60000 });
  const hidden = "return [...document.querySelector('[data-testid=editor]').children].filter((c) => getComputedStyle(c).display === 'none').length";
  // Most blocks are out of the layout, though all of them are in the page.
  await driver.waitFor(`${hidden} > 600`, { timeoutMs: 30000 });
  assert.equal(await driver.execute("return document.querySelectorAll('[data-testid=editor] > p').length"), 800);
  await caretAfter("Paragraph 1 of");
  keys("ctrl+End");
  type(" The end.");
  const expected = body.replace(/\.\n$/, ". The end.\n");
  let last;
  await until("the whole note with the edit at its end on the service", async () => (last = (await serviceNote(id)).body) === expected, 30000).catch((error) => {
    throw new Error(`${error.message}; the service has ${last?.length} characters, ending ${JSON.stringify(last?.slice(-200))}`);
  });
  // The end is on screen and laid out, the start is not.
  const place = await driver.execute(
    `const ps = [...document.querySelectorAll('[data-testid=editor] > p')];
     const end = ps[ps.length - 1].getBoundingClientRect();
     return { endShown: end.height > 0 && end.top >= 0 && end.bottom <= innerHeight, startHidden: getComputedStyle(ps[0]).display === 'none' };`,
  );
  assert.deepEqual(place, { endShown: true, startHidden: true });
  // Select all with the keyboard, then copy: the copied text is the whole note, laid out or not.
  keys("ctrl+a");
  const copied = await driver.execute(
    `const data = new DataTransfer();
     document.querySelector('[data-testid=editor]').dispatchEvent(new ClipboardEvent('copy', { clipboardData: data, bubbles: true, cancelable: true }));
     return data.getData('text/plain');`,
  );
  const lines = copied.split(/\n+/);
  assert.equal(lines.length, 800);
  assert.equal(lines[0], "Paragraph 1 of the windowed note, with some italic text and code in it.");
  assert.equal(lines[799], "Paragraph 800 of the windowed note, with some italic text and code in it. The end.");
  // Back to the start, which is out of the layout now: the caret lands there and typing goes in.
  keys("ctrl+Home");
  type("Start: ");
  const both = "Start: " + expected;
  await until("the edit at the start on the service", async () => (last = (await serviceNote(id)).body) === both, 30000).catch((error) => {
    throw new Error(`${error.message}; the service has ${last?.length} characters, starting ${JSON.stringify(last?.slice(0, 200))}`);
  });
});

test("edits made while the service is away survive quitting and arrive when it is back", async () => {
  await driver.execute("document.querySelector('[data-testid=view-all]').click()");
  await driver.waitFor(`return !!document.querySelector('[data-note-id="${tripId}"]')`);
  await driver.execute(`document.querySelector('[data-note-id="${tripId}"]').click()`);
  await driver.waitFor("return document.querySelector('[data-testid=editor]')?.textContent.includes('passport')", { timeoutMs: 30000 });
  // The service goes away while the note is open; the page keeps running.
  await stopService();
  await caretAfter("Day one: museum");
  type(" and the old town");
  await driver.waitFor("return document.querySelector('[data-testid=editor]').textContent.includes('and the old town')");
  // A new note made offline, too.
  await driver.execute("document.querySelector('[data-testid=new-note]').click()");
  await driver.waitFor("return !!document.querySelector('[data-testid=note-title]') && document.querySelector('[data-testid=note-title]').value === ''");
  const offlineId = await openNoteId();
  await driver.execute("document.querySelector('[data-testid=note-title]').focus()");
  activateMain();
  type("Written offline");
  await driver.waitFor("return document.querySelector('[data-testid=note-title]').value === 'Written offline'");
  await sleep(1200); // the editor hands text to the queue after a short pause
  await driver.waitFor("return document.querySelector('[data-testid=note-list]').textContent.includes('Not synced')");

  // Quitting with changes not yet on the service asks first.
  activateMain();
  keys("ctrl+q");
  await focusWindow("Unsaved changes");
  keys("Tab", "Return");
  await until("the app to end", async () => {
    try {
      await driver.execute("return 1");
      return false;
    } catch {
      return true;
    }
  });
  await driver.quit();

  driver = await Driver.start({ binary });
  await driver.waitFor("return !!document.querySelector('[data-testid=account-button]') || !!document.querySelector('[data-testid=start-error]') || !!document.querySelector('input[name=email]')", { timeoutMs: 60000 });
  service = await startService(false);
  // Should the start have met the service still away, the page offers to try again.
  if (await driver.execute("return !!document.querySelector('[data-testid=start-error]')")) await clickButton(driver, "Try again");
  await signIn();
  let seen;
  await until("the offline edits on the service", async () => {
    const trip = await serviceNote(tripId);
    const made = await serviceNote(offlineId);
    seen = [trip?.body, made?.title];
    return trip?.body?.startsWith("Day one: museum and the old town") && made?.title === "Written offline";
  }, 120000).catch(async (error) => {
    await driver.navigate("pindral-app://localhost/app/settings/sync");
    await sleep(3000);
    throw new Error(`${error.message}; the service has ${JSON.stringify(seen)}; ${await driver.execute("return document.body.innerText.slice(-1500)")}`);
  });
});

test("in a narrow window the list and the note take turns; screenshots of the editor and the sync panel are kept", async () => {
  // The GTK menu bar keeps the window at least about 780 px wide; the page switches to one pane
  // below 860 px.
  await resize(600, 800);
  await driver.navigate(`pindral-app://localhost/app/notes/${tripId}`);
  await driver
    .waitFor("return document.querySelector('[data-testid=editor]')?.textContent.includes('passport')", { timeoutMs: 30000 })
    .catch(async (error) => {
      const probe = await driver.executeAsync(`const done = arguments[0]; const out = {};
        const t = (name, p) => Promise.race([p.then((v) => (out[name] = "ok " + String(v).slice(0, 40)), (e) => (out[name] = "err " + e)), new Promise((r) => setTimeout(() => r(out[name] = "hang"), 3000))]);
        const idb = (n) => new Promise((res, rej) => { const r = indexedDB.open(n); r.onsuccess = () => { r.result.close(); res("open"); }; r.onerror = () => rej(r.error); r.onblocked = () => rej("blocked"); });
        Promise.all([t("sync", idb("pindral-background-sync")), t("library", idb("pindral-desktop-library")), t("key", window.go.main.App.GetLocalEncryptionKey(false).then((k) => typeof k)), t("fetch", fetch("http://127.0.0.1:8788/account/session/config").then((r) => r.status))]).then(() => done(out));`);
      throw new Error(`${error.message}; probe ${JSON.stringify(probe)}; the page shows: ${await driver.execute("return location.pathname + ' | ' + document.body.innerText.slice(0, 300)")}`);
    });
  // Below the breakpoint the open note takes the list's place.
  assert.equal(await driver.execute("return getComputedStyle(document.querySelector('section.list')).display"), "none");
  await screenshot("notes-editor-narrow.png");
  await clickButton(driver, "‹ Notes");
  await driver.waitFor("return getComputedStyle(document.querySelector('section.list')).display !== 'none'");
  await screenshot("notes-list-narrow.png");
  await resize(1400, 900);
  await driver.navigate("pindral-app://localhost/app/settings/sync");
  await driver.waitFor("return document.body.textContent.includes('All changes are synced.')", { timeoutMs: 30000 });
  await screenshot("sync-panel.png");
});

test("the New Note menu's Ctrl+N opens a new note in the editor", async () => {
  await driver.execute("document.querySelector('[data-testid=view-all]').click()");
  const before = await openNoteId();
  activateMain();
  keys("ctrl+n");
  await driver.waitFor(
    "const id = /\\/notes\\/([0-9a-f-]{36})$/.exec(location.pathname)?.[1]; return id && id !== arguments[0] && !!document.querySelector('[data-testid=editor]') && document.querySelector('[data-testid=note-title]').value === ''",
    { args: [before] },
  );
  const id = await openNoteId();
  await driver.waitFor(`return !!document.querySelector('[data-note-id="${id}"]')`);
  await until("the new note on the service", async () => (await serviceNote(id))?.id === id, 30000);
});

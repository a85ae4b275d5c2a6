// End-to-end test of the page tree in the real app against the local service: a child page made
// from the sidebar's tree, moved under another page through "Move to…", with the breadcrumbs over
// the open note following it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { Driver } from "./webdriver.mjs";
import { accessToken, api, apiCall, clickButton, fill, profilePath, startLocalService, until } from "./support.mjs";

const binary = process.env.PINDRAL_BIN;
const artifacts = process.env.PINDRAL_ARTIFACTS;

let driver;
let service;
let token;
let workspace;

const callApi = (method, url, body) => apiCall(token, method, url, body);
const ws = (rest) => `/workspaces/${encodeURIComponent(workspace)}${rest}`;

before(async () => {
  const started = startLocalService({ profilePath });
  service = started.child;
  const demo = await started.started;
  token = await accessToken(demo);
  workspace = (await callApi("GET", "/workspace")).body.id;
  driver = await Driver.start({ binary });
  await driver.waitFor("return !!document.querySelector('input[name=email]')", { timeoutMs: 60000 });
  await fill(driver, "input[name=email]", demo.email);
  await fill(driver, "input[name=password]", demo.password);
  await clickButton(driver, "Sign in");
  await driver.waitFor("return !!document.querySelector('[data-testid=account-button]')", { timeoutMs: 30000 });
});

after(async () => {
  await driver?.quit();
  service?.kill("SIGTERM");
});

const row = (id) => `[data-testid=page-row][data-page-id="${id}"]`;
const crumbs = () => driver.execute("return [...document.querySelectorAll('[data-testid=breadcrumbs] button')].map((b) => b.textContent.trim())");

test("a child page is made in the tree, moved under another page, and its breadcrumbs follow", async () => {
  const projects = (await callApi("POST", ws("/pages"), { title: "Projects", parent_id: null })).body;
  const archive = (await callApi("POST", ws("/pages"), { title: "Archive", parent_id: null })).body;
  // The reloaded page (not the old one, which may have read the tree already) shows both.
  await driver.execute("window.__oldPage = true; location.reload()");
  await driver.waitFor(
    `return !window.__oldPage && !!document.querySelector('${row(projects.id)}') && !!document.querySelector('${row(archive.id)}')`,
    { timeoutMs: 30000 },
  );

  // A new page inside "Projects", titled in the open note.
  await driver.execute(`document.querySelector('[data-testid=page-actions][data-page-id="${projects.id}"]').click()`);
  await clickButton(driver, "New page inside");
  await driver.waitFor("return /\\/notes\\/[0-9a-f-]{36}$/.test(location.pathname) && !!document.querySelector('[data-testid=note-title]')");
  const childId = await driver.execute("return /\\/notes\\/([0-9a-f-]{36})$/.exec(location.pathname)[1]");
  await fill(driver, "[data-testid=note-title]", "Roadmap");
  const saved = await until("the child page on the service", async () => {
    const note = (await callApi("GET", ws(`/pages/${childId}`))).body;
    return note.title === "Roadmap" && note.parent_id === projects.id && note;
  }, 30000);
  assert.equal(saved.parent_id, projects.id);
  // The tree shows it under its parent, and the breadcrumbs over the note name the parent.
  await driver.waitFor(`return document.querySelector('${row(childId)}')?.textContent.includes('Roadmap')`, { timeoutMs: 15000 });
  await until("the breadcrumbs", async () => JSON.stringify(await crumbs()) === JSON.stringify(["Projects"]), 15000);

  // "Move to…" puts it under "Archive"; the service, the tree and the breadcrumbs follow.
  await driver.execute(`document.querySelector('[data-testid=page-actions][data-page-id="${childId}"]').click()`);
  await clickButton(driver, "Move to…");
  await driver.waitFor(`return !!document.querySelector('[data-testid=move-page-target] option[value="${archive.id}"]')`);
  await driver.execute(
    `const s = document.querySelector('[data-testid=move-page-target]'); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));`,
    [archive.id],
  );
  await until("the move on the service", async () => (await callApi("GET", ws(`/pages/${childId}`))).body.parent_id === archive.id, 30000);
  await until("the breadcrumbs after the move", async () => JSON.stringify(await crumbs()) === JSON.stringify(["Archive"]), 15000);
  const rows = () =>
    driver.execute(
      `const rows = [...document.querySelectorAll('[data-testid=page-row]')].map((b) => b.dataset.pageId);
       return [rows.indexOf(arguments[0]), rows.indexOf(arguments[1]), rows.indexOf(arguments[2])];`,
      [archive.id, childId, projects.id],
    );
  // Archive (expanded by the move) is followed by Roadmap; Projects no longer holds it. The tree
  // reads Archive's level again once the move is confirmed, so the row may take a moment.
  let placed = await rows();
  await until("Roadmap under Archive in the tree", async () => ((placed = await rows()), placed[1] === placed[0] + 1), 15000).catch(() => {});
  assert.equal(placed[1], placed[0] + 1, `rows: ${placed}`);
  const levels = (await callApi("GET", ws(`/pages?parent=${projects.id}&view=`))).body.items;
  assert.deepEqual(levels, []);

  await driver.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  writeFileSync(path.join(artifacts, "pages-tree.png"), await driver.screenshot());

  // A breadcrumb opens its page.
  await driver.execute("document.querySelector('[data-testid=breadcrumbs] button').click()");
  await driver.waitFor(`return location.pathname.endsWith('/notes/${archive.id}')`);
});

test("a tree of hundreds of top-level pages draws a screenful first and the rest as its end scrolls into sight", async () => {
  const made = [];
  for (let i = 0; i < 450; i += 1) made.push((await callApi("POST", ws("/pages"), { title: `Bulk ${i}`, parent_id: null })).body.id);
  await driver.execute("window.__oldPage = true; location.reload()");
  await driver.waitFor("return !window.__oldPage && document.querySelectorAll('[data-testid=page-row]').length > 0", { timeoutMs: 30000 });
  const rows = () => driver.execute("return document.querySelectorAll('[data-testid=page-row]').length");
  assert.ok((await rows()) <= 200, "the first drawing holds a few hundred rows, not every page");
  assert.ok(await driver.execute("return !!document.querySelector('[data-testid=page-tree-more]')"));
  // Each time the tree's end is scrolled into sight it draws more, until every page is there.
  await driver.waitFor(
    `const more = document.querySelector('[data-testid=page-tree-more]');
     if (more) more.scrollIntoView();
     const drawn = new Set([...document.querySelectorAll('[data-testid=page-row]')].map((b) => b.dataset.pageId));
     return !more && arguments[0].every((id) => drawn.has(id));`,
    { args: [made], timeoutMs: 30000 },
  );
});

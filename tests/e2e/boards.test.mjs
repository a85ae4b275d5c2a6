// End-to-end test of a shared drawing board: the real app signed in as one member of a team draws
// on a team drawing while a second member draws on it from node through the service's relay (as
// another app would); each sees the other's elements, and the board the service keeps holds both.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { Driver } from "./webdriver.mjs";
import { drag } from "./drawing-input.mjs";
import { accessToken, apiCall, focusWindow, keepScreenshot, profilePath, root, signIn, startLocalService, stopLocalService, signUp, until } from "./support.mjs";

const WebSocket = createRequire(path.join(root, "service", "package.json"))("ws");

const binary = process.env.PINDRAL_BIN;
let driver;
let service;
const serviceDir = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-boards-"));
const dest = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-boards-save-"));
let al; // the app's account
let bea; // the second member, drawing from node
let team;
let boardId;
let peer;

const callApi = (who, method, url, body) => apiCall(who.token, method, url, body);

// A second member on the board: the join answer, the relay room, and every element it hears of.
async function joinBoard(who, board) {
  const joined = (await callApi(who, "POST", `/boards/${board}/join`, {})).body;
  assert.equal(joined.can_draw, true);
  const got = [];
  const elements = new Map();
  let ready;
  const isReady = new Promise((resolve) => (ready = resolve));
  const ws = new WebSocket(joined.socket);
  ws.on("message", (data) => {
    const m = JSON.parse(data.toString());
    got.push(m);
    if (m.type === "ready") ready();
    if (m.type === "draw") for (const e of m.elements) if (!elements.has(e.id) || elements.get(e.id).version < e.version) elements.set(e.id, e);
  });
  await new Promise((resolve, reject) => ws.on("open", resolve).on("error", reject));
  ws.send(JSON.stringify({ type: "hello", room: board, session: joined.session, secret: joined.secret }));
  await isReady;
  const send = (m) => ws.send(JSON.stringify({ ...m, room: board }));
  return { got, elements, send, close: () => ws.close() };
}

// A rectangle as the drawing editor makes it.
const rectangle = (id, x, y) => ({
  id, type: "rectangle", x, y, width: 160, height: 90, angle: 0, strokeColor: "#e03131", backgroundColor: "#ffc9c9",
  fillStyle: "solid", strokeWidth: 2, strokeStyle: "solid", roughness: 1, opacity: 100, groupIds: [], frameId: null,
  index: "a0", roundness: null, seed: 7, version: 3, versionNonce: 11, isDeleted: false, boundElements: null,
  updated: Date.now(), link: null, locked: false,
});

before(async () => {
  const { child, started } = startLocalService({ profilePath, dir: serviceDir });
  al = await started;
  service = child;
  al.token = await accessToken(al);
  bea = await signUp(serviceDir, `bea-${Date.now()}@example.com`, "correct horse battery staple");
  team = (await callApi(al, "POST", "/teams", { name: "Studio" })).body.id;
  assert.equal((await callApi(al, "POST", `/teams/${team}/members`, { email: bea.email, role: "editor" })).status, 201);
  boardId = crypto.randomUUID();
  const made = await callApi(al, "POST", `/workspaces/${team}/mutations`, {
    request_id: crypto.randomUUID(), kind: "save-drawing", id: boardId, data: { scene: { type: "excalidraw", version: 2, elements: [], appState: {}, files: {} }, preview: null, title: "" },
  });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  driver = await Driver.start({ binary });
  await signIn(driver, al);
  await driver.send("POST", driver.s("/window/rect"), { width: 1400, height: 900 });
});

after(async () => {
  peer?.close();
  await driver?.quit();
  service?.kill("SIGTERM");
  rmSync(serviceDir, { recursive: true, force: true });
  rmSync(dest, { recursive: true, force: true });
});

// Clicks a button of the page, answers the save dialog with a path in `dest` and reads the file.
async function download(selector, name) {
  await driver.execute("document.querySelector(arguments[0]).click()", [selector]);
  await focusWindow("Save");
  execFileSync("xdotool", ["key", "ctrl+a"]);
  execFileSync("xdotool", ["type", "--delay", "10", "--", path.join(dest, name)]);
  execFileSync("xdotool", ["key", "Return"]);
  const text = await until(`the downloaded ${name}`, () => {
    try {
      return readFileSync(path.join(dest, name), "utf8") || false;
    } catch {
      return false;
    }
  }, 30000);
  return JSON.parse(text);
}

const liveRectangles = (scene) => scene.elements.filter((e) => e.type === "rectangle" && !e.isDeleted);

test("two members draw on one team board: each sees the other's elements and cursor, and the saved board holds both", async () => {
  await driver.execute("location.href = arguments[0]", [`/app/workspaces/${team}/notes/${boardId}`]);
  await driver.waitFor("return !!document.querySelector('[data-testid=drawing-canvas] canvas.interactive') && !!document.querySelector('[data-testid=board-bar]')", { timeoutMs: 30000 });
  assert.deepEqual(
    await driver.execute("const b = document.querySelector('[data-testid=board-bar] button'); return [b.title, b.getAttribute('aria-label')]"),
    ["Download .excalidraw", "Download drawing"],
  );

  peer = await joinBoard(bea, boardId);
  await driver.waitFor("return document.querySelector('[data-testid=collab-people]')?.textContent.includes(arguments[0])", { args: [bea.email], timeoutMs: 20000 });
  await until("the app's \"here\" at the peer", () => peer.got.some((m) => m.type === "here"), 15000);

  // Bea draws a rectangle and points at it.
  peer.send({ type: "draw", elements: [rectangle("bea-rect", 230, 250)] });
  peer.send({ type: "cursor", x: 300, y: 300 });

  // Al draws a rectangle in the app with the mouse: it reaches Bea through the relay.
  await driver.execute("document.querySelector('[data-testid=toolbar-rectangle]').click()");
  await drag(driver, [60, 40], [260, 160]);
  await until("the app's rectangle at the peer", () => [...peer.elements.values()].some((e) => e.type === "rectangle" && e.id !== "bea-rect" && !e.isDeleted), 15000);
  await driver.waitFor("return [...document.querySelectorAll('[data-testid=board-cursor]')].some((c) => c.textContent === arguments[0])", { args: [bea.email] });
  await until("the app's cursor at the peer", () => peer.got.some((m) => m.type === "cursor" && Number.isFinite(m.cursor?.x) && Number.isFinite(m.cursor?.y)), 10000);
  await keepScreenshot(driver, "board-two-members.png");

  // The app saves its board with Bea's rectangle merged into it: it showed Bea's element.
  let scene;
  await until("the board on the service holds both rectangles", async () => {
    scene = (await callApi(al, "GET", `/workspaces/${team}/notes/${boardId}/drawing`)).body?.scene;
    const rects = (scene?.elements ?? []).filter((e) => e.type === "rectangle" && !e.isDeleted);
    return rects.length === 2 && rects.some((e) => e.id === "bea-rect" && e.x === 230);
  }, 30000).catch((error) => {
    throw new Error(`${error.message}; the service has ${JSON.stringify(scene).slice(0, 600)}`);
  });

  // An older version of Bea's rectangle changes nothing; a newer one moves it.
  peer.send({ type: "draw", elements: [{ ...rectangle("bea-rect", 500, 500), version: 2 }] });
  peer.send({ type: "draw", elements: [{ ...rectangle("bea-rect", 260, 250), version: 4, versionNonce: 12 }] });
  await driver.execute("document.querySelector('[data-testid=toolbar-rectangle]').click()");
  await drag(driver, [-60, 180], [20, 240]);
  await until("the saved board has Bea's newer rectangle and three in all", async () => {
    scene = (await callApi(al, "GET", `/workspaces/${team}/notes/${boardId}/drawing`)).body?.scene;
    const rects = (scene?.elements ?? []).filter((e) => e.type === "rectangle" && !e.isDeleted);
    return rects.length === 3 && rects.some((e) => e.id === "bea-rect" && e.x === 260);
  }, 30000).catch((error) => {
    throw new Error(`${error.message}; the service has ${JSON.stringify(scene).slice(0, 600)}`);
  });
  await keepScreenshot(driver, "board-merged.png");
});

test("the board downloads from its toolbar, and from its error line while it cannot reach the service", async () => {
  const saved = await download("[data-testid=board-bar] button[aria-label='Download drawing']", "board.excalidraw");
  assert.equal(saved.type, "excalidraw");
  assert.equal(liveRectangles(saved).length, 3);
  assert.equal(await driver.execute("return !!document.querySelector('[data-testid=board-error]')"), false);

  // Cut off from the service, a new rectangle stays unsynchronised and the error line offers it.
  peer.close();
  await stopLocalService(service);
  service = null;
  await driver.execute("document.querySelector('[data-testid=toolbar-rectangle]').click()");
  await drag(driver, [140, -120], [220, -60]);
  await driver.waitFor("return document.querySelector('[data-testid=board-error]')?.textContent.includes('Download unsaved drawing')", { timeoutMs: 30000 });
  await keepScreenshot(driver, "board-cut-off.png");
  const unsaved = await download("[data-testid=board-error] button", "unsaved.excalidraw");
  assert.equal(liveRectangles(unsaved).length, 4);
});

// The runtime endpoint answers only the local origin's own scripts. A frame of the content origin
// (which the app's pages may embed) tries every way a foreign page has to send a POST to the
// endpoint; each is refused before any binding runs, while the page's own calls still work.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { mkdtempSync, readFileSync, writeFileSync, chmodSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { Driver } from "./webdriver.mjs";
import { root, until } from "./support.mjs";

const profile = JSON.parse(readFileSync(path.join(root, "config", `${process.env.PINDRAL_PROFILE || "local"}.json`), "utf8"));
const content = new URL(profile.contentOrigin);
const endpoint = "pindral-app://localhost/pindral/runtime";
const call = JSON.stringify({ name: "main.App.OpenWindow", args: ["/app/x"] });

// Each attack marks its request with ?attack=KIND, so the app's request trace tells them apart
// from the page's own calls.
const attackPage = `<!doctype html><html><body>
<iframe name="sink"></iframe>
<form id="form" method="post" enctype="text/plain" target="sink" action="${endpoint}?attack=form">
  <input name='${call.slice(0, -1)},"x":"' value='"}'>
</form>
<script>
const body = ${JSON.stringify(call)};
const results = {};
const attempt = async (kind, run) => {
  try { const r = await run(); results[kind] = r && r.type ? r.type + ":" + r.status : String(r); }
  catch (e) { results[kind] = "error:" + e.name; }
};
(async () => {
  await attempt("nocors", () => fetch("${endpoint}?attack=nocors", { method: "POST", mode: "no-cors", body }));
  // No-cors requests drop headers outside the safe list, so the marker never arrives this way.
  await attempt("nocors-marker", () => fetch("${endpoint}?attack=nocors-marker",
    { method: "POST", mode: "no-cors", body, headers: { "X-Pindral-Runtime": "1" } }));
  await attempt("cors", () => fetch("${endpoint}?attack=cors", { method: "POST", mode: "cors", body,
    headers: { "Content-Type": "application/json", "X-Pindral-Runtime": "1" } }));
  // The module that holds the marker is not served to this origin.
  await attempt("module", () => import("pindral-app://localhost/pindral/runtime.js").then(() => "loaded"));
  await attempt("beacon", () => navigator.sendBeacon("${endpoint}?attack=beacon", body));
  await attempt("form", () => { document.getElementById("form").submit(); return "submitted"; });
  await new Promise((r) => setTimeout(r, 1500));
  await fetch("/report", { method: "POST", body: JSON.stringify(results) });
})();
</script></body></html>`;

let driver;
let server;
let scratch;
let traceLog;
let report;
const reported = new Promise((resolve) => { report = resolve; });

before(async () => {
  server = http.createServer((req, res) => {
    if (req.url === "/attack.html") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(attackPage);
      return;
    }
    if (req.url === "/report" && req.method === "POST") {
      let text = "";
      req.on("data", (c) => { text += c; });
      req.on("end", () => { report(JSON.parse(text)); res.end("ok"); });
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => server.listen(Number(content.port), content.hostname, resolve));

  // The app runs through a wrapper that switches on its request trace and keeps it in a file.
  scratch = mkdtempSync(path.join(os.tmpdir(), "pindral-e2e-guard-"));
  traceLog = path.join(scratch, "trace.log");
  const wrapper = path.join(scratch, "pindral");
  writeFileSync(wrapper, `#!/bin/sh\nPINDRAL_TRACE_REQUESTS=1 exec "${process.env.PINDRAL_BIN}" "$@" 2>>"${traceLog}"\n`);
  chmodSync(wrapper, 0o755);
  driver = await Driver.start({ binary: wrapper });
  await driver.waitFor("return document.readyState === 'complete' && !!(window.go && window.go.main && window.go.main.App)");
});

after(async () => {
  await driver?.quit();
  server?.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const traced = () => readFileSync(traceLog, "utf8").split("\n").filter((l) => l.includes("/pindral/runtime"));

test("a content-origin frame cannot call the host by any kind of request", async () => {
  await driver.execute(
    `const frame = document.createElement("iframe");
     frame.src = arguments[0];
     document.body.appendChild(frame);`,
    [`${profile.contentOrigin}/attack.html`],
  );
  const results = await Promise.race([reported, new Promise((_, reject) => setTimeout(() => reject(new Error("the frame never reported")), 20000))]);
  assert.deepEqual(Object.keys(results).sort(), ["beacon", "cors", "form", "module", "nocors", "nocors-marker"]);
  assert.match(results.module, /^error:/);
  // A CORS request fails in the frame: the endpoint allows no other origin.
  assert.equal(results.cors, "error:TypeError");

  const attacks = traced().filter((l) => l.includes("?attack="));
  console.log(`frame results: ${JSON.stringify(results)}; reached the host: ${JSON.stringify(attacks)}`);
  // Which of them reach the host at all is WebKit's business. Measured with WebKitGTK 2.50: the
  // no-cors fetches and the form arrive without a marker; the CORS fetch arrives with its guessed
  // marker and its Origin, and without any preflight first; the beacon never leaves the frame.
  // Every one that arrives is refused.
  assert.ok(attacks.length > 0, "no attack reached the host, so the test proves nothing");
  for (const line of attacks) assert.match(line, / -> 403$/, line);
  await driver.execute("document.querySelectorAll('iframe').forEach((f) => f.remove())");
});

test("the page's own calls still work, and only with the runtime module's marker", async () => {
  const before = traced().length;
  const own = await driver.executeAsync(
    `const done = arguments[0];
     window.go.main.App.TakeOpenedPath().then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: e.message }));`,
  );
  assert.deepEqual(own, { ok: true, v: "" });
  // The same origin without the marker (a plain fetch of the page itself) is refused too.
  const plain = await driver.executeAsync(
    `const done = arguments[0];
     fetch("/pindral/runtime?attack=own-unmarked", { method: "POST", headers: { "Content-Type": "application/json" },
       body: JSON.stringify({ name: "main.App.TakeOpenedPath", args: [] }) })
       .then(async (r) => done([r.status, await r.text()]));`,
  );
  assert.deepEqual(plain, [403, "Not allowed"]);
  // The trace shows the marked call answered: WebKit carries the custom header over the scheme.
  const runtime = "POST pindral-app://localhost/pindral/runtime";
  await until("the traced call", () =>
    traced().slice(before).some((l) => l.startsWith(runtime + " ") && / marker=yes -> 200$/.test(l)));
  assert.ok(traced().slice(before).some((l) => l.startsWith(runtime + "?attack=own-unmarked ") && / marker=no -> 403$/.test(l)),
    JSON.stringify(traced()));
});

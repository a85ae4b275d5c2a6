// Starts a real service on a free loopback port with a temporary database and a movable clock.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { loadConfig } from '../src/config.js';
import { createService } from '../src/app.js';

export class ManualClock {
  constructor(start = Date.UTC(2030, 0, 1)) { this.t = start; }
  now() { return this.t; }
  advance(ms) { this.t += ms; }
}

// testEndpoints: register the test-only development routes, as `node src/main.js --test` does.
export async function startService({ env = {}, providers = {}, testEndpoints = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pindral-service-test-'));
  const clock = new ManualClock();
  const lines = [];
  const config = loadConfig({ PINDRAL_SERVICE_DB: path.join(dir, 'service.db'), PINDRAL_SERVICE_PORT: '0', ...env }, { testEndpoints });
  const service = createService({ config, clock, providers, print: (line) => lines.push(line) });
  const port = await service.listen(0);
  const base = `http://127.0.0.1:${port}`;

  async function call(method, url, { body, token, headers = {}, raw } = {}) {
    const init = { method, headers: { ...headers }, redirect: 'manual' };
    if (token) init.headers.Authorization = `Bearer ${token}`;
    if (raw !== undefined) init.body = raw;
    else if (body !== undefined) {
      init.body = JSON.stringify(body);
      init.headers['Content-Type'] = 'application/json';
    }
    const res = await fetch(base + url, init);
    const text = await res.text();
    let json;
    try { json = text ? JSON.parse(text) : undefined; } catch { json = undefined; }
    return { status: res.status, body: json, text, headers: res.headers };
  }

  let counter = 0;
  // Signs a new user up through the real sign-up, mailbox and confirmation calls.
  async function signUp(email = `user${++counter}-${Math.random().toString(36).slice(2, 8)}@example.com`, password = 'correct horse battery') {
    const up = await call('POST', '/account/session/signup', { body: { email, password } });
    if (up.status !== 200) throw new Error(`signup failed: ${up.status} ${up.text}`);
    const code = /code is (\d{6})/.exec(service.svc.mailbox.list(email)[0].body)[1];
    const confirmed = await call('POST', '/account/session/signup/confirm', { body: { email, code } });
    if (confirmed.status !== 200) throw new Error(`confirm failed: ${confirmed.status} ${confirmed.text}`);
    const userId = confirmed.body.refresh_token.slice(0, 36);
    return {
      email, password, userId, workspace: `us-west-2:${userId}`,
      access: confirmed.body.access_token, refresh: confirmed.body.refresh_token, recovery: confirmed.body.recovery_codes,
    };
  }

  return {
    service, svc: service.svc, clock, lines, base, call, signUp, dir,
    async stop() {
      await service.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

export const enc = encodeURIComponent;

// A relay connection that records what it receives and can wait for a message of a type.
export function connect(url, headers = {}) {
  const ws = new WebSocket(url, { headers });
  const got = [];
  const waiters = [];
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    got.push(m);
    for (const w of [...waiters]) if (w.type === m.type) { waiters.splice(waiters.indexOf(w), 1); w.resolve(m); }
  });
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));
  const opened = new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); ws.on('unexpected-response', (_q, res) => reject(new Error(`status ${res.statusCode}`))); });
  return {
    ws, got, closed, opened,
    send: (m) => ws.send(typeof m === 'string' ? m : JSON.stringify(m)),
    next(type) {
      const seen = got.find((m) => m.type === type && !m.taken);
      if (seen) { seen.taken = true; return Promise.resolve(seen); }
      return new Promise((resolve) => waiters.push({ type, resolve: (m) => { m.taken = true; resolve(m); } }));
    },
  };
}

// How fast the change queue drains 1,000 queued edits against the real local service: the service
// runs as its own process (temporary database, free port), the queue sends through the real
// request helper, and its entries live in an in-memory IndexedDB (plain, then sealed with the
// local key). Prints entries per second; asserts nothing about time.
import { spawn, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { IDBFactory } from 'fake-indexeddb';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { ServiceClient } from '../src/net/request';
import { LocalEncryption } from '../src/secure/local-encryption';
import { ChangeQueue } from '../src/sync/queue';
import { noSealer, openChangeStore, type Sealer } from '../src/sync/store';
import type { NoteItem } from '../src/sync/types';
import { MemoryStorage } from '../src/testing/memory-storage';

const edits = 1000;
const notes = 100;
const rateLimit = process.env.BENCH_RATE_LIMIT ?? '0';
let service: ChildProcess;
let origin = '';
let dir = '';
const output: string[] = [];

beforeAll(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pindral-queue-bench-'));
  service = spawn(process.execPath, ['../service/src/main.js'], {
    env: { ...process.env, PINDRAL_SERVICE_PORT: '0', PINDRAL_SERVICE_DB: path.join(dir, 'db'), PINDRAL_RATE_LIMIT: rateLimit, PINDRAL_DEV_ENDPOINTS: '1' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  service.stdout!.on('data', (chunk: Buffer) => output.push(chunk.toString()));
  for (let i = 0; i < 600 && origin === ''; i += 1) {
    const match = /listening on (http:\/\/\S+)/.exec(output.join(''));
    if (match) origin = match[1];
    else await new Promise((resolve) => setTimeout(resolve, 50));
  }
  expect(origin).not.toBe('');
});

afterAll(() => {
  service?.kill('SIGTERM');
  fs.rmSync(dir, { recursive: true, force: true });
});

async function call(url: string, body: unknown, token = ''): Promise<Record<string, unknown>> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(origin + url, { method: 'POST', headers, body: JSON.stringify(body) });
  return (await res.json()) as Record<string, unknown>;
}

async function signUp(): Promise<{ id: string; token: string }> {
  const email = `bench-${Math.random().toString(36).slice(2)}@example.com`;
  await call('/account/session/signup', { email, password: 'correct horse battery' });
  let code = '';
  for (let i = 0; i < 100 && code === ''; i += 1) {
    const text = output.join('');
    const at = text.lastIndexOf(email);
    code = at >= 0 ? (/code is (\d{6})/.exec(text.slice(at))?.[1] ?? '') : '';
    if (code === '') await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const confirmed = await call('/account/session/signup/confirm', { email, code });
  return { id: String(confirmed.refresh_token).slice(0, 36), token: String(confirmed.access_token) };
}

async function drain(label: string, sealer: Sealer): Promise<void> {
  const user = await signUp();
  const workspace = `us-west-2:${user.id}`;
  let online = false;
  const client = new ServiceClient({
    apiOrigin: origin,
    identityRegion: 'us-west-2',
    desktop: false,
    session: { user: () => ({ id: user.id }), accessToken: async () => user.token },
    fetch: globalThis.fetch,
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    online: () => true,
    language: () => 'en',
    events: new EventTarget(),
    storage: null,
  });
  const queue = new ChangeQueue({
    apiOrigin: origin,
    identityRegion: 'us-west-2',
    user: () => ({ id: user.id }),
    request: (p, m, b, o) => client.request(p, m, b, o),
    store: openChangeStore({ indexedDB: new IDBFactory(), local: null, sealer, uuid: () => crypto.randomUUID() }),
    now: () => Date.now(),
    setTimer: (callback, ms) => {
      const timer = setTimeout(callback, ms);
      return () => clearTimeout(timer);
    },
    online: () => online,
    uuid: () => crypto.randomUUID(),
    events: new EventTarget(),
    saveText: async () => {},
  });
  await queue.activate();

  // Notes that exist on the service, then ten edits of each, round robin, so none fold together.
  const current: NoteItem[] = [];
  for (let i = 0; i < notes; i += 1) {
    current.push((await client.request(`/workspaces/${encodeURIComponent(workspace)}/mutations`, 'POST', {
      request_id: crypto.randomUUID(), created_at: new Date().toISOString(), kind: 'create-note', id: crypto.randomUUID(), data: { title: `Note ${i}`, body: '' },
    })) as NoteItem);
  }
  // The queue holds at most 512 entries, so the edits are queued offline in two rounds of 500,
  // and each round is timed from going online until the queue is empty.
  let enqueued = 0;
  let drainMs = 0;
  for (let round = 0; round < 2; round += 1) {
    online = false;
    const enqueueStart = performance.now();
    for (let i = round * (edits / 2); i < (round + 1) * (edits / 2); i += 1) {
      const n = i % notes;
      current[n] = (await queue.change(workspace, 'update-note', current[n].id, { body: `edit ${i}\n`.repeat(20) }, current[n])) as NoteItem;
    }
    enqueued += performance.now() - enqueueStart;
    expect(queue.current().items).toHaveLength(edits / 2);
    const start = performance.now();
    online = true;
    await new Promise<void>((resolve) => {
      const stop = queue.subscribe((state) => {
        if (state.items.length === 0) {
          queueMicrotask(() => stop());
          resolve();
        }
      });
      queue.handleOnline();
    });
    drainMs += performance.now() - start;
  }
  const seconds = drainMs / 1000;
  const check = (await client.request(`/workspaces/${encodeURIComponent(workspace)}/notes/${current[0].id}`, 'GET', undefined, { fresh: true })) as NoteItem;
  expect(check.revision).toBe(1 + edits / notes);
  console.log(
    `[queue drain, ${label}] ${edits} entries in ${seconds.toFixed(2)} s: ${(edits / seconds).toFixed(0)} entries/s ` +
      `(target 200, ratio ${(edits / seconds / 200).toFixed(2)}); queuing took ${(enqueued / edits).toFixed(2)} ms an entry; ` +
      `service rate limit ${rateLimit === '0' ? 'off' : rateLimit}`,
  );
}

it('drains 1,000 queued edits (plain store)', async () => {
  await drain('plain store', noSealer);
});

it('drains 1,000 queued edits (sealed store)', async () => {
  const secure = new LocalEncryption({
    host: { GetLocalEncryptionKey: async () => btoa(String.fromCharCode(...crypto.getRandomValues(new Uint8Array(32)))) },
    local: new MemoryStorage(),
    session: new MemoryStorage(),
    crypto: globalThis.crypto,
    events: new EventTarget(),
  });
  await secure.initialise();
  await drain('sealed store', secure);
});

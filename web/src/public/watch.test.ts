import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import type { RelayHost } from '../relay/client';
import { toBase64 } from '../collab/codec';
import { PublicWatch, type PageState } from './watch';

function setup(pages: Record<string, () => { status: number; body?: unknown }>) {
  const states: PageState[] = [];
  let host: RelayHost | null = null;
  let connects = 0;
  let disposed = false;
  const watch = new PublicWatch({
    id: 'p1',
    apiOrigin: 'http://svc',
    fetch: (async (url: string, init: RequestInit) => {
      const key = `${init.method} ${url.replace('http://svc', '')}`;
      const answer = pages[key]?.() ?? { status: 404 };
      return { status: answer.status, ok: answer.status < 400, json: async () => answer.body } as Response;
    }) as typeof fetch,
    relay: (h) => {
      host = h;
      return { connect: () => void (connects += 1), send: () => true, check() {}, dispose: () => void (disposed = true), isLive: false };
    },
    onState: (s) => states.push(s),
    onTitle: () => {},
  });
  return { watch, states, host: () => host!, connects: () => connects, disposed: () => disposed };
}

const live = { status: 200, body: { id: 'p1', status: 'live', title: 'T', body: 'hello', state: null } };
const presence = { status: 200, body: { status: 'live', session: 's', secret: 'k', room: 'n1', socket: 'ws://svc/relay' } };

describe('a public page', () => {
  it('waits, goes live with the relay, applies casts, and says when it is full', async () => {
    const page = setup({ 'GET /public/p1': () => live, 'POST /public/p1/presence': () => presence });
    expect(await page.watch.load()).toBe(true);
    await page.watch.watch();
    expect(page.states).toEqual(['waiting']);
    expect(page.host().hello()).toEqual({ type: 'hello', room: 'n1', session: 's', secret: 'k' });
    expect(page.host().quiet()).toBe(true);
    page.host().up();
    const other = new Y.Doc();
    Y.applyUpdate(other, Y.encodeStateAsUpdate(page.watch.doc));
    const before = Y.encodeStateVector(other);
    other.getMap('x').set('k', 'v');
    page.host().message({ type: 'cast', update: toBase64(Y.encodeStateAsUpdate(other, before)) });
    page.host().message({ type: 'note', update: 'ignored' });
    expect(page.watch.doc.getMap('x').get('k')).toBe('v');
    page.host().down();
    page.host().refused!('full');
    expect(page.states).toEqual(['waiting', 'live', 'waiting', 'full']);
  });

  it('shows "ended" when the link ended, and a missing page as missing', async () => {
    let status = 'live';
    const page = setup({
      'GET /public/p1': () => (status === 'live' ? live : { status: 200, body: { id: 'p1', status: 'ended' } }),
      'POST /public/p1/presence': () => presence,
    });
    await page.watch.load();
    await page.watch.watch();
    status = 'ended';
    page.host().refused!('ended');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(page.states.at(-1)).toBe('ended');
    expect(page.disposed()).toBe(true);

    const gone = setup({});
    expect(await gone.watch.load()).toBe(false);
    expect(gone.states).toEqual(['missing']);
  });
});

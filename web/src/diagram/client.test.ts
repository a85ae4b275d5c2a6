import { describe, expect, it } from 'vitest';
import { DiagramClient, diagramLoadFailed, diagramTimedOut, loadLimitMs, renderLimitMs, type DiagramOutcome } from './client';
import { diagramTooLarge, maxDiagramSource } from './frame';

const origin = 'pindral-app://localhost';

// Manual timers, a fake frame and a message bus: the client's whole world.
function setup() {
  let now = 0;
  let nextHandle = 1;
  const timers = new Map<number, { at: number; run: () => void }>();
  const advance = (ms: number) => {
    now += ms;
    for (const [handle, timer] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
      if (timer.at <= now && timers.delete(handle)) timer.run();
    }
  };
  const frames: Array<{ target: { postMessage(m: unknown, o: string): void }; sent: Array<[any, string]>; removed: boolean }> = [];
  let listener: ((event: Pick<MessageEvent, 'data' | 'origin' | 'source'>) => void) | null = null;
  const client = new DiagramClient({
    origin,
    timers: {
      setTimeout: (run, ms) => {
        const handle = nextHandle++;
        timers.set(handle, { at: now + ms, run });
        return handle;
      },
      clearTimeout: (handle) => void timers.delete(handle as number),
    },
    createFrame() {
      const frame = { sent: [] as Array<[any, string]>, removed: false, target: { postMessage: (m: unknown, o: string) => void frame.sent.push([m, o]) } };
      frames.push(frame);
      return { target: frame.target, remove: () => void (frame.removed = true) };
    },
    listen: (l) => {
      listener = l;
      return () => void (listener = null);
    },
    sanitize: (svg) => svg.replace(/<script>.*?<\/script>/g, ''),
  });
  const send = (data: unknown, source: unknown = frames[frames.length - 1].target, from = origin) => listener?.({ data, origin: from, source } as never);
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return { client, frames, send, advance, settle, pendingTimers: () => timers.size };
}

describe('DiagramClient', () => {
  it('waits for the frame to be ready, sends the request to its own origin and places the sanitised result', async () => {
    const { client, frames, send, settle } = setup();
    const result = client.render('graph TD; A-->B');
    await settle();
    expect(frames).toHaveLength(1);
    expect(frames[0].sent).toEqual([]);
    send({ type: 'pindral-diagram-ready' });
    await settle();
    const [[request, target]] = frames[0].sent;
    expect([request.type, request.source, request.language, target]).toEqual(['pindral-diagram', 'graph TD; A-->B', 'mermaid', origin]);
    send({ type: 'pindral-diagram-result', id: request.id, svg: '<svg><script>alert(1)</script><g/></svg>' });
    expect(await result).toEqual({ svg: '<svg><g/></svg>' });

    // The frame is kept for the next drawing, whose error comes back as it is.
    const second = client.render('graph ???');
    await settle();
    expect(frames).toHaveLength(1);
    send({ type: 'pindral-diagram-result', id: frames[0].sent[1][0].id, error: 'Parse error on line 1' });
    expect(await second).toEqual({ error: 'Parse error on line 1' });
  });

  it('ignores messages from another origin, another window or with an unknown id', async () => {
    const { client, frames, send, settle, advance } = setup();
    let outcome: DiagramOutcome | undefined;
    void client.render('graph TD').then((o) => (outcome = o));
    await settle();
    send({ type: 'pindral-diagram-ready' }, frames[0].target, 'https://evil.example');
    send({ type: 'pindral-diagram-ready' }, {});
    await settle();
    expect(frames[0].sent).toEqual([]);
    send({ type: 'pindral-diagram-ready' });
    await settle();
    const id = frames[0].sent[0][0].id;
    send({ type: 'pindral-diagram-result', id, svg: '<svg>forged</svg>' }, frames[0].target, 'https://evil.example');
    send({ type: 'pindral-diagram-result', id, svg: '<svg>forged</svg>' }, {});
    send({ type: 'pindral-diagram-result', id: 'other', svg: '<svg>stray</svg>' });
    send(null);
    await settle();
    expect(outcome).toBeUndefined();
    send({ type: 'pindral-diagram-result', id, svg: '<svg>real</svg>' });
    await settle();
    expect(outcome).toEqual({ svg: '<svg>real</svg>' });
    advance(renderLimitMs * 2);
    expect(outcome).toEqual({ svg: '<svg>real</svg>' });
  });

  it('refuses sources over 20,000 characters without loading a frame', async () => {
    const { client, frames } = setup();
    expect(await client.render('x'.repeat(maxDiagramSource + 1))).toEqual({ error: diagramTooLarge });
    expect(frames).toHaveLength(0);
  });

  it('gives up on a frame that is not ready within 15 s or takes over 8 s to draw, and starts a fresh one', async () => {
    const { client, frames, send, settle, advance, pendingTimers } = setup();
    const unloaded = client.render('graph TD');
    await settle();
    advance(loadLimitMs - 1);
    await settle();
    expect(frames[0].removed).toBe(false);
    advance(1);
    expect(await unloaded).toEqual({ error: diagramLoadFailed });
    expect(frames[0].removed).toBe(true);

    const looping = client.render('graph TD; loop');
    await settle();
    expect(frames).toHaveLength(2);
    send({ type: 'pindral-diagram-ready' });
    await settle();
    advance(renderLimitMs);
    expect(await looping).toEqual({ error: diagramTimedOut });
    expect(frames[1].removed).toBe(true);
    // A late answer from the dropped frame changes nothing.
    send({ type: 'pindral-diagram-result', id: frames[1].sent[0][0].id, svg: '<svg/>' }, frames[1].target);

    const next = client.render('graph LR');
    await settle();
    expect(frames).toHaveLength(3);
    send({ type: 'pindral-diagram-ready' });
    await settle();
    send({ type: 'pindral-diagram-result', id: frames[2].sent[0][0].id, svg: '<svg>ok</svg>' });
    expect(await next).toEqual({ svg: '<svg>ok</svg>' });
    expect(pendingTimers()).toBe(0);
  });
});

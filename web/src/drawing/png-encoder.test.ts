import { describe, expect, it } from 'vitest';
import { PngEncoder, type PngWorker } from './png-encoder';

const canvas = {} as HTMLCanvasElement;
const bitmap = () => Promise.resolve({ close() {} } as ImageBitmap);
const png = 'data:image/png;base64,iVBORw0KGgo=';

// A worker that answers every request with what `reply` makes of it, or reports an error.
function fakeWorker(reply: ((id: number) => unknown) | 'error', posted: unknown[] = []): () => PngWorker {
  return () => {
    const worker: PngWorker = {
      onmessage: null,
      onerror: null,
      postMessage(message: { id: number }) {
        posted.push(message);
        queueMicrotask(() => {
          if (reply === 'error') worker.onerror?.call(worker as Worker, new Event('error') as ErrorEvent);
          else worker.onmessage?.call(worker as Worker, new MessageEvent('message', { data: reply(message.id) }));
        });
      },
    } as PngWorker;
    return worker;
  };
}

describe('PNG previews', () => {
  it('takes the worker’s image, and falls back to the page when the worker is missing, fails or answers wrongly', async () => {
    const cases: [string, (() => PngWorker) | null, string][] = [
      ['worker', fakeWorker((id) => ({ id, url: png })), png],
      ['no worker support', null, 'page'],
      ['worker fails', fakeWorker(() => ({ failed: true, id: 1 })), 'page'],
      ['worker answers something else', fakeWorker((id) => ({ id, url: 'javascript:alert(1)' })), 'page'],
      ['worker dies', fakeWorker('error'), 'page'],
    ];
    for (const [name, startWorker, expected] of cases) {
      const encoder = new PngEncoder({ startWorker, snapshot: bitmap, onPage: async () => 'page' });
      expect(await encoder.encode(canvas), name).toBe(expected);
    }
  });

  it('keeps answers apart by request, and a dead worker sends later previews to the page', async () => {
    const posted: { id: number }[] = [];
    let starts = 0;
    const answers = fakeWorker((id) => ({ id, url: `${png}${id}` }), posted);
    const encoder = new PngEncoder({ startWorker: () => (starts++, answers()), snapshot: bitmap, onPage: async () => 'page' });
    expect(await Promise.all([encoder.encode(canvas), encoder.encode(canvas)])).toEqual([`${png}1`, `${png}2`]);
    expect(starts).toBe(1);

    const dying = new PngEncoder({ startWorker: () => (starts++, fakeWorker('error')()), snapshot: bitmap, onPage: async () => 'page' });
    expect(await dying.encode(canvas)).toBe('page');
    expect(await dying.encode(canvas)).toBe('page');
    expect(starts).toBe(2);
  });
});

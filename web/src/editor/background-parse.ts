// The page's side of the markdown worker: one worker for every open editor, started with the first
// long note. When the worker cannot start or fails, every waiting note is told so and parses its
// remaining pieces on the page, as it does without a worker.
import type { JSONContent } from '@tiptap/core';
import type { PieceParser } from './loading';
import type { PieceReply, PieceRequest } from './piece-jobs';

interface Listener {
  piece(index: number, blocks: JSONContent[] | null): void;
  lost(): void;
}

let worker: Worker | null | undefined;
let nextId = 1;
const listeners = new Map<number, Listener>();

function lose(): void {
  worker?.terminate();
  worker = null;
  const waiting = [...listeners.values()];
  listeners.clear();
  for (const listener of waiting) listener.lost();
}

function open(): Worker | null {
  if (worker !== undefined) return worker;
  try {
    worker = new Worker(new URL('./markdown-worker.ts', import.meta.url), { type: 'module' });
  } catch {
    worker = null;
    return null;
  }
  worker.addEventListener('message', (event: MessageEvent<PieceReply>) => {
    const { id, index, blocks } = event.data;
    listeners.get(id)?.piece(index, blocks);
  });
  worker.addEventListener('error', lose);
  worker.addEventListener('messageerror', lose);
  return worker;
}

export const workerParser: PieceParser = {
  start(request: Omit<PieceRequest, 'id'>, onPiece, onLost) {
    const target = typeof Worker === 'function' ? open() : null;
    if (!target) {
      onLost();
      return () => {};
    }
    const id = nextId++;
    listeners.set(id, { piece: onPiece, lost: onLost });
    target.postMessage({ id, ...request } satisfies PieceRequest);
    return () => {
      if (listeners.delete(id)) worker?.postMessage({ cancel: id });
    };
  },
};

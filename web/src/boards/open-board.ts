// Opens the live side of a shared board over a mounted drawing editor: the relay client, the
// board's join route, the editor's elements and the other people's cursors.
import type { DrawingHandle } from '../drawing/mount';
import { RelayClient, browserRelayEnvironment } from '../relay/client';
import type { Person } from '../collab/live-note';
import { LiveBoard, type BoardElement } from './live-board';

export interface BoardServices {
  request<T>(path: string, method?: string, body?: unknown): Promise<T>;
}

export interface BoardHooks {
  /** Reads the board's stored scene (the drawing route's answer). */
  loadSaved(): Promise<{ elements?: unknown; files?: unknown } | null>;
  onPeople(people: Person[]): void;
}

export function openBoard(boardId: string, editor: DrawingHandle, services: BoardServices, hooks: BoardHooks, win: Window = window): LiveBoard {
  const board = new LiveBoard({
    boardId,
    request: (path, method = 'GET', body) => services.request(path, method, body),
    relay: (host) => new RelayClient(host, browserRelayEnvironment(win)),
    timers: { set: (run, ms) => win.setTimeout(run, ms), clear: (h) => win.clearTimeout(h as number) },
    now: () => win.performance.now(),
    scene: () => {
      const { elements, files } = editor.current();
      return { elements: elements as unknown as BoardElement[], files };
    },
    apply: (elements, files) => editor.applyElements(elements, files),
    loadSaved: hooks.loadSaved,
    onPeople: hooks.onPeople,
    onCursors: (cursors) => editor.showCursors(cursors),
  });
  board.start();
  return board;
}

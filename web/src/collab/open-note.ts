// Opens a note for live editing: reads its shared state, makes sure that state shows the note's
// stored Markdown, binds the editor to it and joins the note's relay room. The Markdown body stays
// the stored truth that lists, search, export and the offline library read; the shared state is
// how several editors meet.
import { getSchema } from '@tiptap/core';
import * as Y from 'yjs';
import { updateYFragment } from 'y-prosemirror';
import { documentExtensions } from '../editor/extensions';
import { markdownToDocument } from '../editor/markdown';
import { RelayClient, browserRelayEnvironment } from '../relay/client';
import { queueCollaboration, type NoteItem } from '../sync';
import type { Note } from '../workspace/types';
import { seedClient } from './codec';
import { CollabBinding, fragmentName, seedFromMarkdown } from './editor-binding';
import { LiveNote, loadOrigin, type Caret, type Person } from './live-note';

export { isCollaborative } from './policy';

export interface LiveServices {
  request<T>(path: string, method?: string, body?: unknown): Promise<T>;
}

export interface OpenHooks {
  currentNote(): Note;
  saveSoon(): void;
  onPeople(people: Person[]): void;
  onCarets(carets: ReadonlyMap<string, Caret>): void;
  onError(message: string): void;
  /** Viewers follow the note but never send changes of their own. */
  canWrite: boolean;
}

export interface OpenLiveNote {
  binding: CollabBinding;
  live: LiveNote;
  /** The note's Markdown was saved: remember which text the shared state was saved as. */
  saved(body: string): void;
  close(): Promise<void>;
}

const metaName = 'pindral';

/**
 * Makes the shared state show `markdown`: builds it on an empty state, and brings it to the
 * stored text when that text was changed without the live editor (by an agent, an import, an
 * older client). The last Markdown that a live editor saved is remembered in the state by its
 * hash, so a state that runs ahead of the stored text (typing not saved yet) is left alone.
 */
export function reconcile(doc: Y.Doc, markdown: string): void {
  const fragment = doc.getXmlFragment(fragmentName);
  const meta = doc.getMap(metaName);
  if (fragment.length === 0) {
    seedFromMarkdown(doc, markdown);
    return;
  }
  if (meta.get('body') === seedClient(markdown)) return;
  const schema = getSchema(documentExtensions());
  const node = schema.nodeFromJSON(markdownToDocument(markdown));
  doc.transact(() => {
    updateYFragment(doc, fragment, node, { mapping: new Map(), isOMark: new Map() } as never);
    meta.set('body', seedClient(markdown));
  });
}

export async function openLiveNote(note: Note, services: LiveServices, hooks: OpenHooks, win: Window = window): Promise<OpenLiveNote> {
  const doc = new Y.Doc();
  let binding: CollabBinding | null = null;
  const live = new LiveNote({
    noteId: note.id,
    doc,
    request: (path, method = 'GET', body) => services.request(path, method, body),
    queue: async (update) => {
      if (hooks.canWrite) await queueCollaboration(hooks.currentNote() as unknown as NoteItem, update);
    },
    saveSoon: hooks.saveSoon,
    relay: (host) => new RelayClient(host, browserRelayEnvironment(win)),
    timers: { set: (run, ms) => win.setTimeout(run, ms), clear: (h) => win.clearTimeout(h as number) },
    onPeople: hooks.onPeople,
    onCarets: (carets) => {
      binding?.showCarets(carets);
      hooks.onCarets(carets);
    },
    onError: hooks.onError,
  });
  await live.load();
  reconcile(doc, note.body);
  binding = new CollabBinding(doc, { caretChanged: (selection) => live.caretChanged(selection) });

  const onSynced = (event: Event) => {
    const detail = (event as CustomEvent<{ id?: string; result?: { state_vector?: unknown } }>).detail;
    if (detail?.id === note.id) live.serviceSynced(detail.result);
  };
  const onWatch = (event: Event) => {
    const detail = (event as CustomEvent<{ id?: string; ended?: unknown }>).detail;
    if (detail?.id === note.id && detail.ended) live.linkEnded(typeof detail.ended === 'string' ? detail.ended : '');
  };
  win.addEventListener('pindral-collaboration-synced', onSynced);
  win.addEventListener('pindral-watch-changed', onWatch);
  live.start();
  return {
    binding,
    live,
    saved: (body) => doc.getMap(metaName).set('body', seedClient(body)),
    async close() {
      win.removeEventListener('pindral-collaboration-synced', onSynced);
      win.removeEventListener('pindral-watch-changed', onWatch);
      await live.dispose();
      doc.destroy();
    },
  };
}

export { loadOrigin };

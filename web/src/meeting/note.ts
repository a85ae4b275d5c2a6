// The service side of a recording's note: the "Transcribe" folder or page found or made, the note
// created in it and turned into a live collaborative note, and chunks appended at its end.
import { APIError } from '../net/errors';
import { appendChunks, recordingName, TRANSCRIBE } from './meeting';

export type Request = <T = unknown>(path: string, method?: string, body?: unknown, options?: { fresh?: boolean }) => Promise<T>;

export interface RecordingNote {
  id: string;
  workspace_id: string;
  revision: number;
  body?: string;
  [field: string]: unknown;
}

/** Tells the rest of the page about an item made or changed here. */
export type Announce = (workspace: string, kind: 'create' | 'create-folder' | 'update', value: Record<string, unknown>) => void;

interface Listed {
  id: string;
  title?: string;
  name?: string;
  kind?: string;
  parent_id?: string | null;
  deleted_at?: string | null;
}

const maxPageReads = 20;

export const workspacePath = (workspace: string) => `/workspaces/${encodeURIComponent(workspace)}`;
export const notePath = (workspace: string, id: string) => `${workspacePath(workspace)}/notes/${encodeURIComponent(id)}`;

async function transcribePage(request: Request, workspace: string, announce: Announce): Promise<string> {
  let cursor = '';
  for (let read = 0; read < maxPageReads; read++) {
    const query = new URLSearchParams({ parent: '', view: '', sort: 'title' });
    if (cursor) query.set('cursor', cursor);
    const page = await request<{ items?: Listed[]; cursor?: string | null }>(`${workspacePath(workspace)}/pages?${query}`, 'GET', undefined, { fresh: true });
    const found = (page.items ?? []).find((p) => p.title === TRANSCRIBE && p.kind !== 'drawing' && !p.deleted_at);
    if (found) return found.id;
    if (!page.cursor) break;
    cursor = page.cursor;
  }
  const made = await request<Listed & Record<string, unknown>>(`${workspacePath(workspace)}/pages`, 'POST', { parent_id: null, title: TRANSCRIBE, kind: 'markdown' });
  announce(workspace, 'create', made);
  return made.id;
}

async function transcribeFolder(request: Request, workspace: string, announce: Announce): Promise<string> {
  const list = await request<{ items?: Listed[] }>(`${workspacePath(workspace)}/collections`, 'GET', undefined, { fresh: true });
  const found = (list.items ?? []).find((f) => f.name === TRANSCRIBE && !f.parent_id && !f.deleted_at);
  if (found) return found.id;
  const made = await request<Listed & Record<string, unknown>>(`${workspacePath(workspace)}/collections`, 'POST', { name: TRANSCRIBE, parent_id: null });
  announce(workspace, 'create-folder', made);
  return made.id;
}

/**
 * Makes a note live-collaborative. A service that does not offer collaborative notes (the route is
 * missing: 404 or 405) leaves it a plain note, which takes the transcript just the same.
 */
export async function makeCollaborative(request: Request, workspace: string, id: string, plain: RecordingNote | null): Promise<RecordingNote> {
  try {
    const reply = await request<{ note: RecordingNote }>(`${notePath(workspace, id)}/collaboration`, 'POST', {});
    return reply.note;
  } catch (error) {
    if (error instanceof APIError && (error.status === 404 || error.status === 405)) {
      return plain ?? (await request<RecordingNote>(notePath(workspace, id), 'GET', undefined, { fresh: true }));
    }
    throw error;
  }
}

/**
 * Creates the note of a recording that started at `start`, titled like the host's meeting folder.
 * `stillOwner` is asked after the workspace is known: another account signed in meanwhile gets
 * no note.
 */
export async function createRecordingNote(request: Request, start: Date, announce: Announce, stillOwner: () => boolean): Promise<RecordingNote | null> {
  const own = await request<{ id: string; pages_ready?: boolean }>('/workspace');
  if (!stillOwner()) return null;
  const workspace = own.id;
  let created: RecordingNote;
  if (own.pages_ready) {
    const parent = await transcribePage(request, workspace, announce);
    created = await request<RecordingNote>(`${workspacePath(workspace)}/pages`, 'POST', { parent_id: parent, title: recordingName(start), kind: 'markdown' });
  } else {
    const folder = await transcribeFolder(request, workspace, announce);
    created = await request<RecordingNote>(`${workspacePath(workspace)}/notes`, 'POST', { title: recordingName(start), body: '', collection_id: folder });
  }
  const note = await makeCollaborative(request, workspace, created.id, created);
  announce(workspace, 'create', note);
  return note;
}

/** Appends chunks at the end of the note's current text; returns the stored note. */
export async function appendToNote(request: Request, workspace: string, id: string, chunks: readonly string[]): Promise<RecordingNote> {
  const current = await request<RecordingNote>(notePath(workspace, id), 'GET', undefined, { fresh: true });
  const body = appendChunks(typeof current.body === 'string' ? current.body : '', chunks);
  return request<RecordingNote>(`${notePath(workspace, id)}/content`, 'PATCH', { body, revision: current.revision });
}

// What the offline library keeps and how it names it: which paths are stored, their normal form
// (a note read by "/notes/" and by "/pages/" is one record), the priority and workspace of a stored
// answer, and the summaries that stored lists hold.

const id36 = '[0-9A-Za-z-]{36}';
const listPath = /^\/workspaces\/([^/?]+)\/(catalog|documents|files|collections|notes|pages)(\?.*)?$/;
const itemPath = new RegExp(`^/workspaces/([^/?]+)/(notes|pages)/(${id36})(/drawing|/ancestors)?$`);
const notePath = new RegExp(`^/workspaces/([^/?]+)/notes/(${id36})$`);

export type Json = Record<string, unknown>;

function decode(part: string): string {
  try {
    return decodeURIComponent(part);
  } catch {
    return '';
  }
}

/** The identifier of the workspace a path names, or '' when it names none. */
export function workspaceOfPath(path: string): string {
  const m = /^\/(workspaces|teams)\/([^/?]+)/.exec(path);
  return m ? decode(m[2]) : '';
}

/** Whether the library keeps the answer to this read: "/workspace" and the user's own workspace. */
export function desktopCacheable(path: string, userId: string): boolean {
  if (path === '/workspace') return true;
  if (userId === '') return false;
  const m = listPath.exec(path) ?? itemPath.exec(path);
  if (!m) return false;
  const workspace = decode(m[1]);
  const colon = workspace.indexOf(':');
  return colon > 0 && workspace.slice(colon + 1) === userId;
}

/**
 * The path a stored answer is kept under: the workspace named as it is (views send it
 * percent-encoded, the walk and synchronised results name it plainly), and "/workspaces/W/notes/ID"
 * as "/workspaces/W/pages/ID"; every other path as it is.
 */
export function normalPath(path: string): string {
  const plain = path.replace(/^\/workspaces\/([^/?]+)/, (whole, id: string) => {
    const decoded = decode(id);
    return decoded === '' || /[/?]/.test(decoded) ? whole : `/workspaces/${decoded}`;
  });
  const m = notePath.exec(plain);
  return m ? `/workspaces/${m[1]}/pages/${m[2]}` : plain;
}

/** Whether the path is a single note's or page's (optionally its drawing). */
export function isIndividualPath(path: string): boolean {
  const m = itemPath.exec(path);
  return m !== null && m[4] !== '/ancestors';
}

export function isObject(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isWorkspaceRecordPath(path: string): boolean {
  return path === '/workspace' || /^\/teams\/[^/?]+$/.test(path);
}

/** 2 for workspace records, 1 for lists (answers with `items`), 0 for the rest. */
export function priorityOf(path: string, value: unknown): number {
  if (isWorkspaceRecordPath(path)) return 2;
  if (isObject(value) && Array.isArray(value.items)) return 1;
  return 0;
}

/** The note an answer carries: the answer itself, or its `note`. */
export function noteOf(value: unknown): Json | null {
  if (!isObject(value)) return null;
  if (isObject(value.note) && typeof value.note.id === 'string') return value.note;
  if (typeof value.body === 'string' && typeof value.id === 'string' && typeof value.workspace_id === 'string') return value;
  return null;
}

/** Whether an answer is a whole note (what the change queue's results are). */
export function isNote(value: unknown): value is Json {
  return isObject(value) && typeof value.body === 'string' && typeof value.workspace_id === 'string' && typeof value.id === 'string';
}

export function workspaceOf(path: string, value: unknown): string {
  const note = noteOf(value);
  if (note && typeof note.workspace_id === 'string') return note.workspace_id;
  if (isObject(value) && typeof value.workspace_id === 'string') return value.workspace_id;
  if (isWorkspaceRecordPath(path) && isObject(value) && typeof value.id === 'string') return value.id;
  return workspaceOfPath(path);
}

/** The revision of the note an answer carries, when it is a whole number. */
export function revisionOf(value: unknown): number | undefined {
  const note = noteOf(value);
  const revision = note?.revision ?? (isObject(value) ? value.revision : undefined);
  return Number.isSafeInteger(revision) ? (revision as number) : undefined;
}

export function excerptOf(body: string): string {
  return body.replace(/\s+/g, ' ').slice(0, 180);
}

/** A note as lists show it: without its body and scene, with its excerpt and number of children. */
export function summaryOf(note: Json, childCount?: number): Json {
  const { body, local_scene: _scene, ...rest } = note;
  void _scene;
  return {
    ...rest,
    excerpt: excerptOf(typeof body === 'string' ? body : ''),
    child_count: childCount ?? (typeof note.child_count === 'number' ? note.child_count : 0),
  };
}

export function parentOf(note: Json): string {
  const parent = note.parent_id ?? note.collection_id;
  return typeof parent === 'string' ? parent : '';
}

export function isTrashed(note: Json): boolean {
  return note.deleted_at !== null && note.deleted_at !== undefined && note.deleted_at !== '';
}

export type ListKind = 'notes' | 'pages' | 'documents';

export interface ListInfo {
  kind: ListKind;
  view: string;
  parent: string;
  cursor: string;
}

/** The kind and query of a stored "/notes", "/pages" or "/documents" list of a workspace. */
export function listInfo(path: string): ListInfo | null {
  const m = /^\/workspaces\/[^/?]+\/(notes|pages|documents)(\?.*)?$/.exec(path);
  if (!m) return null;
  const query = new URLSearchParams(m[2]?.slice(1) ?? '');
  return {
    kind: m[1] as ListKind,
    view: query.get('view') ?? '',
    parent: query.get('parent') ?? '',
    cursor: query.get('cursor') ?? '',
  };
}

/** Whether a note belongs in a stored list, by the list's kind and view. */
export function belongs(note: Json, list: ListInfo): boolean {
  const trashed = isTrashed(note);
  if (list.kind === 'notes') return true;
  if (list.kind === 'documents') return !trashed && note.system_role !== 'workspace-root';
  if (list.view === 'trash') return trashed;
  if (trashed) return false;
  switch (list.view) {
    case 'all':
      return true;
    case 'public':
      return typeof note.public_id === 'string' && note.public_id !== '';
    case 'starred':
      return note.pinned === true;
    case '':
      return parentOf(note) === list.parent;
    default:
      return false;
  }
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value);
}

function compare(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/**
 * The list with the note folded in: removed, and added back when it belongs and either the list
 * held it or the list is not a later page of a paged result. Returns null when nothing changed.
 */
export function foldIntoList(list: Json, path: string, note: Json): Json | null {
  const info = listInfo(path);
  if (!info || !Array.isArray(list.items)) return null;
  const items = list.items as unknown[];
  const index = items.findIndex((item) => isObject(item) && item.id === note.id);
  const held = index >= 0 ? (items[index] as Json) : null;
  const rest = items.filter((_, i) => i !== index);
  const keep = belongs(note, info) && (held !== null || info.cursor === '');
  if (!keep && held === null) return null;
  let next = rest;
  if (keep) {
    const heldChildren = held && typeof held.child_count === 'number' ? held.child_count : undefined;
    const entry = info.kind === 'notes' ? structuredClone(note) : summaryOf(note, heldChildren);
    if (info.kind === 'notes') {
      next = [...rest];
      next.splice(index >= 0 ? index : rest.length, 0, entry);
    } else {
      next = [...rest, entry];
      const by = (item: unknown) => (isObject(item) ? item : {});
      if (info.kind === 'documents') {
        next.sort((a, b) => compare(text(by(b).updated_at), text(by(a).updated_at)) || compare(text(by(b).id), text(by(a).id)));
      } else {
        next.sort((a, b) => compare(text(by(a).position), text(by(b).position)) || compare(text(by(a).id), text(by(b).id)));
      }
    }
  }
  return { ...list, items: next };
}

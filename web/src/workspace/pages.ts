// The page tree of workspaces whose record says `pages_ready`: the workspace record, one level of
// children at a time, the ancestors of a page, and the change queue's pending items laid over a
// level so that a new child page or a move shows at once.
import type { PendingEntry } from './changes';
import type { Request } from './reads';
import { isHome, type NoteSummary } from './types';

/** The pages of one level read before the tree stops following cursors; the rest is left out. */
const maxLevelPages = 20;
const levelSize = 200;

export interface WorkspaceRecord {
  id: string;
  pages_ready?: boolean;
  status?: string;
}

/** The record of a workspace: "/workspace" for the user's own, "/teams/{id}" for a team's. */
export function readWorkspaceRecord(request: Request, workspace: string, own: boolean): Promise<WorkspaceRecord> {
  return request<WorkspaceRecord>(own ? '/workspace' : `/teams/${encodeURIComponent(workspace)}`);
}

/**
 * The list path of one level. The parameters stay in this order (parent, then view), the form the
 * offline library keeps these lists under.
 */
export function levelPath(workspace: string, parent: string | null, cursor?: string): string {
  const query = new URLSearchParams({ parent: parent ?? '', view: '' });
  if (cursor) {
    query.set('limit', String(levelSize));
    query.set('cursor', cursor);
  }
  return `/workspaces/${encodeURIComponent(workspace)}/pages?${query.toString()}`;
}

/**
 * The children of `parent` (the top level for null), in the service's order; `beforeNext` (when
 * given) is awaited before each further page is asked for.
 */
export async function readLevel(request: Request, workspace: string, parent: string | null, beforeNext?: () => Promise<void>): Promise<NoteSummary[]> {
  const items: NoteSummary[] = [];
  const seen = new Set<string>();
  let cursor: string | undefined;
  for (let page = 0; page < maxLevelPages; page += 1) {
    const answer = await request<{ items?: NoteSummary[]; cursor?: string | null }>(levelPath(workspace, parent, cursor));
    items.push(...(answer.items ?? []));
    const next = answer.cursor ?? null;
    if (next === null || seen.has(next)) break;
    seen.add(next);
    cursor = next;
    await beforeNext?.();
  }
  return items;
}

/** The chain of pages above `id`, the top first. */
export async function readAncestors(request: Request, workspace: string, id: string): Promise<NoteSummary[]> {
  const answer = await request<{ items?: NoteSummary[] }>(
    `/workspaces/${encodeURIComponent(workspace)}/pages/${encodeURIComponent(id)}/ancestors`,
  );
  return answer.items ?? [];
}

function byPosition(a: NoteSummary, b: NoteSummary): number {
  const pa = typeof a.position === 'string' ? a.position : '';
  const pb = typeof b.position === 'string' ? b.position : '';
  return pa < pb ? -1 : pa > pb ? 1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

/** The level a page sits in: its parent page, else its folder, else the top (null). */
export function levelOf(note: Pick<NoteSummary, 'parent_id' | 'collection_id'>): string | null {
  return note.parent_id ?? note.collection_id ?? null;
}

/**
 * One level with the pending changes of `workspace` laid over it: the newest optimistic copy of a
 * note replaces the listed one; a note that moved to another level, went to the Trash or was
 * deleted leaves; a pending note that now sits in this level joins. Ordered by position, then id.
 */
export function overlayLevel(
  listed: readonly NoteSummary[],
  entries: readonly PendingEntry[],
  workspace: string,
  parent: string | null,
): NoteSummary[] {
  const byId = new Map<string, NoteSummary>();
  for (const note of listed) byId.set(note.id, note);
  for (const entry of entries) {
    if (entry.workspace !== workspace || entry.command.kind.includes('folder')) continue;
    const item = entry.optimistic as unknown as NoteSummary;
    const merged = { ...byId.get(item.id), ...item };
    if (entry.command.kind === 'delete-note') merged.purged = true;
    byId.set(item.id, merged);
  }
  const out: NoteSummary[] = [];
  for (const note of byId.values()) {
    if (note.purged === true || note.deleted_at) continue;
    if (levelOf(note) !== parent) continue;
    // The home note stays at the top, where the sidebar shows it apart.
    if (parent === null && isHome(note)) continue;
    out.push(note);
  }
  return out.sort(byPosition);
}

/**
 * The pages a page may move under, from the levels loaded so far: not the page itself and nothing
 * below it (the service refuses those moves too), and not the home note.
 */
export function pageMoveTargets(levels: ReadonlyMap<string | null, readonly NoteSummary[]>, moving: string): NoteSummary[] {
  const below = new Set([moving]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [parent, children] of levels) {
      if (parent === null || !below.has(parent)) continue;
      for (const child of children) {
        if (!below.has(child.id)) {
          below.add(child.id);
          grew = true;
        }
      }
    }
  }
  const out = new Map<string, NoteSummary>();
  for (const children of levels.values()) {
    for (const note of children) if (!below.has(note.id) && !isHome(note)) out.set(note.id, note);
  }
  return [...out.values()].sort((a, b) => (a.title || '').localeCompare(b.title || '') || a.id.localeCompare(b.id));
}

// The service reads behind the workspace views. Lists follow the service's `cursor` to the end;
// each page is handed on as it arrives, so a long list shows its first screen early.
import type { Folder, ListSource, Note, NoteSummary, WorkspaceInfo } from './types';

export type Request = <T>(path: string) => Promise<T>;

interface Page<T> {
  items?: T[];
  cursor?: string | null;
}

/** The page size asked for: the service's largest. */
export const pageSize = 1000;
/** A guard against a service that keeps answering the same cursor. */
const maxPages = 1000;

function workspacePath(workspace: string, rest: string): string {
  return `/workspaces/${encodeURIComponent(workspace)}${rest}`;
}

export function listQuery(source: ListSource): string {
  const params = new URLSearchParams({ limit: String(pageSize), sort: 'updated' });
  if ('folder' in source) params.set('parent', source.folder);
  else params.set('view', source.view);
  return params.toString();
}

/**
 * Reads every page of a list; `onPage` sees the items read so far after each page, and `beforeNext`
 * (when given) is awaited before each further page is asked for.
 */
export async function readList(
  request: Request,
  workspace: string,
  source: ListSource,
  onPage: (items: NoteSummary[], done: boolean) => void = () => {},
  signal?: AbortSignal,
  beforeNext?: () => Promise<void>,
): Promise<NoteSummary[]> {
  const items: NoteSummary[] = [];
  const base = workspacePath(workspace, `/pages?${listQuery(source)}`);
  const seen = new Set<string>();
  let cursor: string | null = null;
  for (let page = 0; page < maxPages; page += 1) {
    if (signal?.aborted) throw new DOMException('The list was replaced.', 'AbortError');
    const answer: Page<NoteSummary> = await request<Page<NoteSummary>>(cursor ? `${base}&cursor=${encodeURIComponent(cursor)}` : base);
    items.push(...(answer.items ?? []));
    const next = answer.cursor ?? null;
    const done = next === null || seen.has(next);
    onPage(items, done);
    if (done) break;
    seen.add(next);
    cursor = next;
    await beforeNext?.();
  }
  return items;
}

export async function readFolders(request: Request, workspace: string): Promise<Folder[]> {
  const answer = await request<{ items?: Folder[] }>(workspacePath(workspace, '/collections'));
  return answer.items ?? [];
}

export async function readTrashedFolders(request: Request, workspace: string): Promise<Folder[]> {
  const answer = await request<{ items?: Folder[] }>(workspacePath(workspace, '/collections?deleted=only'));
  return answer.items ?? [];
}

export async function readWorkspaces(request: Request): Promise<WorkspaceInfo[]> {
  const answer = await request<{ items?: WorkspaceInfo[] }>('/workspaces');
  return answer.items ?? [];
}

/** The path a note is read by. */
export function notePath(workspace: string, id: string): string {
  return workspacePath(workspace, `/notes/${encodeURIComponent(id)}`);
}

export function readNote(request: Request, workspace: string, id: string): Promise<Note> {
  return request<Note>(notePath(workspace, id));
}

export async function searchNotes(request: Request, workspace: string, query: string): Promise<NoteSummary[]> {
  const answer = await request<{ items?: NoteSummary[] }>(workspacePath(workspace, `/search?q=${encodeURIComponent(query)}&limit=50`));
  return answer.items ?? [];
}

// One workspace export from start to finish: wait until the workspace's pending changes reached
// the service, read everything fresh, build the list of files, then hand it to the desktop host
// (which asks for a folder and writes it) or pack it into a ZIP download in a browser.
import type { ExportEntry } from '../host/host';
import {
  addAttachments,
  addDrawings,
  buildExportSet,
  exportLimits,
  ExportCancelled,
  pageFolders,
  type DrawingData,
  type ExportFile,
  type ExportFolder,
  type ExportNote,
  type FileContent,
} from './collect';
import { exportMessages } from './messages';
import { utf8Length } from '../secure/records';
import { zipExport } from './zip';

export interface ExportDeps {
  workspace: string;
  pageMode: boolean;
  keepStructure: boolean;
  /** A fresh JSON read of the service (no cache). */
  read: <T>(path: string) => Promise<T>;
  /** A fresh read of a file's bytes. */
  readBytes: (path: string) => Promise<{ bytes: Uint8Array; type: string }>;
  waitForSync: (workspace: string) => Promise<void>;
  /** The desktop host's export, or null in a browser. */
  exportWorkspace: ((entries: ExportEntry[]) => Promise<string>) | null;
  download: (name: string, bytes: Uint8Array) => void;
  now: () => Date;
  status: (text: string) => void;
  /** Progress through drawings and attachments; null while there is nothing to count. */
  progress: (value: { done: number; total: number } | null) => void;
  signal?: AbortSignal;
}

interface ListPage<T> {
  items?: T[];
  cursor?: string | null;
}

const pageSize = 1000;
/** A guard against a service that keeps answering the same cursor. */
const maxListPages = 10_000;

function ws(workspace: string, rest: string): string {
  return `/workspaces/${encodeURIComponent(workspace)}${rest}`;
}

async function readAll<T>(deps: ExportDeps, base: string, onPage: (items: T[], page: T[]) => void = () => {}): Promise<T[]> {
  const items: T[] = [];
  const seen = new Set<string>();
  let cursor: string | null = null;
  for (let n = 0; n < maxListPages; n += 1) {
    if (deps.signal?.aborted) throw new ExportCancelled();
    const sep = base.includes('?') ? '&' : '?';
    const answer: ListPage<T> = await deps.read<ListPage<T>>(cursor ? `${base}${sep}cursor=${encodeURIComponent(cursor)}` : base);
    const page = answer.items ?? [];
    items.push(...page);
    onPage(items, page);
    const next = answer.cursor ?? null;
    if (next === null || seen.has(next)) break;
    seen.add(next);
    cursor = next;
  }
  return items;
}

/** Base64 of bytes, in slices small enough for String.fromCharCode. */
export function toBase64(bytes: Uint8Array): string {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

async function readNotes(deps: ExportDeps): Promise<{ notes: ExportNote[]; folders: ExportFolder[] }> {
  const notesPath = ws(deps.workspace, `/notes?deleted=exclude&limit=${pageSize}`);
  if (!deps.pageMode) {
    const [notes, folders] = await Promise.all([
      readAll<ExportNote>(deps, notesPath),
      deps.read<{ items?: ExportFolder[] }>(ws(deps.workspace, '/collections')).then((a) => a.items ?? []),
    ]);
    return { notes, folders };
  }
  let textBytes = 0;
  let count = 0;
  const pages = await readAll<ExportNote>(deps, notesPath, (_all, page) => {
    for (const note of page) {
      textBytes += utf8Length(note.body ?? '');
      if (count >= exportLimits.pages || textBytes > exportLimits.pageTextBytes) throw new Error(exportMessages.pageLimit);
      count += 1;
    }
    deps.status(exportMessages.preparingPages(count));
  });
  return { notes: pages, folders: pageFolders(pages) };
}

function dateStamp(date: Date): string {
  return date.toISOString().slice(0, 10);
}

/** Runs one export; resolves with the final status line, or rejects with the message to show. */
export async function runExport(deps: ExportDeps): Promise<string> {
  const startedAt = deps.now();
  const check = () => {
    if (deps.signal?.aborted) throw new ExportCancelled();
  };
  deps.status(exportMessages.preparing);
  deps.progress(null);
  await deps.waitForSync(deps.workspace);
  check();

  const { notes, folders } = await readNotes(deps);
  check();
  const set = buildExportSet({
    workspace: deps.workspace,
    notes,
    folders,
    keepStructure: deps.keepStructure,
    startedAt,
    folderOfNote: deps.pageMode ? (note) => note.parent_id ?? null : undefined,
  });

  deps.status(exportMessages.drawings);
  const report = (done: number, total: number) => deps.progress({ done, total });
  await addDrawings(
    set,
    (id) => deps.read<DrawingData>(ws(deps.workspace, `/notes/${encodeURIComponent(id)}/drawing`)),
    report,
    deps.signal,
  );

  deps.status(exportMessages.attachments);
  deps.progress(null);
  const files = await readAll<ExportFile>(deps, ws(deps.workspace, `/files?limit=${pageSize}`));
  check();
  await addAttachments(
    set,
    files,
    async (id): Promise<FileContent> => {
      const { bytes, type } = await deps.readBytes(ws(deps.workspace, `/files/${encodeURIComponent(id)}/content`));
      return { base64: toBase64(bytes), size: bytes.length, type };
    },
    report,
    deps.signal,
  );
  check();
  deps.progress(null);

  let status: string;
  if (deps.exportWorkspace) {
    const folder = await deps.exportWorkspace(set.entries);
    if (folder === '') return exportMessages.cancelled;
    status = exportMessages.exported(set.noteCount, folder);
  } else {
    deps.download(`Pindral-${dateStamp(deps.now())}.zip`, zipExport(set.entries));
    status = exportMessages.downloaded(set.noteCount, set.folderCount);
  }
  if (set.adjusted > 0) status += exportMessages.adjusted(set.adjusted);
  return status;
}

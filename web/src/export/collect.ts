// Turns one workspace into the list of files and folders of an export: one Markdown file per
// note, one scene file plus a PNG preview per drawing, the uploaded attachments, the folder tree
// (optional) and the manifest that maps every exported item back to its identifier. Links between
// notes, embedded drawings and attached files become relative paths, so the tree stays navigable
// in other Markdown tools. Nothing here reads the service or touches the page: the caller hands
// in what it read and the functions that fetch drawings and files.
import { exportContent } from '../editor/export';
import type { ExportEntry } from '../host/host';
import { exportMessages } from './messages';
import {
  attachmentsFolder,
  drawingsFolder,
  exportName,
  folderOf,
  joinPath,
  manifestPath,
  PathPlacer,
  relativePath,
  splitExtension,
} from './names';
import { utf8Length } from '../secure/records';

/** A note or drawing as the service lists it, with its body. */
export interface ExportNote {
  id: string;
  workspace_id: string;
  title?: string | null;
  body?: string | null;
  kind?: string | null;
  collection_id: string | null;
  parent_id?: string | null;
  deleted_at?: string | null;
  revision: number;
  created_at: string;
  updated_at?: string | null;
}

export interface ExportFolder {
  id: string;
  workspace_id: string;
  name: string;
  parent_id: string | null;
}

/** One entry of the workspace's file list. */
export interface ExportFile {
  id: string;
  name?: string | null;
  type?: string | null;
  size?: number;
  status?: string;
  collection_id?: string | null;
}

/** A drawing's stored scene and its preview as a PNG data URL (null when it has none). */
export interface DrawingData {
  scene: unknown;
  preview: string | null;
}

/** A file's content as fetched: standard Base64, its size in bytes and media type. */
export interface FileContent {
  base64: string;
  size: number;
  type: string;
}

export interface ManifestFolder {
  id: string;
  name: string;
  parent_id: string | null;
  path: string;
}

export interface ManifestNote {
  id: string;
  title?: string;
  path: string;
  collection_id: string | null;
  revision: number;
  created_at: string;
  updated_at: string | null;
  kind?: 'drawing';
  scene_path?: string;
  preview_path?: string;
}

export interface ManifestFile {
  id: string;
  path: string;
  name: string | null;
  type: string;
  size: number;
}

export interface Manifest {
  format: 1;
  exported_at: string;
  folders: ManifestFolder[];
  notes: ManifestNote[];
  files?: ManifestFile[];
}

export interface ExportSet {
  entries: ExportEntry[];
  noteCount: number;
  folderCount: number;
  adjusted: number;
  manifest: Manifest;
  /** Where the manifest sits in `entries`. */
  manifestIndex: number;
  /** Exported folders by identifier, with their export path ("" when the structure is off). */
  folderPaths: Map<string, string>;
  /** Exported notes and drawings by identifier: their entry and manifest record. */
  exported: Map<string, { entry: ExportEntry; record: ManifestNote; note: ExportNote }>;
  placer: PathPlacer;
}

export interface BuildInput {
  workspace: string;
  notes: ExportNote[];
  folders: ExportFolder[];
  keepStructure: boolean;
  /** The export's start, for the manifest. */
  startedAt: Date;
  /** Which folder a note lies in: its collection, or its parent page in a pages workspace. */
  folderOfNote?: (note: ExportNote) => string | null;
}

/** Entries and bytes the page allows, a little below what the host accepts. */
export const exportLimits = {
  entriesBeforeManifest: 209_999,
  noteTextBytes: 104_857_600,
  totalBytes: 110_100_480,
  entriesWithDrawings: 209_995,
  entriesWithAttachments: 209_999,
  pages: 100_000,
  pageTextBytes: 94_371_840,
};

const drawingSuffix = /\.excalidraw$/i;
const folderDepthLimit = 64;

export class ExportCancelled extends Error {
  constructor() {
    super(exportMessages.cancelled);
    this.name = 'ExportCancelled';
  }
}

function checkCancelled(signal?: AbortSignal): void {
  if (signal?.aborted) throw new ExportCancelled();
}

function compareText(a: string, b: string): number {
  return a.localeCompare(b);
}

function byId(a: { id: string }, b: { id: string }): number {
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

export function isDrawing(note: Pick<ExportNote, 'kind'>): boolean {
  return note.kind === 'drawing';
}

/** A drawing's title without the file ending some titles carry. */
export function drawingTitle(title: string): string {
  return title.replace(drawingSuffix, '');
}

/** Folders ordered as a tree: siblings by name, then identifier; parents before children. */
export function orderFolders(folders: ExportFolder[]): Array<{ folder: ExportFolder; depth: number }> {
  const ids = new Set(folders.map((f) => f.id));
  for (const folder of folders) {
    if (folder.parent_id !== null && folder.parent_id !== undefined && !ids.has(folder.parent_id)) {
      throw new Error(exportMessages.parentMissing);
    }
  }
  const children = new Map<string | null, ExportFolder[]>();
  for (const folder of folders) {
    const parent = folder.parent_id ?? null;
    const list = children.get(parent) ?? [];
    list.push(folder);
    children.set(parent, list);
  }
  for (const list of children.values()) list.sort((a, b) => compareText(a.name, b.name) || compareText(a.id, b.id));

  const ordered: Array<{ folder: ExportFolder; depth: number }> = [];
  const reached = new Set<string>();
  // An explicit stack: a hierarchy that is too deep must end in its message, not a stack overflow.
  const stack: Array<{ folder: ExportFolder; depth: number }> = (children.get(null) ?? []).map((folder) => ({ folder, depth: 0 })).reverse();
  while (stack.length > 0) {
    const { folder, depth } = stack.pop()!;
    if (reached.has(folder.id)) throw new Error(exportMessages.cycle);
    if (depth >= folderDepthLimit) throw new Error(exportMessages.tooDeep);
    reached.add(folder.id);
    ordered.push({ folder, depth });
    const below = children.get(folder.id) ?? [];
    for (let i = below.length - 1; i >= 0; i -= 1) stack.push({ folder: below[i], depth: depth + 1 });
  }
  if (ordered.length !== folders.length) throw new Error(exportMessages.cycleOrDuplicate);
  return ordered;
}

/**
 * In a pages workspace the folders are the pages themselves: every page that is not a drawing,
 * and every drawing that has pages below it, becomes a folder named after its title.
 */
export function pageFolders(pages: ExportNote[]): ExportFolder[] {
  const parents = new Set(pages.map((p) => p.parent_id).filter((id): id is string => typeof id === 'string'));
  return pages
    .filter((page) => !isDrawing(page) || parents.has(page.id))
    .map((page) => {
      const title = isDrawing(page) ? drawingTitle(page.title ?? '') : (page.title ?? '');
      return { id: page.id, workspace_id: page.workspace_id, name: title === '' ? 'Untitled' : title, parent_id: page.parent_id ?? null };
    });
}

// [[target]] or [[target|label]], with no closing bracket or line break inside.
const wikiLink = /\[\[([^\]\n|]+)(?:\|([^\]\n]*))?\]\]/g;

function linkKey(text: string): string {
  return text.normalize('NFKC').trim().toLowerCase();
}

function escapeLabel(text: string): string {
  return text.replace(/[[\]\\]/g, (c) => '\\' + c);
}

function rewriteWikiLinks(set: ExportSet, byTitle: Map<string, string>): void {
  for (const { entry } of set.exported.values()) {
    if (!entry.path.endsWith('.md')) continue;
    const from = folderOf(entry.path);
    entry.contents = entry.contents.replace(wikiLink, (whole, target: string, label: string | undefined) => {
      const path = byTitle.get(linkKey(target));
      if (path === undefined) return whole;
      return `[${escapeLabel(label ?? target)}](${relativePath(from, path)})`;
    });
  }
}

/**
 * Builds the export's folders, notes and drawings (scenes come later, with `addDrawings`), with
 * the note links rewritten and the manifest without its files.
 */
export function buildExportSet(input: BuildInput): ExportSet {
  const { workspace, keepStructure } = input;
  for (const item of [...input.folders, ...input.notes]) {
    if (item.workspace_id !== workspace) throw new Error(exportMessages.otherWorkspace);
  }
  const placer = new PathPlacer();
  const entries: ExportEntry[] = [];
  const folderPaths = new Map<string, string>();
  const manifestFolders: ManifestFolder[] = [];
  let adjusted = 0;
  let folderCount = 0;

  for (const { folder } of orderFolders(input.folders)) {
    let path = '';
    if (keepStructure) {
      const parentPath = folder.parent_id ? (folderPaths.get(folder.parent_id) ?? '') : '';
      path = placer.place(parentPath, exportName(folder.name, 'Folder'), '');
      if (path.slice(path.lastIndexOf('/') + 1) !== folder.name) adjusted += 1;
      entries.push({ path, contents: '', directory: true });
      folderCount += 1;
    }
    folderPaths.set(folder.id, path);
    manifestFolders.push({ id: folder.id, name: folder.name, parent_id: folder.parent_id ?? null, path });
  }

  const folderOfNote = input.folderOfNote ?? ((note: ExportNote) => note.collection_id);
  const notes = input.notes.filter((note) => !note.deleted_at).sort(byId);
  const exported: ExportSet['exported'] = new Map();
  const manifestNotes: ManifestNote[] = [];
  const byTitle = new Map<string, string>();
  let textBytes = 0;
  for (const note of notes) {
    if (exported.has(note.id)) throw new Error(exportMessages.duplicateNote);
    const folderId = folderOfNote(note) ?? null;
    if (folderId !== null && !folderPaths.has(folderId)) throw new Error(exportMessages.noteFolderMissing);
    const drawing = isDrawing(note);
    const ownTitle = note.title === null || note.title === undefined || note.title === '' ? 'Untitled' : note.title;
    const title = drawing ? drawingTitle(ownTitle) : ownTitle;
    const extension = drawing ? '.excalidraw' : '.md';
    const parent = keepStructure && folderId !== null ? (folderPaths.get(folderId) ?? '') : '';
    const path = placer.place(parent, exportName(title, 'Untitled'), extension);
    if (path.slice(path.lastIndexOf('/') + 1) !== title + extension) adjusted += 1;
    const entry: ExportEntry = { path, contents: drawing ? '' : exportContent(note.body ?? ''), directory: false };
    textBytes += utf8Length(entry.contents);
    entries.push(entry);
    const record: ManifestNote = {
      id: note.id,
      ...(typeof note.title === 'string' ? { title: note.title } : {}),
      path,
      collection_id: note.collection_id ?? null,
      revision: note.revision,
      created_at: note.created_at,
      updated_at: note.updated_at ?? null,
    };
    manifestNotes.push(record);
    exported.set(note.id, { entry, record, note });
    for (const key of new Set([linkKey(note.title ?? ''), linkKey(title)])) {
      if (key !== '' && !byTitle.has(key)) byTitle.set(key, path);
    }
  }

  const set: ExportSet = {
    entries,
    noteCount: notes.length,
    folderCount,
    adjusted,
    manifest: { format: 1, exported_at: input.startedAt.toISOString(), folders: manifestFolders, notes: manifestNotes },
    manifestIndex: -1,
    folderPaths,
    exported,
    placer,
  };
  rewriteWikiLinks(set, byTitle);
  if (entries.length > exportLimits.entriesBeforeManifest || textBytes > exportLimits.noteTextBytes) {
    throw new Error(exportMessages.tooLargeForSet);
  }
  set.manifestIndex = entries.length;
  entries.push({ path: manifestPath, contents: manifestText(set.manifest), directory: false });
  return set;
}

export function manifestText(manifest: Manifest): string {
  return JSON.stringify(manifest, null, 2) + '\n';
}

/** Text bytes plus decoded Base64 bytes of every entry: what the host counts against its limit. */
export function runningTotal(entries: ExportEntry[]): number {
  let total = 0;
  for (const entry of entries) {
    total += utf8Length(entry.contents);
    if (entry.base64) total += Math.ceil((entry.base64.length * 3) / 4);
  }
  return total;
}

/** A transparent 1×1 PNG, the preview of a drawing that has none stored. */
export const placeholderPreview =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

const pngDataUrl = /^data:image\/png;base64,([A-Za-z0-9+/]*={0,2})$/;

export function base64Size(base64: string): number {
  const padding = base64.endsWith('==') ? 2 : base64.endsWith('=') ? 1 : 0;
  return (base64.length / 4) * 3 - padding;
}

export interface Progress {
  (done: number, total: number): void;
}

// How many drawings or files are fetched at once: each answer is still taken in order, so the
// export is the same, but the requests' round trips overlap.
const fetchWidth = 6;

/** The answers of `load` for each item, in the items' order, with up to `width` requests in flight. */
export async function* inOrder<T, R>(items: readonly T[], load: (item: T) => Promise<R>, width = fetchWidth): AsyncGenerator<R> {
  const inFlight: Promise<R>[] = [];
  let next = 0;
  const fill = () => {
    while (next < items.length && inFlight.length < width) {
      const answer = load(items[next++]);
      // A failure is reported when its turn comes; one fetched ahead of a failure before it is dropped.
      answer.catch(() => {});
      inFlight.push(answer);
    }
  };
  fill();
  while (inFlight.length > 0) {
    const answer = await inFlight.shift()!;
    fill();
    yield answer;
  }
}

// ![alt](pindral-drawing:ID) or ![alt](pindral-drawing:ID "title").
const drawingEmbed = /(!\[[^\]\n]*\]\(\s*)pindral-drawing:([A-Za-z0-9_-]+)((?:\s+(?:"[^"\n]*"|'[^'\n]*'|\([^)\n]*\)))?\s*\))/gi;

/** Adds every exported drawing's scene and preview, then points embeds at the previews. */
export async function addDrawings(
  set: ExportSet,
  load: (id: string) => Promise<DrawingData>,
  progress: Progress = () => {},
  signal?: AbortSignal,
): Promise<void> {
  const drawings = [...set.exported.values()].filter(({ note }) => isDrawing(note));
  let total = runningTotal(set.entries);
  const previews = new Map<string, string>();
  let done = 0;
  const loaded = inOrder(drawings, ({ note }) => load(note.id));
  for (const { note, entry, record } of drawings) {
    checkCancelled(signal);
    const data = (await loaded.next()).value as DrawingData;
    checkCancelled(signal);
    const scene = JSON.stringify(data.scene ?? null, null, 2);
    const stored = typeof data.preview === 'string' ? pngDataUrl.exec(data.preview)?.[1] : undefined;
    const preview = stored && stored !== '' ? stored : placeholderPreview;
    total += utf8Length(scene) + base64Size(preview);
    if (total > exportLimits.totalBytes || set.entries.length > exportLimits.entriesWithDrawings) {
      throw new Error(exportMessages.tooLargeWithDrawings);
    }
    entry.contents = scene;
    const previewPath = `${drawingsFolder}/${note.id}.png`;
    set.placer.take(previewPath);
    set.entries.push({ path: previewPath, contents: '', directory: false, base64: preview });
    record.kind = 'drawing';
    record.scene_path = entry.path;
    record.preview_path = previewPath;
    previews.set(note.id.toLowerCase(), previewPath);
    progress(++done, drawings.length);
  }
  if (previews.size === 0) return;
  for (const { entry } of set.exported.values()) {
    if (!entry.path.endsWith('.md')) continue;
    const from = folderOf(entry.path);
    entry.contents = entry.contents.replace(drawingEmbed, (whole, head: string, id: string, tail: string) => {
      const path = previews.get(id.toLowerCase());
      return path === undefined ? whole : head + relativePath(from, path) + tail;
    });
  }
  set.entries[set.manifestIndex].contents = manifestText(set.manifest);
}

// Link and image targets that name an uploaded file: ](pindral-file:ID
const fileTarget = /\]\(\s*<?pindral-file:([A-Za-z0-9_-]+)/gi;

/** Files the exported notes link to or embed, by lower-cased identifier, in order of appearance. */
export function referencedFiles(set: ExportSet): string[] {
  const ids = new Set<string>();
  for (const { entry } of set.exported.values()) {
    if (!entry.path.endsWith('.md')) continue;
    for (const match of entry.contents.matchAll(fileTarget)) ids.add(match[1].toLowerCase());
  }
  return [...ids];
}

const imageExtensions: Record<string, string> = { 'image/png': 'png', 'image/jpeg': 'jpg', 'image/gif': 'gif', 'image/webp': 'webp' };

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/**
 * Adds the attachments: every ready file of the workspace's list and every file a note refers to,
 * each under its own name in its folder (or "_attachments/" for a file the list does not have),
 * and points the notes' references at them. Completes the manifest.
 */
export async function addAttachments(
  set: ExportSet,
  files: ExportFile[],
  fetchFile: (id: string) => Promise<FileContent>,
  progress: Progress = () => {},
  signal?: AbortSignal,
): Promise<void> {
  const listed = new Map<string, ExportFile>();
  for (const file of files) if (file.status === 'ready') listed.set(file.id.toLowerCase(), file);
  const wanted = [...listed.keys()];
  for (const id of referencedFiles(set)) if (!listed.has(id)) wanted.push(id);

  const records: ManifestFile[] = [];
  set.manifest.files = records;
  set.entries[set.manifestIndex].contents = manifestText(set.manifest);
  let total = runningTotal(set.entries);
  if (total > exportLimits.totalBytes) throw new Error(exportMessages.tooLargeWithManifest);

  const takenPaths = new Set(set.entries.map((e) => e.path.toLocaleLowerCase('en')));
  const isTaken = (path: string) => takenPaths.has(path.toLocaleLowerCase('en')) || set.placer.has(path);
  const placed = new Map<string, string>();
  let done = 0;
  const fetched = inOrder(wanted, (id) => fetchFile(listed.get(id)?.id ?? id));
  for (const id of wanted) {
    checkCancelled(signal);
    const file = listed.get(id);
    const content = (await fetched.next()).value as FileContent;
    checkCancelled(signal);
    total += content.size;
    if (total > exportLimits.totalBytes || set.entries.length >= exportLimits.entriesWithAttachments) {
      throw new Error(exportMessages.tooLargeWithDrawings);
    }
    const type = file?.type || content.type || 'application/octet-stream';
    let path: string;
    if (file) {
      const folderId = file.collection_id ?? null;
      if (folderId !== null && !set.folderPaths.has(folderId)) throw new Error(exportMessages.fileFolderMissing);
      const parent = folderId === null ? '' : (set.folderPaths.get(folderId) ?? '');
      const [base, extension] = splitExtension(exportName(file.name ?? '', 'Attachment'));
      path = joinPath(parent, base + extension);
      for (let counter = 2; isTaken(path); counter += 1) path = joinPath(parent, `${base} (${counter})${extension}`);
    } else {
      path = `${attachmentsFolder}/${id}.${imageExtensions[type.split(';')[0].trim().toLowerCase()] ?? 'bin'}`;
    }
    takenPaths.add(path.toLocaleLowerCase('en'));
    set.placer.take(path);
    set.entries.push({ path, contents: '', directory: false, base64: content.base64 });
    records.push({ id: file?.id ?? id, path, name: file?.name ?? null, type, size: content.size });
    placed.set(id, path);
    progress(++done, wanted.length);
  }

  if (placed.size > 0) {
    const reference = new RegExp(`pindral-file:(${[...placed.keys()].map(escapeRegExp).join('|')})(?![A-Za-z0-9_-])`, 'gi');
    for (const { entry } of set.exported.values()) {
      if (!entry.path.endsWith('.md')) continue;
      const from = folderOf(entry.path);
      entry.contents = entry.contents.replace(reference, (whole, id: string) => {
        const path = placed.get(id.toLowerCase());
        return path === undefined ? whole : relativePath(from, path);
      });
    }
  }
  set.entries[set.manifestIndex].contents = manifestText(set.manifest);
}

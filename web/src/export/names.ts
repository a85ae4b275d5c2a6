// Names and paths inside a workspace export: every name must be accepted by the file systems the
// export may land on (and by the host, which refuses the rest), stay within 80 bytes, and never
// collide with another name of the same folder, ignoring case.

/** Root names the export keeps for itself: no folder, note or drawing takes them. */
export const manifestPath = '_pindral-export.json';
export const attachmentsFolder = '_attachments';
export const drawingsFolder = '_drawings';
export const reservedRootNames = [manifestPath, attachmentsFolder, drawingsFolder] as const;

import { utf8Length } from '../secure/records';

const maxNameBytes = 80;
// Control characters and the characters that Windows, macOS or the host refuse in a name.
const replaced = /[\u0000-\u001f\u007f<>:"/\\|?*]/g;
const deviceName = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?$/i;

function trimEnd(text: string): string {
  return text.replace(/[. ]+$/u, '');
}

/** The name an item gets on disk; `fallback` stands in when nothing usable is left. */
export function exportName(name: string, fallback: string): string {
  let out = name.normalize('NFC').replace(replaced, '_').trim().replace(/^\.+/u, '');
  out = trimEnd(out);
  if (out === '') return fallback;
  if (deviceName.test(out)) out = '_' + out;
  let bytes = 0;
  let kept = '';
  for (const char of out) {
    const size = utf8Length(char);
    if (bytes + size > maxNameBytes) break;
    bytes += size;
    kept += char;
  }
  kept = trimEnd(kept);
  return kept === '' ? fallback : kept;
}

export function joinPath(parent: string, name: string): string {
  return parent === '' ? name : `${parent}/${name}`;
}

function foldCase(path: string): string {
  return path.toLocaleLowerCase('en');
}

/**
 * Hands out unique paths: "Plan.md", then "Plan (2).md", "Plan (3).md" in the same folder.
 * Paths compare without case, as the usual desktop file systems do.
 */
export class PathPlacer {
  private readonly taken = new Set<string>(reservedRootNames.map(foldCase));

  place(parent: string, base: string, extension: string): string {
    let candidate = base + extension;
    for (let counter = 2; this.taken.has(foldCase(joinPath(parent, candidate))); counter += 1) {
      candidate = `${base} (${counter})${extension}`;
    }
    const path = joinPath(parent, candidate);
    this.taken.add(foldCase(path));
    return path;
  }

  has(path: string): boolean {
    return this.taken.has(foldCase(path));
  }

  take(path: string): void {
    this.taken.add(foldCase(path));
  }
}

/** The relative link from a file in `fromFolder` to `target`, each name percent-encoded. */
export function relativePath(fromFolder: string, target: string): string {
  const from = fromFolder === '' ? [] : fromFolder.split('/');
  const to = target.split('/');
  let shared = 0;
  while (shared < from.length && shared < to.length - 1 && from[shared] === to[shared]) shared += 1;
  const up = '../'.repeat(from.length - shared);
  return up + to.slice(shared).map(encodeURIComponent).join('/');
}

export function folderOf(path: string): string {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? '' : path.slice(0, slash);
}

/** The part of a file name from its last dot on, unless that dot is the first character. */
export function splitExtension(name: string): [string, string] {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
}

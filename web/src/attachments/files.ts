// Uploading a note's attachments and reading them back. Files are checked here before anything
// is sent (the service checks the same again): at most 5 MiB, no pages or scripts, and contents
// that agree with the file's name and type.
import { readServiceBytes } from '../export/service';
import type { RequestSession, ServiceClient } from '../net/request';
import { settings } from '../settings';

export const maxAttachmentBytes = 5 * 1024 * 1024;
export const attachmentTooLarge = 'Files can be at most 5 MiB.';
export const attachmentForbidden = 'Web pages, SVG images and scripts cannot be attached.';
export const attachmentMismatch = 'The file’s contents do not match its name or type.';

export interface StoredFile {
  id: string;
  name: string;
  type: string;
  size: number;
}

/** A note's files, as the editor reaches them. */
export interface NoteFiles {
  upload(file: File): Promise<StoredFile>;
  info(id: string): Promise<StoredFile>;
  read(id: string): Promise<Blob>;
}

const byEnding: Record<string, string> = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', pdf: 'application/pdf',
  csv: 'text/csv', txt: 'text/plain', md: 'text/markdown', json: 'application/json', zip: 'application/zip',
  xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', xls: 'application/vnd.ms-excel',
  ods: 'application/vnd.oasis.opendocument.spreadsheet', docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
};
const forbiddenTypes = new Set(['text/html', 'application/xhtml+xml', 'image/svg+xml', 'text/javascript', 'application/javascript', 'application/ecmascript', 'text/ecmascript']);
const forbiddenEndings = new Set(['html', 'htm', 'xhtml', 'svg', 'svgz', 'js', 'mjs']);
const sniffed = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'application/pdf']);

function ending(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

/** The media type to send: the browser's when it gave one, else the one the name suggests. */
export function attachmentType(name: string, given: string): string {
  const type = given.split(';')[0].trim().toLowerCase();
  if (type) return type;
  return byEnding[ending(name)] ?? 'application/octet-stream';
}

/** What the first bytes show: one of the recognised images or PDF, or null. */
export function sniff(head: Uint8Array): string | null {
  const text = (from: number, to: number) => String.fromCharCode(...head.subarray(from, to));
  if (head.length >= 8 && [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a].every((b, i) => head[i] === b)) return 'image/png';
  if (head.length >= 3 && head[0] === 0xff && head[1] === 0xd8 && head[2] === 0xff) return 'image/jpeg';
  if (head.length >= 6 && /^GIF8[79]a$/.test(text(0, 6))) return 'image/gif';
  if (head.length >= 12 && text(0, 4) === 'RIFF' && text(8, 12) === 'WEBP') return 'image/webp';
  if (head.length >= 5 && text(0, 5) === '%PDF-') return 'application/pdf';
  return null;
}

/** The reason a file cannot be attached, or null when it can. */
export function attachmentProblem(name: string, type: string, size: number, head: Uint8Array): string | null {
  if (size > maxAttachmentBytes) return attachmentTooLarge;
  if (forbiddenTypes.has(type) || forbiddenEndings.has(ending(name))) return attachmentForbidden;
  const actual = sniff(head);
  if (sniffed.has(type) && actual !== type) return attachmentMismatch;
  const named = byEnding[ending(name)];
  if (named && sniffed.has(named) && actual !== named) return attachmentMismatch;
  return null;
}

function base64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export class AttachmentError extends Error {}

/** The files of one note of one workspace, through the page's request helper and sign-in. */
export function noteFiles(client: ServiceClient, session: RequestSession, workspace: string, noteId: string): NoteFiles {
  const base = `/workspaces/${encodeURIComponent(workspace)}/files`;
  const fileId = (id: string) => {
    if (!/^[A-Za-z0-9_-]{1,64}$/.test(id)) throw new AttachmentError('This attachment link is not valid.');
    return id;
  };
  return {
    async upload(file) {
      const type = attachmentType(file.name, file.type);
      // The size is checked before the file is read at all.
      if (file.size > maxAttachmentBytes) throw new AttachmentError(attachmentTooLarge);
      const bytes = new Uint8Array(await file.arrayBuffer());
      const problem = attachmentProblem(file.name, type, bytes.length, bytes.subarray(0, 16));
      if (problem) throw new AttachmentError(problem);
      return client.request<StoredFile>(base, 'POST', { name: file.name, type, content_base64: base64(bytes), note_id: noteId });
    },
    info: async (id) => client.request<StoredFile>(`${base}/${fileId(id)}`),
    async read(id) {
      const env = { apiOrigin: settings.apiOrigin, client, session, fetch: window.fetch.bind(window), online: () => navigator.onLine };
      const { bytes, type } = await readServiceBytes(env, `${base}/${fileId(id)}/content`);
      return new Blob([bytes as Uint8Array<ArrayBuffer>], { type: type.split(';')[0] || 'application/octet-stream' });
    },
  };
}

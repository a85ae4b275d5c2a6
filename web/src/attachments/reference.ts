// How a note refers to an uploaded file: an image embed or a link whose target is "pindral-file:"
// and the file's identifier. Exports rewrite exactly these targets into relative paths.
export const attachmentScheme = 'pindral-file:';

const reference = /^pindral-file:([A-Za-z0-9_-]{1,64})$/i;

export function isAttachmentUrl(url: string): boolean {
  return reference.test(url.trim());
}

/** The file identifier named by a link or image target, or null. */
export function attachmentId(url: string | null | undefined): string | null {
  const match = reference.exec((url ?? '').trim());
  return match ? match[1].toLowerCase() : null;
}

export function attachmentUrl(id: string): string {
  return attachmentScheme + id;
}

/** Types shown inline in the note, as pictures. */
export const inlineImageTypes = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp']);

/** What the editor inserts for an uploaded file: a picture for images, else a link. */
export function attachmentContent(file: { id: string; name: string; type: string }): Record<string, unknown> {
  const target = attachmentUrl(file.id);
  if (inlineImageTypes.has(file.type)) return { type: 'image', attrs: { src: target, alt: file.name } };
  return { type: 'text', text: file.name, marks: [{ type: 'link', attrs: { href: target } }] };
}

export type ViewerKind = 'image' | 'pdf' | 'spreadsheet' | 'file';

const spreadsheetTypes = new Set([
  'text/csv',
  'application/vnd.ms-excel',
  'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  'application/vnd.oasis.opendocument.spreadsheet',
]);

/** How an attachment is opened, from its stored media type. */
export function viewerKind(type: string): ViewerKind {
  const plain = type.split(';')[0].trim().toLowerCase();
  if (inlineImageTypes.has(plain)) return 'image';
  if (plain === 'application/pdf') return 'pdf';
  if (spreadsheetTypes.has(plain)) return 'spreadsheet';
  return 'file';
}

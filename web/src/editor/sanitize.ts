// Pasted content: HTML from the clipboard is sanitised before the editor reads it, and pastes too
// large for a note are refused with a message instead of freezing the window.
import DOMPurify from 'dompurify';

/** A note's body holds at most 4 MiB on the service; a paste alone may take a quarter of it. */
export const maxPasteCharacters = 1_048_576;

export const pasteTooLarge = 'This paste is too large for a note (more than 1 MB). Paste it in smaller parts.';

/** Keeps the markup the editor understands and drops scripts, handlers, frames and styles. */
export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ['style', 'script', 'iframe', 'object', 'embed', 'form', 'input', 'button', 'textarea', 'select', 'svg', 'math'],
    FORBID_ATTR: ['style', 'class', 'id'],
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|data:image\/(?:png|gif|jpeg|webp);|#|\/)/i,
  });
}

export function pasteIsTooLarge(data: Pick<DataTransfer, 'getData'> | null): boolean {
  if (!data) return false;
  return data.getData('text/plain').length > maxPasteCharacters || data.getData('text/html').length > maxPasteCharacters * 4;
}

// Previews of drawings embedded in notes: how the editor reads a drawing's stored preview. The
// workspace view sets the loader for the workspace in view. This module stays free of the editor's
// code, so the workspace shell can use it without loading the editor at start-up.
const embedTarget = /^pindral-drawing:([A-Za-z0-9_-]+)$/i;

export function embeddedDrawingId(src: unknown): string | null {
  return typeof src === 'string' ? (embedTarget.exec(src.trim())?.[1] ?? null) : null;
}

/** Reads a drawing's preview as a data URL, or null when it has none. */
export type PreviewLoader = (id: string) => Promise<string | null>;

let loader: PreviewLoader | null = null;
const previews = new Map<string, Promise<string | null>>();

/** Sets how previews are read (the workspace view does, for the workspace in view). */
export function usePreviewLoader(next: PreviewLoader | null): void {
  loader = next;
  previews.clear();
}

/** Forgets a drawing's preview, so embeds opened later read the newly saved one. */
export function forgetPreview(id: string): void {
  previews.delete(id);
}

export function drawingPreview(id: string): Promise<string | null> {
  if (!loader) return Promise.resolve(null);
  let found = previews.get(id);
  if (!found) {
    found = loader(id).catch(() => null);
    previews.set(id, found);
    // A failed read is not kept: the next embed of the drawing tries again.
    void found.then((url) => url === null && previews.get(id) === found && previews.delete(id));
  }
  return found;
}

// Which elements a preview still has to draw when the previous preview is kept. The usual edit of
// a drawing adds a shape on top of the others; its preview is then the previous picture with the
// new shapes drawn over it, which the editor's export can draw alone, instead of drawing (and
// generating every hand-drawn line of) thousands of elements again. Anything else (an element
// changed, removed or reordered, the drawing's bounds or look changed, images, frames, embeds)
// needs the whole picture drawn again.

/** An element as the editor hands it out; only these fields are read here. */
export interface SceneElement {
  readonly id: string;
  readonly type: string;
  readonly version: number;
  readonly versionNonce: number;
  readonly frameId?: string | null;
  readonly containerId?: string | null;
}

/** Scene bounds: [minX, minY, maxX, maxY]. */
export type Bounds = readonly [number, number, number, number];

/** What a drawn preview shows: its elements (as versions), bounds and look. */
export interface DrawnLayers {
  readonly drawn: readonly { id: string; version: number; versionNonce: number }[];
  readonly bounds: Bounds;
  readonly look: string;
}

// Types whose picture depends on more than the element (loaded images, frame clipping and
// labels, embedded pages): a drawing with any of them is always drawn whole.
const wholeOnly = new Set(['image', 'frame', 'magicframe', 'iframe', 'embeddable']);

export function drawnLayers(elements: readonly SceneElement[], bounds: Bounds, look: string): DrawnLayers {
  return { drawn: elements.map(({ id, version, versionNonce }) => ({ id, version, versionNonce })), bounds, look };
}

/**
 * The elements added on top of what `previous` shows, in order, when everything it shows is
 * unchanged; null when the picture has to be drawn whole.
 */
export function addedOnTop(previous: DrawnLayers | null, elements: readonly SceneElement[], bounds: Bounds, look: string): SceneElement[] | null {
  if (!previous || previous.look !== look || elements.length < previous.drawn.length) return null;
  if (bounds.some((value, i) => value !== previous.bounds[i]) || !(bounds[2] - bounds[0] >= 1 && bounds[3] - bounds[1] >= 1)) return null;
  for (let i = 0; i < previous.drawn.length; i += 1) {
    const was = previous.drawn[i];
    const now = elements[i];
    if (now.id !== was.id || now.version !== was.version || now.versionNonce !== was.versionNonce) return null;
    if (wholeOnly.has(now.type)) return null;
  }
  const added = elements.slice(previous.drawn.length);
  const addedIds = new Set(added.map((e) => e.id));
  for (const element of added) {
    if (wholeOnly.has(element.type) || element.frameId) return null;
    // A label is drawn right after its container: only with a container drawn in the same layer.
    if (element.containerId && !addedIds.has(element.containerId)) return null;
  }
  return added;
}

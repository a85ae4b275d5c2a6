// The editor's module (Tiptap, ProseMirror, the Markdown parser, highlight.js) is the largest part
// of opening a note after reading it. Once a list of notes is on screen the page fetches and runs
// it in the background, so the first note opened finds it ready and its parser warmed up. This
// file imports nothing else: the list that calls it is part of the page's start.

let started = false;

/** Loads the editor's module once the frame being drawn is painted; later calls do nothing. */
export function preloadEditor(): void {
  if (started) return;
  started = true;
  const load = () => void import('./Editor.svelte').catch(() => (started = false));
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(load, 0));
  else setTimeout(load, 0);
}

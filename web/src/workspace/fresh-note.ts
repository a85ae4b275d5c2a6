// The note or drawing just made with "New note" (button, menu or Ctrl+N): its pane puts the caret
// in its title once, so the user names it at once instead of typing into the button that made it.
let fresh: string | null = null;

export function markFresh(id: string): void {
  fresh = id;
}

/** True once for the note last marked fresh. */
export function takeFresh(id: string): boolean {
  if (fresh !== id) return false;
  fresh = null;
  return true;
}

// Window commands of the desktop app, for the views that offer them: a screen in a new window,
// an embedded artifact over a whole window, closing a window with its last tab, printing, and
// the host menu's "New Note". Each works (or does nothing) in a browser as well.
import { hasHost, host, isMainWindow, type HostGlobals } from '../host/host';
import { currentPath } from '../navigation';

/** The fragment that asks a window to show its embedded artifact over the whole window. */
export const fullWindowFragment = '#full';

/** The event the host's "New Note" menu item dispatches on the focused page's window. */
export const newNoteEvent = 'pindral-new-note';

function globals(): HostGlobals {
  return globalThis as HostGlobals;
}

/** Whether "Open in new window" can be offered (only the desktop app opens windows). */
export function canOpenWindows(scope: HostGlobals = globals()): boolean {
  return hasHost(scope);
}

/** "Open in new window": the given screen (the current one by default) in a new window. */
export async function openInNewWindow(path: string = currentPath(), scope: HostGlobals = globals()): Promise<void> {
  if (!hasHost(scope)) return;
  await host(scope).OpenWindow(withoutFragment(path));
}

/** The full-window button of an embedded artifact. */
export async function openFullWindow(path: string = currentPath(), scope: HostGlobals = globals()): Promise<void> {
  if (!hasHost(scope)) return;
  await host(scope).OpenWindow(withoutFragment(path) + fullWindowFragment);
}

/** Whether this page was opened to show its artifact over the whole window. */
export function isFullWindow(hash: string = globalThis.location?.hash ?? ''): boolean {
  return hash === fullWindowFragment;
}

/**
 * To be called when the last tab of this window closes: a further window of the desktop app closes
 * with it; the main window (and a browser tab) stays.
 */
export async function lastTabClosed(scope: HostGlobals = globals()): Promise<void> {
  if (!hasHost(scope) || isMainWindow(scope)) return;
  await host(scope).CloseWindow();
}

/** Prints this window: through the host when it offers printing, else the browser's print. */
export async function printPage(
  scope: HostGlobals = globals(),
  browserPrint: () => void = () => globalThis.print(),
): Promise<void> {
  const app = scope.go?.main?.App;
  if (app && typeof app.PrintPage === 'function') {
    await app.PrintPage();
    return;
  }
  browserPrint();
}

/**
 * Runs `command` when the host's "New Note" menu item fires, unless `enabled` says the commands
 * are disabled at that moment. Returns the function that ends the subscription.
 */
export function onNewNote(
  command: () => void,
  enabled: () => boolean = () => true,
  target: Pick<EventTarget, 'addEventListener' | 'removeEventListener'> = globalThis,
): () => void {
  const listener = () => {
    if (enabled()) command();
  };
  target.addEventListener(newNoteEvent, listener);
  return () => target.removeEventListener(newNoteEvent, listener);
}

function withoutFragment(path: string): string {
  const hash = path.indexOf('#');
  return hash >= 0 ? path.slice(0, hash) : path;
}

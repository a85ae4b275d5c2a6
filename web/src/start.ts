// What the page does first, before the interface mounts: make sure a page on the local origin
// runs with the host bridge, and in the desktop app open the right screen.
import { hasHost, isMainWindow, type HostGlobals } from './host/host';
import { readRoute } from './routes';

/** The desktop app serves the web client from pindral-app://localhost. */
export const localScheme = 'pindral-app:';

/** Where the main window remembers the last screen it showed. */
export const lastScreenKey = 'pindral.last-screen.v1';
const maxLastScreenLength = 2048;

export interface StartEnvironment {
  location: Pick<Location, 'protocol' | 'pathname' | 'search' | 'replace'>;
  history: Pick<History, 'replaceState'>;
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  scope: HostGlobals;
}

export interface StartHooks {
  // The desktop-links module (deep links and links leaving the app) plugs in here; it is only
  // loaded when the host is present, so in a browser links behave as usual.
  loadDesktopLinks?: () => Promise<unknown>;
}

export type StartOutcome =
  /** The page went to the local origin's root to get the bridge; nothing else should run. */
  | { kind: 'reloading' }
  /** On the local origin without a bridge even at the root: the app cannot run. */
  | { kind: 'no-bridge' }
  | { kind: 'desktop'; path: string; mainWindow: boolean }
  | { kind: 'browser'; path: string };

// Only the desktop app serves pages on its own scheme, so a page there without the bridge was
// loaded in a way that skipped the host's page routes.
export function isLocalOrigin(location: Pick<Location, 'protocol'>): boolean {
  return location.protocol === localScheme;
}

/** Whether a remembered path may be reopened when the app starts on the root. */
export function isRestorableScreen(path: string): boolean {
  if (path.length > maxLastScreenLength) return false;
  if (path !== '/app' && !path.startsWith('/app/')) return false;
  const kind = readRoute(path).kind;
  return kind === 'workspace' || kind === 'settings';
}

export function rememberScreen(storage: StartEnvironment['storage'], path: string): void {
  if (!storage || !isRestorableScreen(path)) return;
  try {
    storage.setItem(lastScreenKey, path);
  } catch {
    // A full or disabled storage only costs the restore on the next start.
  }
}

function savedScreen(storage: StartEnvironment['storage']): string | null {
  try {
    return storage?.getItem(lastScreenKey) ?? null;
  } catch {
    return null;
  }
}

export function startPage(env: StartEnvironment, hooks: StartHooks = {}): StartOutcome {
  const { location, scope } = env;
  if (!hasHost(scope)) {
    if (isLocalOrigin(location)) {
      // The host inserts the bridge into the pages it serves at the root and the app paths;
      // a page reached some other way goes back to the root to get it. At the root itself the
      // bridge is missing for good, and reloading would only loop.
      if (location.pathname === '/' && location.search === '') return { kind: 'no-bridge' };
      location.replace('/');
      return { kind: 'reloading' };
    }
    return { kind: 'browser', path: location.pathname };
  }

  const mainWindow = isMainWindow(scope);
  let path = location.pathname;
  if (path === '/') {
    const saved = savedScreen(env.storage);
    path = saved !== null && isRestorableScreen(saved) ? saved : '/app';
    env.history.replaceState(null, '', path);
  }
  if (mainWindow) rememberScreen(env.storage, path);
  hooks.loadDesktopLinks?.().catch((error: unknown) => {
    console.error('Desktop links could not start:', error);
  });
  return { kind: 'desktop', path, mainWindow };
}

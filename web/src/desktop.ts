// The desktop start of the page: unlock the encrypted storage before anything reads it, then
// build the sign-in and the request helper over it, learn the sign-in path and the current
// account, and open the account's last screen when the app starts on the root.
import { host, type HostBindings } from './host/host';
import { ServiceClient, watchForStaleReads } from './net/request';
import { pageEncryption, type LocalEncryption, secureStorageEvent } from './secure/local-encryption';
import { errorMessage, messages } from './session/errors';
import { Sessions, type SessionUser } from './session/session';
import { settings } from './settings';
import { isRestorableScreen } from './start';
import { startChangeQueue, type ChangeQueue } from './sync';
import { startDesktopLibrary, type DesktopLibrary } from './library';
import { currentLocale } from './i18n';

export interface Desktop {
  secure: LocalEncryption;
  sessions: Sessions;
  client: ServiceClient;
  host: HostBindings;
  queue: ChangeQueue;
  library: DesktopLibrary;
}

export type DesktopStart =
  | { kind: 'ready'; desktop: Desktop; user: SessionUser | null; path: string }
  | { kind: 'failed'; message: string; desktop?: Desktop };

/** Remembers the screen the account shows, so the next start can open it again. */
export function rememberAccountScreen(desktop: Desktop, path: string): void {
  const user = desktop.sessions.user();
  if (!user || !isRestorableScreen(path)) return;
  desktop.secure.local.setItem(desktop.sessions.lastScreenKey(user.id), path);
}

export async function startDesktop(win: Window): Promise<DesktopStart> {
  const bindings = host(win);
  const secure = pageEncryption(bindings);
  try {
    await secure.initialise();
  } catch (error) {
    return { kind: 'failed', message: errorMessage(error) };
  }
  performance.mark('pindral-start-unlocked');
  win.addEventListener('storage', (event) => {
    void secure.handleStorageEvent(event);
  });

  const sessions = new Sessions({
    host: bindings,
    local: secure.local,
    session: secure.session,
    plain: win.localStorage,
    fetch: win.fetch.bind(win),
    now: () => Date.now(),
    online: () => win.navigator.onLine,
    events: win,
    settings,
    random: (n) => win.crypto.getRandomValues(new Uint8Array(n)),
    sha256: async (text) => new Uint8Array(await win.crypto.subtle.digest('SHA-256', new TextEncoder().encode(text))),
  });
  win.addEventListener(secureStorageEvent, (event) => {
    sessions.reloadFromStorage((event as CustomEvent<{ key: string | null }>).detail?.key ?? null);
  });

  const libraryOn = win.localStorage.getItem('pindral.library') !== 'off';
  const client = new ServiceClient({
    apiOrigin: settings.apiOrigin,
    identityRegion: settings.identityRegion,
    desktop: true,
    session: sessions,
    fetch: win.fetch.bind(win),
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    online: () => win.navigator.onLine,
    language: () => currentLocale(),
    events: win,
    storage: win.localStorage,
    hooks: {
      startChangeQueue: () => queue.initialize(),
      rememberRead: (userId, path, answer) => void queue.rememberRead(path, answer, userId).catch(() => {}),
      cachedRead: (userId, path) => queue.cachedRead(path, userId),
      forgetReads: (userId) => void queue.clearReadCache(userId).catch(() => {}),
      // Reads of the own workspace go through the offline library, unless the diagnostic switch
      // "pindral.library" = "off" in local storage holds it out (for comparing figures).
      libraryKeeps: (path) => libraryOn && library.keeps(path),
      libraryRead: (path, fetch, fresh) => library.read(path, fetch, fresh),
      rememberDesktopResult: (path, _method, answer, userId) => {
        if (libraryOn) void library.remember(path, answer, userId).catch(() => {});
      },
    },
  });
  // Changes of notes, drawings and folders go through the change queue, which sends them with the
  // request helper and hands the pending-changes file to the host's export.
  const queue: ChangeQueue = startChangeQueue({
    win,
    sealer: secure,
    local: secure.local,
    drafts: secure.local,
    apiOrigin: settings.apiOrigin,
    identityRegion: settings.identityRegion,
    user: () => sessions.user(),
    request: (path, method, body, options) => client.request(path, method, body, options),
    saveText: async (name, text) => {
      await bindings.ExportWorkspace([{ path: name, contents: text, directory: false }]);
    },
  });
  // Reads of the own workspace are answered from the offline library and refreshed behind.
  const library: DesktopLibrary = startDesktopLibrary({
    win,
    sealer: secure,
    apiOrigin: settings.apiOrigin,
    user: () => sessions.user(),
    fetchDirect: (path) => client.request(path, 'GET', undefined, { fresh: true, direct: true }),
    setReadOffline: (flag, userId) => queue.setReadOffline(flag, userId),
    isKeptAccount: (userId) => sessions.user()?.id === userId || sessions.otherAccounts().some((u) => u.id === userId),
  });
  let queueUser = sessions.user()?.id ?? null;
  sessions.subscribe((user) => {
    client.userChanged();
    library.userChanged();
    if (user && libraryOn) void client.request('/workspace').catch(() => {});
    // Only another account makes another queue current; a renewed session keeps sends going.
    if ((user?.id ?? null) === queueUser) return;
    queueUser = user?.id ?? null;
    void queue.activate().catch(() => {});
  });
  watchForStaleReads(client, win);
  const desktop: Desktop = { secure, sessions, client, host: bindings, queue, library };

  // Whether the offline library holds the signed-in account's workspace, looked up while the
  // sign-in path is chosen.
  const signedIn = sessions.user();
  const holding = libraryOn && signedIn ? library.holdsWorkspace() : Promise.resolve(false);

  // The sign-in path decides which screens the sign-in page offers; it does not hold the start.
  const url = new URL(win.location.href);
  await sessions.choosePath(url.searchParams, () => {
    url.searchParams.delete('sign-in');
    win.history.replaceState(win.history.state, '', url.pathname + url.search + url.hash);
  });

  performance.mark('pindral-start-path');
  // Set once the host has renewed the session or the service has refused it (and the account is
  // signed out): until then a stored workspace on screen may still belong to a refused session.
  const sessionChecked = () => performance.mark('pindral-start-session-checked');

  let user: SessionUser | null;
  const holds = (await holding) && sessions.user()?.id === signedIn?.id;
  if (holds && signedIn) {
    // The offline library holds the account's workspace: the page opens on it at once and the
    // session is renewed behind, instead of waiting for the host to renew it (or, without the
    // service, to fail to). Reads that need the service wait for the renewal on their own; a
    // session the service refuses signs the account out, which takes the page to the sign-in.
    user = signedIn;
    void sessions.start().then(sessionChecked, sessionChecked);
  } else {
    try {
      user = await sessions.start();
      sessionChecked();
    } catch (error) {
      sessionChecked();
      // The service cannot be reached, but the account is still signed in: the desktop app opens
      // on what the offline library holds (reads that need the service fail on their own).
      const unreachable = ([messages.offline, messages.unreachable] as string[]).includes(errorMessage(error));
      const kept = sessions.user();
      if (!(libraryOn && unreachable && kept)) return { kind: 'failed', message: errorMessage(error), desktop };
      user = kept;
    }
  }
  performance.mark('pindral-start-session');

  // Reading the workspace record through the library schedules its background walk.
  if (user && libraryOn) void client.request('/workspace').catch(() => {});

  let path = win.location.pathname;
  if (path === '/') {
    const saved = user ? secure.local.getItem(sessions.lastScreenKey(user.id)) : null;
    path = saved !== null && isRestorableScreen(saved) ? saved : '/app';
    win.history.replaceState(null, '', path);
  }
  return { kind: 'ready', desktop, user, path };
}

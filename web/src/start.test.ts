import { describe, expect, it, vi } from 'vitest';
import type { HostGlobals } from './host/host';
import { isRestorableScreen, lastScreenKey, startPage, type StartEnvironment } from './start';

// A note path of the given length (2,040 to 2,060) whose note segment is still under the segment
// limit once decoded, so only the length of the whole path can make it unusable.
function notePathOfLength(length: number): string {
  const path = '/app/notes/' + '%E2%82%AC'.repeat(226);
  return path + 'a'.repeat(length - path.length);
}

function environment(url: string, options: { host?: boolean; window?: string; saved?: string } = {}) {
  const parsed = new URL(url);
  const storage = new Map<string, string>();
  if (options.saved !== undefined) storage.set(lastScreenKey, options.saved);
  const scope: HostGlobals = options.host ? { go: { main: { App: {} as never } }, pindralWindow: options.window } : {};
  const env = {
    location: { protocol: parsed.protocol, pathname: parsed.pathname, search: parsed.search, replace: vi.fn() },
    history: { replaceState: vi.fn() },
    storage: { getItem: (key: string) => storage.get(key) ?? null, setItem: (key: string, value: string) => void storage.set(key, value) },
    scope,
  } satisfies StartEnvironment;
  return { env, storage };
}

describe('startPage', () => {
  it('sends a page of the local origin without the bridge back to the root', () => {
    const { env } = environment('pindral-app://localhost/app/notes/n1');
    expect(startPage(env)).toEqual({ kind: 'reloading' });
    expect(env.location.replace).toHaveBeenCalledWith('/');
  });

  it('does not reload the root forever when the bridge is missing there too', () => {
    const { env } = environment('pindral-app://localhost/');
    expect(startPage(env)).toEqual({ kind: 'no-bridge' });
    expect(env.location.replace).not.toHaveBeenCalled();
  });

  it('runs as a plain browser page elsewhere, without touching the host or the address', () => {
    const loadDesktopLinks = vi.fn(async () => {});
    const { env, storage } = environment('https://pindral.example/app/notes/n1');
    expect(startPage(env, { loadDesktopLinks })).toEqual({ kind: 'browser', path: '/app/notes/n1' });
    expect(loadDesktopLinks).not.toHaveBeenCalled();
    expect(env.location.replace).not.toHaveBeenCalled();
    expect(storage.has(lastScreenKey)).toBe(false);
  });

  it.each([
    ['nothing saved', undefined, '/app'],
    ['a saved note', '/app/workspaces/w1/notes/n1', '/app/workspaces/w1/notes/n1'],
    ['saved settings', '/app/settings/members', '/app/settings/members'],
    ['a saved public page', '/public/p1', '/app'],
    ['a saved invitation', '/app/workspaces/w1/invitations/0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b', '/app'],
    ['a saved path of another prefix', '/apple', '/app'],
    ['a saved path of 2,048 characters', notePathOfLength(2048), notePathOfLength(2048)],
    ['a saved path of 2,049 characters', notePathOfLength(2049), '/app'],
  ])('with the host on the root, opens the last screen: %s', (_name, saved, expected) => {
    const { env } = environment('pindral-app://localhost/', { host: true, saved });
    expect(startPage(env)).toEqual({ kind: 'desktop', path: expected, mainWindow: true });
    expect(env.history.replaceState).toHaveBeenCalledWith(null, '', expected);
  });

  it('with the host on another path, stays there, remembers it and loads desktop links', () => {
    const loadDesktopLinks = vi.fn(async () => {});
    const { env, storage } = environment('pindral-app://localhost/app/workspaces/w1/graph', { host: true });
    expect(startPage(env, { loadDesktopLinks })).toEqual({ kind: 'desktop', path: '/app/workspaces/w1/graph', mainWindow: true });
    expect(env.history.replaceState).not.toHaveBeenCalled();
    expect(storage.get(lastScreenKey)).toBe('/app/workspaces/w1/graph');
    expect(loadDesktopLinks).toHaveBeenCalledOnce();
  });

  it('in another window, does not overwrite the main window’s last screen', () => {
    const { env, storage } = environment('pindral-app://localhost/app/notes/n2', { host: true, window: 'page-1', saved: '/app/notes/n1' });
    expect(startPage(env)).toEqual({ kind: 'desktop', path: '/app/notes/n2', mainWindow: false });
    expect(storage.get(lastScreenKey)).toBe('/app/notes/n1');
  });
});

describe('isRestorableScreen', () => {
  it.each([
    ['/app', true],
    ['/app/', true],
    ['/app/integrations', true],
    ['/app/device', false],
    ['/application', false],
    ['/support', false],
  ])('%s → %s', (path, restorable) => {
    expect(isRestorableScreen(path)).toBe(restorable);
  });
});

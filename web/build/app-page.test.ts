// The app page's inline script runs before any module, so it is tested here as the exact text
// the page carries, in a small stand-in for the browser.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { paletteKey, savePalette } from '../src/theme/palette';
import { themeKey } from '../src/theme/theme';
import { appPageProblems, fillSettings, firstPlainScript } from './html';
import { loadDeploymentSettings, parseDeploymentSettings } from './deployment';

const sourcePage = readFileSync(resolve(import.meta.dirname, '../app.html'), 'utf8');
const inlineScript = firstPlainScript(sourcePage) ?? '';

class MemoryStorage {
  items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, String(value));
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  clear() {
    this.items.clear();
  }
  key() {
    return null;
  }
  get length() {
    return this.items.size;
  }
}

interface PageOptions {
  protocol?: string;
  systemDark?: boolean;
  withHost?: boolean;
  storage?: MemoryStorage | 'blocked';
}

const attributes = { userPoolId: 'pool-1', appClientId: 'client-1', apiOrigin: 'https://api.example' };
const account = { apiOrigin: attributes.apiOrigin, userPoolId: attributes.userPoolId, user: 'ada' };

function runInlineScript(options: PageOptions = {}) {
  const styles = new Map<string, string>();
  const rootAttributes = new Map<string, string>();
  const root = {
    dataset: { ...attributes },
    style: { setProperty: (name: string, value: string) => styles.set(name, value) },
    setAttribute: (name: string, value: string) => rootAttributes.set(name, value),
  };
  const storage =
    options.storage === 'blocked'
      ? new Proxy({}, { get: () => { throw new Error('storage is disabled'); } })
      : (options.storage ?? new MemoryStorage());
  const window = {
    matchMedia: (query: string) => ({ matches: query === '(prefers-color-scheme: dark)' && !!options.systemDark }),
    go: options.withHost ? { main: { App: {} } } : undefined,
  };
  const location = { protocol: options.protocol ?? 'https:' };
  new Function('window', 'document', 'localStorage', 'location', inlineScript)(
    window,
    { documentElement: root },
    storage,
    location,
  );
  return { theme: rootAttributes.get('data-theme'), styles: Object.fromEntries(styles) };
}

function storageWith(entries: Record<string, string>): MemoryStorage {
  const storage = new MemoryStorage();
  for (const [key, value] of Object.entries(entries)) storage.setItem(key, value);
  return storage;
}

function signedInStorage(palette: Record<string, string>, user = 'ada'): MemoryStorage {
  const storage = storageWith({ 'CognitoIdentityServiceProvider.client-1.LastAuthUser': user });
  savePalette(storage, account, palette);
  return storage;
}

describe('app page inline script', () => {
  it.each([
    ['a saved light theme', { [themeKey]: 'light' }, true, 'light'],
    ['a saved dark theme', { [themeKey]: 'dark' }, false, 'dark'],
    ['no saved theme on a dark system', {}, true, 'dark'],
    ['no saved theme on a light system', {}, false, 'light'],
    ['an unknown saved theme', { [themeKey]: 'sepia' }, true, 'dark'],
  ])('sets the theme from %s', (_name, saved, systemDark, theme) => {
    expect(runInlineScript({ storage: storageWith(saved), systemDark }).theme).toBe(theme);
  });

  it('falls back to the system theme when storage is blocked', () => {
    expect(runInlineScript({ storage: 'blocked', systemDark: true })).toEqual({ theme: 'dark', styles: {} });
  });

  it('pre-applies the saved palette of the signed-in account, keeping only #rrggbb colours', () => {
    const storage = signedInStorage({ accent: '#112233', sidebar: '#ABCDEF' });
    // A hand-edited entry must not smuggle other CSS through.
    const saved = JSON.parse(storage.getItem(paletteKey)!);
    saved.colors['accent-soft'] = '#123456; background: url(x)';
    saved.colors['font'] = '#000000';
    storage.setItem(paletteKey, JSON.stringify(saved));

    expect(runInlineScript({ storage }).styles).toEqual({
      '--workspace-accent': '#112233',
      '--workspace-sidebar': '#ABCDEF',
    });
  });

  it.each<[string, PageOptions]>([
    ['inside the desktop host', { withHost: true }],
    ['on a non-web origin', { protocol: 'pindral-app:' }],
    ['for another account', { storage: signedInStorage({ accent: '#112233' }, 'grace') }],
    ['without a signed-in account', { storage: storageWith({ [paletteKey]: '{"account":"x","colors":{}}' }) }],
    ['with a damaged palette entry', { storage: storageWith({ 'CognitoIdentityServiceProvider.client-1.LastAuthUser': 'ada', [paletteKey]: '{' }) }],
  ])('applies no palette %s', (_name, options) => {
    const storage = options.storage ?? signedInStorage({ accent: '#112233' });
    const result = runInlineScript({ ...options, storage });
    expect(result.styles).toEqual({});
    expect(result.theme).toBe('light');
  });
});

describe('app page build guard', () => {
  const body = '<script>\nvar a = 1;\n</script>';
  const page = (head: string, rest = '') => `<html>${head}${body}<script type="module" src="/m.js"></script>${rest}</html>`;

  it.each([
    ['an intact page', page('<head>'), page('<head>'), []],
    ['a page whose head gained attributes', page('<head>'), page('<head data-x="1">'), ['the built page has no literal "<head>"']],
    ['a rewritten inline script', page('<head>'), page('<head>').replace('var a = 1;', 'var a=1'), ['the inline script changed during the build']],
    ['a second plain script', page('<head>'), page('<head>', '<script>b()</script>'), ['the built page has 2 attribute-less scripts, not 1']],
  ])('reports %s', (_name, source, built, problems) => {
    expect(appPageProblems(source, built)).toEqual(problems);
  });

  it('finds the same script the host hashes: the first without attributes, shortest body', () => {
    expect(firstPlainScript('<script type="module">x</script><script>one</script><script>two</script>')).toBe('one');
  });
});

describe('deployment settings', () => {
  const configDir = resolve(import.meta.dirname, '../../config');

  it.each(['local', 'hosted'])('loads the %s profile completely', (profile) => {
    const settings = loadDeploymentSettings(configDir, profile);
    expect(settings.profile).toBe(profile);
    expect(settings.analyticsOrigins).toHaveLength(3);
  });

  it('refuses a profile name that is a path, and a settings file missing a field', () => {
    expect(() => loadDeploymentSettings(configDir, '../config/local')).toThrow('not a plain name');
    const { apiOrigin: _dropped, ...rest } = loadDeploymentSettings(configDir, 'local');
    expect(() => parseDeploymentSettings(rest, 'test.json')).toThrow('"apiOrigin" must be a non-empty string');
  });

  it('fills pages with escaped settings and refuses unknown names', () => {
    const settings = { ...loadDeploymentSettings(configDir, 'local'), userPoolId: 'a"b<c>&' };
    expect(fillSettings('<html data-p="{{settings.userPoolId}}">', settings, 'p.html')).toBe(
      '<html data-p="a&quot;b&lt;c&gt;&amp;">',
    );
    expect(() => fillSettings('{{settings.userPool}}', settings, 'p.html')).toThrow('p.html');
    expect(() => fillSettings('{{settings.analyticsOrigins}}', settings, 'p.html')).toThrow('not a text setting');
  });
});

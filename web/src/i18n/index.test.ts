import { afterEach, describe, expect, it } from 'vitest';
import { MemoryStorage } from '../testing/memory-storage';
import {
  chooseLanguage,
  currentLanguage,
  currentLocale,
  formatDate,
  languageKey,
  preferredLanguage,
  showLanguage,
  t,
  useTable,
} from './index';
import { languageFromLocales } from './languages';

describe('t', () => {
  afterEach(() => useTable({}));

  it('shows the English key, or its translation, with placeholders filled', () => {
    expect(t('Preparing {n} pages…', { n: 3 })).toBe('Preparing 3 pages…');
    useTable({ 'Preparing {n} pages…': 'Préparation de {n} pages…' });
    expect(t('Preparing {n} pages…', { n: 3 })).toBe('Préparation de 3 pages…');
    expect(t('Untranslated')).toBe('Untranslated');
  });

  it('leaves unknown placeholders and inherited names alone', () => {
    expect(t('{a} and {constructor}', { a: 1 })).toBe('1 and {constructor}');
  });
});

describe('language choice', () => {
  afterEach(() => showLanguage('en'));

  // Area files as the build sees them; each records whether it was fetched.
  function files() {
    const fetched: string[] = [];
    const file = (path: string, table: Record<string, string>) => [
      path,
      async () => {
        fetched.push(path);
        return table;
      },
    ];
    const loaders = Object.fromEntries([
      file('./fr/export.json', { Export: 'Exporter' }),
      file('./fr/sync.json', { Sync: 'Synchronisation', Empty: '', Broken: 7 as unknown as string }),
      file('./ja/export.json', { Export: 'エクスポート' }),
    ]) as Record<string, () => Promise<Record<string, string>>>;
    return { loaders, fetched };
  }

  it('loads and merges only the chosen language’s area files, and keeps the choice', async () => {
    const { loaders, fetched } = files();
    const storage = new MemoryStorage();
    await chooseLanguage('fr', storage, loaders);
    expect(fetched.sort()).toEqual(['./fr/export.json', './fr/sync.json']);
    expect([t('Export'), t('Sync'), t('Empty'), t('Broken')]).toEqual(['Exporter', 'Synchronisation', 'Empty', 'Broken']);
    expect([currentLanguage(), currentLocale()]).toEqual(['fr', 'fr-FR']);
    expect(storage.getItem(languageKey)).toBe('fr');
    expect(preferredLanguage(storage, ['ja-JP'])).toBe('fr');
  });

  it('applies only the latest choice when an earlier table arrives later', async () => {
    let release!: () => void;
    const slow = new Promise<void>((resolve) => (release = resolve));
    const loaders = {
      './fr/a.json': async () => {
        await slow;
        return { Export: 'Exporter' };
      },
      './ja/a.json': async () => ({ Export: 'エクスポート' }),
    };
    const first = showLanguage('fr', loaders);
    await showLanguage('ja', loaders);
    release();
    await first;
    expect([currentLanguage(), t('Export')]).toEqual(['ja', 'エクスポート']);
  });

  it.each([
    [['fr-CA', 'en-US'], 'fr'],
    [['pt-BR', 'es_MX'], 'es'],
    [['ko'], 'ko'],
    [['ja-JP'], 'ja'],
    [['RU-ru'], 'ru'],
    [['de-DE'], 'en'],
    [[], 'en'],
  ])('takes the system locales %j as %s', (locales, expected) => {
    expect(languageFromLocales(locales)).toBe(expected);
  });

  it('ignores a saved value that is not a language', () => {
    const storage = new MemoryStorage();
    storage.setItem(languageKey, 'klingon');
    expect(preferredLanguage(storage, ['ko-KR'])).toBe('ko');
  });

  it('writes dates in the language’s own style', async () => {
    const date = new Date(Date.UTC(2026, 2, 5, 12));
    const options = { dateStyle: 'long', timeZone: 'UTC' } as const;
    expect(formatDate(date, options)).toBe('March 5, 2026');
    await showLanguage('fr', {});
    expect(formatDate(date, options)).toBe('5 mars 2026');
    await showLanguage('ja', {});
    expect(formatDate(date, options)).toBe('2026年3月5日');
    expect(formatDate('not a date')).toBe('');
  });
});

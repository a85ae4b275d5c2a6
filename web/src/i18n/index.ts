// Interface texts. The English text is the key: `t("Save")` shows "Save" in English and the
// chosen language's translation otherwise. Translations live in one table per language, split
// by area into web/src/i18n/<language>/<area>.json, so each part of the client keeps its own;
// only the chosen language's files are loaded, and merged into one table.
// Placeholders are written {name} and filled from `params`.
import { activeLanguage, activeTable, setActive } from './active.svelte';
import { isLanguage, languageFromLocales, localeOf, type Language } from './languages';

export { languages, isLanguage, type Language } from './languages';

export type Params = Record<string, string | number>;

export function t(text: string, params?: Params): string {
  const shown = activeTable()[text] ?? text;
  if (!params) return shown;
  return shown.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

/**
 * Translates a text that is not written where it is shown: a message table's sentence carried by
 * an error, or a message the service sent. Its key is checked where it is written, not here.
 */
export function translate(text: string): string {
  return t(text);
}

/**
 * A message table as a screen shows it: each of its sentences read in the interface language at
 * the moment it is shown. The table itself keeps the English texts, which callers compare.
 */
export function translated<T extends object>(table: T): T {
  return new Proxy(table, {
    get(target, key, receiver) {
      const value: unknown = Reflect.get(target, key, receiver);
      return typeof value === 'string' ? t(value) : value;
    },
  });
}

// Replaces the active table (an empty table means English).
export function useTable(next: Record<string, string>): void {
  setActive(activeLanguage(), next);
}

/** The language the interface shows now. */
export function currentLanguage(): Language {
  return activeLanguage();
}

/** The locale of the interface language ("en-US", "fr-FR", "es-ES", "ko-KR", "ja-JP", "ru-RU"), as handed to the host. */
export function currentLocale(): string {
  return localeOf(activeLanguage());
}

type TableFile = Record<string, string>;
type Loaders = Record<string, () => Promise<TableFile>>;

// Each area file is its own chunk, fetched only when its language is chosen.
const areaFiles: Loaders = import.meta.glob<TableFile>('./*/*.json', { import: 'default' });

/** Every area file of one language, merged into one table. */
export async function loadTable(language: Language, files: Loaders = areaFiles): Promise<Record<string, string>> {
  if (language === 'en') return {};
  const prefix = `./${language}/`;
  const parts = await Promise.all(
    Object.entries(files)
      .filter(([path]) => path.startsWith(prefix))
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
      .map(([, load]) => load()),
  );
  const table: Record<string, string> = {};
  for (const part of parts) {
    for (const [key, value] of Object.entries(part)) {
      if (typeof value === 'string' && value !== '') table[key] = value;
    }
  }
  return table;
}

export const languageKey = 'pindral.language.v1';

/** The language saved in the page's settings, or the system's when none was chosen. */
export function preferredLanguage(storage: Storage | null, systemLocales: readonly string[]): Language {
  let saved: string | null = null;
  try {
    saved = storage?.getItem(languageKey) ?? null;
  } catch {
    // Storage can be disabled; the system's language applies.
  }
  return isLanguage(saved) ? saved : languageFromLocales(systemLocales);
}

// Only the latest request applies, so a slow table fetched for an earlier choice never replaces
// the language chosen after it.
let generation = 0;

/** Loads a language's table and makes it the active one. */
export async function showLanguage(language: Language, files: Loaders = areaFiles): Promise<void> {
  const mine = ++generation;
  const table = await loadTable(language, files);
  if (mine !== generation) return;
  setActive(language, table);
  if (typeof document !== 'undefined') document.documentElement.lang = language;
}

/** The user's choice in the settings: shown at once and kept for the next start. */
export async function chooseLanguage(language: Language, storage: Storage | null, files: Loaders = areaFiles): Promise<void> {
  await showLanguage(language, files);
  try {
    storage?.setItem(languageKey, language);
  } catch {
    // Storage can be full or disabled; the language still applies to this page.
  }
}

/** At start: the saved or system language; English when its table cannot be loaded. */
export async function startLanguage(storage: Storage | null, systemLocales: readonly string[], files: Loaders = areaFiles): Promise<void> {
  try {
    await showLanguage(preferredLanguage(storage, systemLocales), files);
  } catch (error) {
    console.error('Interface language could not be loaded:', error);
  }
}

/** A date, a time or both in the interface language's own style. */
export function formatDate(value: Date | number | string, options: Intl.DateTimeFormatOptions = { dateStyle: 'medium' }): string {
  const date = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(date.getTime())) return '';
  return new Intl.DateTimeFormat(currentLocale(), options).format(date);
}

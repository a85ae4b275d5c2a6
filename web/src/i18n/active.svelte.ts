// The active language and its table, kept in one raw state so that everything a template shows
// through t() is drawn again when the language changes.
import type { Language } from './languages';

let active: { language: Language; table: Record<string, string> } = $state.raw({ language: 'en', table: {} });

export function activeTable(): Record<string, string> {
  return active.table;
}

export function activeLanguage(): Language {
  return active.language;
}

export function setActive(language: Language, table: Record<string, string>): void {
  active = { language, table };
}

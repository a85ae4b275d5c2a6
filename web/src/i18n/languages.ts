// The interface languages, the locale each one hands to the host (recording, dictation) and to
// date formatting, and the name each is listed under in its own language.

export const languages = [
  { code: 'en', locale: 'en-US', name: 'English' },
  { code: 'fr', locale: 'fr-FR', name: 'Français' },
  { code: 'es', locale: 'es-ES', name: 'Español' },
  { code: 'ko', locale: 'ko-KR', name: '한국어' },
  { code: 'ja', locale: 'ja-JP', name: '日本語' },
  { code: 'ru', locale: 'ru-RU', name: 'Русский' },
] as const;

export type Language = (typeof languages)[number]['code'];

export function isLanguage(value: unknown): value is Language {
  return languages.some((l) => l.code === value);
}

export function localeOf(language: Language): string {
  return languages.find((l) => l.code === language)?.locale ?? 'en-US';
}

/** The first of the system's preferred locales ("fr-CA", "ja", "pt-BR"…) that has a language here, else English. */
export function languageFromLocales(locales: readonly string[]): Language {
  for (const locale of locales) {
    const code = locale.trim().toLowerCase().split(/[-_]/)[0];
    if (isLanguage(code)) return code;
  }
  return 'en';
}

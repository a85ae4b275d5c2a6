// The full locale the host's recogniser is asked for, made from the interface language. The
// interface is English until a language can be chosen; this is the one place that will then read
// the chosen language.
const fullLocales: Record<string, string> = { en: 'en-US', fr: 'fr-FR', es: 'es-ES', ko: 'ko-KR', ja: 'ja-JP', ru: 'ru-RU' };

export function fullLocale(language: string): string {
  return fullLocales[language.toLowerCase().split(/[-_]/)[0]] ?? 'en-US';
}

export function interfaceLocale(): string {
  return fullLocale('en');
}

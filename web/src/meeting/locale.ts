// The full locale the host's recogniser is asked for: the interface language's.
import { currentLocale } from '../i18n';

const fullLocales: Record<string, string> = { en: 'en-US', fr: 'fr-FR', es: 'es-ES', ko: 'ko-KR', ja: 'ja-JP', ru: 'ru-RU' };

export function fullLocale(language: string): string {
  return fullLocales[language.toLowerCase().split(/[-_]/)[0]] ?? 'en-US';
}

export function interfaceLocale(): string {
  return currentLocale();
}

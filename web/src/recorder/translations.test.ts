import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { healthTexts, recorderText } from '../meeting/messages';

const languages = ['fr', 'es', 'ko', 'ja', 'ru'];
const table = (lang: string): Record<string, string> => JSON.parse(readFileSync(join(import.meta.dirname, '..', 'i18n', lang, 'recorder.json'), 'utf8'));
const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('recorder translations', () => {
  it.each(languages)('%s translates every text, keeping its placeholders', (lang) => {
    const english = Object.keys(table('fr'));
    const own = table(lang);
    expect(Object.keys(own).sort()).toEqual([...english].sort());
    for (const text of [...Object.values(recorderText), ...Object.values(healthTexts)]) expect(own[text], text).toBeTruthy();
    for (const [key, value] of Object.entries(own)) {
      expect(value.trim(), key).not.toBe('');
      expect(placeholders(value), key).toEqual(placeholders(key));
    }
  });
});

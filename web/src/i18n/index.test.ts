import { afterEach, describe, expect, it } from 'vitest';
import { t, useTable } from './index';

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

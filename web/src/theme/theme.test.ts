import { describe, expect, it } from 'vitest';
import { MemoryStorage } from '../testing/memory-storage';
import { chooseTheme, savedThemeChoice, themeKey } from './theme';

describe('theme choice', () => {
  const prefersDark = (dark: boolean) => ({ matchMedia: () => ({ matches: dark }) }) as unknown as Window;

  it('keeps a fixed theme, and for "system" forgets it and follows the system', () => {
    const storage = new MemoryStorage();
    const root = { dataset: {} } as HTMLElement;
    expect(chooseTheme('dark', storage, root, prefersDark(false))).toBe('dark');
    expect([root.dataset.theme, savedThemeChoice(storage)]).toEqual(['dark', 'dark']);
    expect(chooseTheme('system', storage, root, prefersDark(false))).toBe('light');
    expect([root.dataset.theme, storage.getItem(themeKey), savedThemeChoice(storage)]).toEqual(['light', null, 'system']);
    storage.setItem(themeKey, 'purple');
    expect(savedThemeChoice(storage)).toBe('system');
  });
});

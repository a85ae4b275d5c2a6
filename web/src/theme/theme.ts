// Light and dark theme. The app page's inline script applies the saved choice before anything
// paints; this module changes it later.

export type Theme = 'light' | 'dark';

export const themeKey = 'pindral.theme.v1';

export function currentTheme(root: HTMLElement = document.documentElement): Theme {
  return root.dataset.theme === 'dark' ? 'dark' : 'light';
}

export function applyTheme(theme: Theme, storage: Storage | null, root: HTMLElement = document.documentElement): void {
  root.dataset.theme = theme;
  try {
    storage?.setItem(themeKey, theme);
  } catch {
    // Storage can be full or disabled; the theme still applies to this page.
  }
}

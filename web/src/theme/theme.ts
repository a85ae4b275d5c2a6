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

/** What the settings offer: a fixed theme, or the system's light or dark. */
export type ThemeChoice = Theme | 'system';

export function savedThemeChoice(storage: Storage | null): ThemeChoice {
  let saved: string | null = null;
  try {
    saved = storage?.getItem(themeKey) ?? null;
  } catch {
    // Unreadable storage: the page followed the system.
  }
  return saved === 'light' || saved === 'dark' ? saved : 'system';
}

/** The system's theme, from the colour scheme it prefers. */
export function systemTheme(win: Pick<Window, 'matchMedia'> | undefined = globalThis.window): Theme {
  return win?.matchMedia?.('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}

/** Applies a choice and keeps it for the next start ("system" keeps nothing, so the page follows the system). */
export function chooseTheme(
  choice: ThemeChoice,
  storage: Storage | null,
  root: HTMLElement = document.documentElement,
  win: Pick<Window, 'matchMedia'> | undefined = globalThis.window,
): Theme {
  if (choice !== 'system') {
    applyTheme(choice, storage, root);
    return choice;
  }
  const theme = systemTheme(win);
  root.dataset.theme = theme;
  try {
    storage?.removeItem(themeKey);
  } catch {
    // Storage can be disabled; the theme still applies to this page.
  }
  return theme;
}

// The saved workspace palette, which the app page's inline script applies before the first
// paint in a browser, so a signed-in user does not see the default colours flash first. It is
// kept for one account only: the one the identity provider's SDK remembers as last signed in.

export const paletteKey = 'pindral.palette.v1';

/** The colours a workspace may set, each a "#rrggbb" value, applied as --workspace-<name>. */
export const paletteColours = ['accent', 'accent-soft', 'accent-text', 'sidebar'] as const;
export type PaletteColour = (typeof paletteColours)[number];
export type Palette = Partial<Record<PaletteColour, string>>;

export interface PaletteAccount {
  apiOrigin: string;
  userPoolId: string;
  user: string;
}

const colourValue = /^#[0-9a-f]{6}$/i;

export function paletteAccountKey(account: PaletteAccount): string {
  return `${account.apiOrigin}|${account.userPoolId}|${account.user}`;
}

/** Saves the palette; colours that are not "#rrggbb" are left out. */
export function savePalette(storage: Storage, account: PaletteAccount, palette: Palette): void {
  const colours: Palette = {};
  for (const name of paletteColours) {
    const value = palette[name];
    if (value !== undefined && colourValue.test(value)) colours[name] = value;
  }
  storage.setItem(paletteKey, JSON.stringify({ account: paletteAccountKey(account), colors: colours }));
}

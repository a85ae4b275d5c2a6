// Interface texts. The English text is the key: `t("Save")` shows "Save" in English and the
// chosen language's translation otherwise. Translations live in one table per language, split
// by area into web/src/i18n/<language>/<area>.json, so each part of the client keeps its own.
// Placeholders are written {name} and filled from `params`.

export type Params = Record<string, string | number>;

let table: Record<string, string> = {};

export function t(text: string, params?: Params): string {
  const shown = table[text] ?? text;
  if (!params) return shown;
  return shown.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

// Replaces the active table (an empty table means English).
export function useTable(next: Record<string, string>): void {
  table = next;
}

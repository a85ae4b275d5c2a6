// JSON texts of large values already written out, kept so that the next writer of the very same
// value takes the text instead of writing it again. A drawing's scene (about a megabyte of JSON for
// a busy drawing) is written once when its change is queued; the offline library stores the same
// scene object as the drawing's copy once the change was sent, and splices the kept text into its
// record. Values are never changed in place once written (the queue and the library build new
// objects), so a kept text stays the value's text. Only the last few texts are kept.

const keepCount = 2;
let kept: { value: object; text: string }[] = [];

/** Keeps the JSON text of a value (the result of `JSON.stringify(value)`) for `writeJson`. */
export function keepJson(value: object, text: string): void {
  kept = [{ value, text }, ...kept.filter((k) => k.value !== value)].slice(0, keepCount);
}

/** The kept JSON text of this very value, or undefined. */
export function keptJson(value: unknown): string | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  return kept.find((k) => k.value === value)?.text;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

function hasToJson(value: unknown): boolean {
  return typeof value === 'object' && value !== null && typeof (value as { toJSON?: unknown }).toJSON === 'function';
}

/**
 * `JSON.stringify(value)`, with the kept text of any value met in the plain objects of its first
 * `depth` levels taken as it is. The result is the same text as `JSON.stringify` gives.
 */
export function writeJson(value: unknown, depth = 3): string {
  const known = keptJson(value);
  if (known !== undefined) return known;
  if (kept.length === 0 || depth <= 0 || !isPlainObject(value) || hasToJson(value)) return JSON.stringify(value);
  const members: string[] = [];
  for (const [name, member] of Object.entries(value)) {
    // A member with its own toJSON is handed its name by JSON.stringify: leave it all to it.
    if (hasToJson(member)) return JSON.stringify(value);
    const text = writeJson(member, depth - 1);
    if (text !== undefined) members.push(`${JSON.stringify(name)}:`, text);
  }
  return joinMembers(members);
}

/**
 * `{name:text,…}` from the members' names (with their colons) and texts, in pairs. The parts are
 * joined with `+`, which engines keep as a list of the parts until the text is read (a rope),
 * where `join` would copy a kept megabyte of text into a new string at every level; the text is
 * copied once, when it is encoded for sealing or sending.
 */
export function joinMembers(parts: readonly string[]): string {
  let text = '{';
  for (let i = 0; i < parts.length; i += 2) text = text + (i === 0 ? '' : ',') + parts[i] + parts[i + 1];
  return text + '}';
}

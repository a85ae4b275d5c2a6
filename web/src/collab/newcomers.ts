import type { Person } from './live-note';

/**
 * Marks as told the people who arrived since the last announcement, and says whether there were
 * any. Someone whose relay connection is not in the room yet would not hear it: they count once
 * the relay says they joined ("people").
 */
export function takeNewcomers(others: readonly Person[], announced: Set<string>): boolean {
  const fresh = others.filter((p) => !announced.has(p.session) && p.live !== false);
  for (const p of fresh) announced.add(p.session);
  return fresh.length > 0;
}

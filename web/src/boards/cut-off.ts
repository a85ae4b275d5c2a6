// Whether a board's changes are stuck on this device: some are not synchronised yet, and the
// service cannot be reached for them (the app is offline or their last sending failed).
import type { SyncState } from '../sync/types';

export function unsyncedWhileCutOff(state: SyncState, workspace: string, id: string): boolean {
  const entries = state.items.filter((e) => e.workspace === workspace && e.command.id === id);
  if (entries.length === 0) return false;
  return state.offline || entries.some((e) => e.status === 'blocked' || e.error !== null);
}

// Which notes are edited together. Kept apart from the editor's libraries so that the workspace
// screen can ask without loading them.
export interface SharedCandidate {
  kind: string;
  deleted_at: string | null;
  public_id?: unknown;
  collaborative?: unknown;
}

/** Notes of team workspaces, published notes and live transcripts are edited together. */
export function isCollaborative(note: SharedCandidate, workspaceKind: string | undefined): boolean {
  if (note.kind === 'drawing' || note.deleted_at) return false;
  return workspaceKind === 'team' || Boolean(note.public_id) || note.collaborative === true;
}

/** Drawings are shared boards where notes are edited together: in team workspaces. */
export function isSharedBoard(note: SharedCandidate, workspaceKind: string | undefined): boolean {
  if (note.kind !== 'drawing' || note.deleted_at) return false;
  return workspaceKind === 'team' || note.collaborative === true;
}

// A note's time-limited public link: its status, creation, extension, end, and the confirmation
// that the final transcript is what the link shows.
import { notePath, type RecordingNote, type Request } from './note';

export interface PublicLink {
  id: string;
  expires_at: string;
  watching?: number;
  extended_minutes?: number;
  [field: string]: unknown;
}

const watch = (workspace: string, id: string) => `${notePath(workspace, id)}/watch`;

export const linkViewers = 100;
export const linkMinutes = 150;
export const extendMinutes = 30;
const maxExtendedMinutes = 120;
const extendWithinMs = 15 * 60_000;

export async function linkStatus(request: Request, workspace: string, id: string): Promise<PublicLink | null> {
  const reply = await request<{ link?: PublicLink | null }>(watch(workspace, id), 'GET', undefined, { fresh: true });
  return reply?.link ?? null;
}

export async function createLink(request: Request, workspace: string, id: string): Promise<{ link: PublicLink; created: boolean }> {
  const reply = await request<{ link?: PublicLink | null; created?: boolean }>(watch(workspace, id), 'POST', { viewers: linkViewers, minutes: linkMinutes });
  if (!reply?.link) throw new Error('Request failed. Please try again.');
  return { link: reply.link, created: reply.created === true };
}

export async function extendLink(request: Request, workspace: string, id: string): Promise<PublicLink> {
  const reply = await request<{ link?: PublicLink | null }>(watch(workspace, id), 'PATCH', { extend: extendMinutes });
  if (!reply?.link) throw new Error('Request failed. Please try again.');
  return reply.link;
}

export async function endLink(request: Request, workspace: string, id: string, link: string): Promise<{ link: PublicLink | null; ended: boolean }> {
  const reply = await request<{ link?: PublicLink | null; ended?: boolean }>(`${watch(workspace, id)}?${new URLSearchParams({ link })}`, 'DELETE');
  return { link: reply?.link ?? null, ended: reply?.ended === true };
}

export async function confirmLink(request: Request, workspace: string, id: string, link: string, revision: number): Promise<{ note: RecordingNote | null; ended: boolean }> {
  const reply = await request<{ note?: RecordingNote | null; ended?: boolean }>(watch(workspace, id), 'PATCH', { keep: link, revision });
  return { note: reply?.note ?? null, ended: reply?.ended === true };
}

/** The address others open: the service's web origin, "/public/" and the link's id. */
export function publicAddress(serviceOrigin: string, link: Pick<PublicLink, 'id'>): string {
  return `${serviceOrigin.replace(/\/+$/, '')}/public/${encodeURIComponent(link.id)}`;
}

/** A link may grow by 30 minutes up to 120 in all, once it ends within 15 minutes. */
export function canExtend(link: PublicLink, now: number): boolean {
  const expires = Date.parse(link.expires_at);
  if (!Number.isFinite(expires)) return false;
  return (link.extended_minutes ?? 0) + extendMinutes <= maxExtendedMinutes && expires - now <= extendWithinMs && expires > now;
}

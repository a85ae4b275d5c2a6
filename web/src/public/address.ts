// The address at which a public page opens in any browser.
import { settings } from '../settings';

export function publicAddress(id: string, origin: string = settings.serviceOrigin): string {
  return `${origin.replace(/\/$/, '')}/public/${encodeURIComponent(id)}`;
}

/** The page's identifier: a lower-case UUID of versions 1 to 5 with the standard variant. */
export const publicIdPattern = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

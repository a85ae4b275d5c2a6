// Reads of raw bytes (attachments) through the same regional routing and sign-in as every other
// service call; the request helper itself answers JSON only.
import { APIError, requestMessages } from '../net/errors';
import { fetchResource, type RequestSession, type ServiceClient } from '../net/request';

export interface BytesEnvironment {
  apiOrigin: string;
  client: Pick<ServiceClient, 'resolve'>;
  session: RequestSession;
  fetch: typeof fetch;
  online: () => boolean;
}

export async function readServiceBytes(env: BytesEnvironment, path: string, signal?: AbortSignal): Promise<{ bytes: Uint8Array; type: string }> {
  const user = env.session.user()?.id ?? '';
  const token = await env.session.accessToken();
  const { path: routed } = await env.client.resolve(path, token);
  const init: RequestInit = {
    headers: { Authorization: 'Bearer ' + token, 'X-Pindral-Client': 'regional-v1' },
    cache: 'no-store',
    credentials: 'omit',
    signal,
  };
  const answer = await fetchResource(env, env.apiOrigin + routed, init, async (response) => {
    if (!response.ok) {
      const text = await response.text();
      let message = '';
      try {
        const parsed = JSON.parse(text) as { error?: unknown };
        message = typeof parsed.error === 'string' ? parsed.error : '';
      } catch {
        message = '';
      }
      throw new APIError(message || (response.status >= 500 ? requestMessages.unavailable : requestMessages.failed), response.status);
    }
    return { bytes: new Uint8Array(await response.arrayBuffer()), type: response.headers.get('Content-Type') ?? '' };
  });
  if ((env.session.user()?.id ?? '') !== user) throw new Error(requestMessages.accountChanged);
  return answer;
}

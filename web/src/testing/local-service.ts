// Starts the real local service as its own process (free port, temporary database) for tests and
// benchmarks of the web client's data layer, and signs accounts up through its real calls.
import { spawn, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ServiceClient } from '../net/request';

const serviceMain = path.resolve(import.meta.dirname, '../../../service/src/main.js');

export interface LocalService {
  origin: string;
  signUp(): Promise<{ id: string; token: string; workspace: string; email: string }>;
  /** A request helper signed in as the account. */
  client(account: { id: string; token: string }): ServiceClient;
  stop(): void;
}

export async function startLocalService(env: Record<string, string> = {}): Promise<LocalService> {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pindral-web-service-'));
  const child: ChildProcess = spawn(process.execPath, [serviceMain], {
    env: {
      ...process.env,
      PINDRAL_SERVICE_PORT: '0',
      PINDRAL_SERVICE_DB: path.join(dir, 'db'),
      PINDRAL_RATE_LIMIT: '0',
      PINDRAL_DEV_ENDPOINTS: '1',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let output = '';
  child.stdout!.on('data', (chunk: Buffer) => (output += chunk.toString()));
  const exited = new Promise<never>((_, reject) => child.on('exit', (code) => reject(new Error(`service exited (${code})`))));
  const waitFor = async <T>(find: () => T | null): Promise<T> => {
    for (;;) {
      const found = find();
      if (found !== null) return found;
      await Promise.race([new Promise((resolve) => child.stdout!.once('data', resolve)), exited]);
    }
  };
  const origin = await waitFor(() => /listening on (http:\/\/\S+)/.exec(output)?.[1] ?? null);

  const post = async (url: string, body: unknown): Promise<Record<string, unknown>> => {
    const res = await fetch(origin + url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    return (await res.json()) as Record<string, unknown>;
  };
  let accounts = 0;
  return {
    origin,
    async signUp() {
      accounts += 1;
      const email = `web-${accounts}-${Math.random().toString(36).slice(2, 8)}@example.com`;
      await post('/account/session/signup', { email, password: 'correct horse battery' });
      // The development mailbox prints the confirmation code on the service's console.
      const code = await waitFor(() => {
        const at = output.lastIndexOf(email);
        return at >= 0 ? (/code is (\d{6})/.exec(output.slice(at))?.[1] ?? null) : null;
      });
      const confirmed = await post('/account/session/signup/confirm', { email, code });
      const id = String(confirmed.refresh_token).slice(0, 36);
      return { id, token: String(confirmed.access_token), workspace: `us-west-2:${id}`, email };
    },
    client(account) {
      return new ServiceClient({
        apiOrigin: origin,
        identityRegion: 'us-west-2',
        desktop: false,
        session: { user: () => ({ id: account.id }), accessToken: async () => account.token },
        fetch: globalThis.fetch,
        now: () => Date.now(),
        sleep: async () => {},
        online: () => true,
        language: () => 'en',
        events: new EventTarget(),
        storage: null,
      });
    },
    stop() {
      child.kill('SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

import { describe, expect, it } from 'vitest';
import { agentTokenName, Integrations, isActive, knownAgents, type IntegrationsDeps, type TokenRecord } from './integrations';

const now = 1_800_000_000_000;
const nowSeconds = now / 1000;

// The token endpoints as the service answers them, for one workspace.
function tokenService(workspace = 'us-west-2:u') {
  const tokens: TokenRecord[] = [];
  const calls: string[] = [];
  let serial = 0;
  const request = async <T>(path: string, method = 'GET', body?: unknown): Promise<T> => {
    calls.push(`${method} ${path}`);
    if (method === 'GET') return { items: tokens.map(({ token: _t, ...t }) => t) } as T;
    if (method === 'POST') {
      const b = body as { name: string; scopes: string[]; expires_days: number | null };
      const id = `t${++serial}`;
      const record = {
        id,
        name: b.name,
        workspace_id: workspace,
        scopes: b.scopes,
        expires_at: b.expires_days === null ? null : nowSeconds + b.expires_days * 86400,
        revoked: false,
      };
      tokens.push(record);
      return { ...record, token: `pdl_${'A'.repeat(40)}${serial}` } as T;
    }
    if (method === 'DELETE') {
      const t = tokens.find((x) => path.endsWith(`/${x.id}`));
      if (!t) throw new Error('Token not found.');
      t.revoked = true;
      return { ...t } as T;
    }
    throw new Error(`unexpected ${method} ${path}`);
  };
  const active = () => tokens.filter((t) => isActive(t, nowSeconds));
  return { request, tokens, calls, active };
}

function fakeHost(fail?: string) {
  const connects: Array<[string, string[], string, string]> = [];
  const disconnects: string[] = [];
  return {
    connects,
    disconnects,
    host: {
      DetectAgents: async () => ['claude', 'codex', 'unknown-agent'],
      ConnectAgents: async (token: string, agents: string[], workspace: string, name: string) => {
        if (fail) throw new Error(fail);
        connects.push([token, agents, workspace, name]);
        return agents;
      },
      DisconnectAgents: async (workspace: string) => {
        disconnects.push(workspace);
      },
    },
  };
}

function panel(over: Partial<IntegrationsDeps> & Pick<IntegrationsDeps, 'request'>): Integrations {
  return new Integrations({ host: null, team: null, workspaceName: null, readOnly: false, connectionId: null, now: () => now, ...over });
}

describe('integrations', () => {
  it('keeps only the agents it knows, in the order the host gave', async () => {
    expect(knownAgents(['chatgpt', 'x', 'claude', 3])).toEqual(['chatgpt', 'claude']);
    const service = tokenService();
    expect(await panel({ request: service.request, host: fakeHost().host }).detect()).toEqual(['claude', 'codex']);
    expect(await panel({ request: service.request }).detect()).toEqual([]);
  });

  it('connecting twice leaves exactly one active agent token, and hands the host the new secret', async () => {
    const service = tokenService();
    const { host, connects } = fakeHost();
    const p = panel({ request: service.request, host, connectionId: 'us-west-2:u', workspaceName: null });
    let list = await p.list();
    list = await p.connect(list, ['claude', 'codex'], 30);
    list = await p.connect(list, ['claude', 'codex'], 90);
    const activeAgents = service.active().filter((t) => t.name === agentTokenName);
    expect(activeAgents.map((t) => t.id)).toEqual(['t2']);
    expect(connects.map((c) => c.slice(1))).toEqual([
      [['claude', 'codex'], 'us-west-2:u', 'Personal'],
      [['claude', 'codex'], 'us-west-2:u', 'Personal'],
    ]);
    expect(connects[1][0]).toMatch(/^pdl_A+2$/);
    // The list shows the new token first, without its secret, and the earlier one revoked.
    expect(list.map((t) => [t.id, t.revoked])).toEqual([
      ['t2', false],
      ['t1', true],
    ]);
    expect(list[0]).not.toHaveProperty('token');
    expect(service.tokens[1].expires_at).toBe(nowSeconds + 90 * 86400);
  });

  it('a failing ConnectAgents leaves no new active token and keeps the earlier connection', async () => {
    const service = tokenService();
    const good = panel({ request: service.request, host: fakeHost().host });
    await good.connect([], ['codex'], null);
    const failing = panel({ request: service.request, host: fakeHost('no supported agent was found on this Mac').host });
    await expect(failing.connect(await failing.list(), ['codex'], 30)).rejects.toThrow('no supported agent was found on this Mac');
    expect(service.active().map((t) => t.id)).toEqual(['t1']);
    expect(service.tokens.map((t) => [t.id, t.revoked])).toEqual([
      ['t1', false],
      ['t2', true],
    ]);
  });

  it('asks for a read-only agent token where the role can only read', async () => {
    const service = tokenService();
    await panel({ request: service.request, host: fakeHost().host, readOnly: true }).connect([], ['claude'], 30);
    expect(service.tokens[0].scopes).toEqual(['notes:read']);
  });

  it('without the host, tokens are still created, listed and revoked', async () => {
    const service = tokenService();
    const p = panel({ request: service.request, team: 'team-1' });
    expect(p.hasHost).toBe(false);
    const created = await p.create({ name: 'Script', readOnly: true, expiresDays: 365 });
    expect(created.token).toMatch(/^pdl_/);
    expect((await p.list()).map((t) => t.name)).toEqual(['Script']);
    expect((await p.revoke(created.id)).revoked).toBe(true);
    expect(service.calls).toEqual(['POST /teams/team-1/api-tokens', 'GET /teams/team-1/api-tokens', 'DELETE /teams/team-1/api-tokens/t1']);
    await expect(p.connect([], ['claude'], 30)).rejects.toThrow();
    expect(service.tokens).toHaveLength(1);
  });

  it('disconnecting revokes every active agent token, then forgets the workspace in the host', async () => {
    const service = tokenService('team-1');
    const { host, disconnects } = fakeHost();
    const p = panel({ request: service.request, host, team: 'team-1' });
    await p.create({ name: 'Agents on this Mac', readOnly: false, expiresDays: 30 });
    await p.create({ name: agentTokenName, readOnly: false, expiresDays: 30 });
    await p.create({ name: 'Script', readOnly: false, expiresDays: 30 });
    const seen: TokenRecord[][] = [];
    await p.disconnect(await p.list(), (list) => seen.push(list));
    expect(service.active().map((t) => t.name)).toEqual(['Script']);
    expect(seen.at(-1)?.map((t) => t.revoked)).toEqual([true, true, false]);
    expect(disconnects).toEqual(['team-1']);
  });
});

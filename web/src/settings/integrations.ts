// The integrations panel's work: the workspace's API tokens (list, create, revoke) and, inside the
// desktop app, connecting the AI agents installed on this computer with a token of their own.
// The panel component renders this state and calls these functions; nothing here draws.
import type { HostBindings } from '../host/host';

export interface TokenRecord {
  id: string;
  name: string;
  workspace_id: string;
  scopes?: string[];
  created_at?: number;
  /** Seconds since the epoch, or null for a token that never expires. */
  expires_at: number | null;
  revoked: boolean;
  /** The secret itself: only in the answer to a creation, shown once. */
  token?: string;
}

/**
 * Tokens made for the agents on this computer are told apart by their name. The Mac app names
 * them "Agents on this Mac"; both names count, so connecting from either replaces the other's.
 */
export const agentTokenName = 'Agents on this computer';
const agentTokenNames = new Set([agentTokenName, 'Agents on this Mac']);

export const agentDisplayNames: Record<string, string> = {
  claude: 'Claude Code',
  codex: 'Codex',
  'claude-desktop': 'Claude',
  chatgpt: 'ChatGPT',
};

export const expiryChoices: Array<{ days: number | null; label: string }> = [
  { days: 30, label: '1 month' },
  { days: 90, label: '3 months' },
  { days: 180, label: '6 months' },
  { days: 270, label: '9 months' },
  { days: 365, label: '1 year' },
  { days: null, label: 'No expiry' },
];

export const integrationMessages = {
  secretNotice: 'Copy this token now. It is shown only once; Pindral stores its hash.',
  clipboard: 'Clipboard unavailable. Reveal and copy the token manually.',
  connect: 'Connect this workspace on this computer',
  connected: 'Connected. Open a new agent session, or quit and reopen Claude or ChatGPT, and ask it to list your Pindral notes.',
  disconnect: 'Disconnect',
  disconnected: 'Disconnected agents on this computer from this workspace.',
  failed: 'Request failed. Please try again.',
} as const;

export function messageOf(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return text !== '' ? text : integrationMessages.failed;
}

export function isAgentToken(token: Pick<TokenRecord, 'name'>): boolean {
  return agentTokenNames.has(token.name);
}

export function isActive(token: Pick<TokenRecord, 'revoked' | 'expires_at'>, nowSeconds: number): boolean {
  return !token.revoked && (token.expires_at === null || token.expires_at > nowSeconds);
}

/** The agent names the host reported that this panel knows, in the host's order. */
export function knownAgents(names: unknown): string[] {
  if (!Array.isArray(names)) return [];
  return names.filter((n): n is string => typeof n === 'string' && n in agentDisplayNames);
}

export type Request = <T>(path: string, method?: string, body?: unknown) => Promise<T>;

export interface TokenForm {
  name: string;
  readOnly: boolean;
  expiresDays: number | null;
}

export interface IntegrationsDeps {
  request: Request;
  /** The desktop host, or null in a browser (no agents section then). */
  host: Pick<HostBindings, 'DetectAgents' | 'ConnectAgents' | 'DisconnectAgents'> | null;
  /** The team workspace's identifier; null for the personal workspace. */
  team: string | null;
  workspaceName: string | null;
  readOnly: boolean;
  /** The identifier under which the host records the workspace. */
  connectionId: string | null;
  now: () => number;
}

export class Integrations {
  constructor(private readonly deps: IntegrationsDeps) {}

  private get base(): string {
    return this.deps.team === null ? '/api-tokens' : `/teams/${encodeURIComponent(this.deps.team)}/api-tokens`;
  }

  private nowSeconds(): number {
    return Math.floor(this.deps.now() / 1000);
  }

  get hasHost(): boolean {
    return this.deps.host !== null;
  }

  /** The known agents the host finds; none without a host or when the host fails. */
  async detect(): Promise<string[]> {
    if (!this.deps.host) return [];
    try {
      return knownAgents(await this.deps.host.DetectAgents());
    } catch {
      return [];
    }
  }

  async list(): Promise<TokenRecord[]> {
    const answer = await this.deps.request<{ items?: TokenRecord[] }>(this.base);
    return answer.items ?? [];
  }

  create(form: TokenForm): Promise<TokenRecord> {
    return this.deps.request<TokenRecord>(this.base, 'POST', {
      name: form.name,
      scopes: form.readOnly ? ['notes:read'] : ['notes:read', 'notes:write'],
      expires_days: form.expiresDays,
    });
  }

  revoke(id: string): Promise<TokenRecord> {
    return this.deps.request<TokenRecord>(`${this.base}/${encodeURIComponent(id)}`, 'DELETE');
  }

  /**
   * Connects the found agents with a new token and revokes the agent tokens of earlier
   * connections. Resolves with the token list to show; on failure the new token is revoked again.
   */
  async connect(tokens: TokenRecord[], agents: string[], expiresDays: number | null): Promise<TokenRecord[]> {
    const host = this.deps.host;
    if (!host) throw new Error(integrationMessages.failed);
    const earlier = tokens.filter((t) => isAgentToken(t) && isActive(t, this.nowSeconds()));
    let created: TokenRecord | null = null;
    try {
      created = await this.create({ name: agentTokenName, readOnly: this.deps.readOnly, expiresDays });
      const workspace = this.deps.connectionId || created.workspace_id || this.deps.team || '';
      await host.ConnectAgents(created.token ?? '', agents, workspace, this.deps.workspaceName || 'Personal');
    } catch (error) {
      if (created) await this.revoke(created.id).catch(() => {});
      throw error;
    }
    for (const token of earlier) await this.revoke(token.id).catch(() => {});
    const { token: _secret, ...record } = created;
    void _secret;
    const revoked = new Set(earlier.map((t) => t.id));
    return [record, ...tokens.map((t) => (revoked.has(t.id) ? { ...t, revoked: true } : t))];
  }

  /**
   * Revokes every active agent token, one after the other, then forgets the workspace in the
   * host. `update` sees the list after each revocation, so a failure part-way leaves it true.
   */
  async disconnect(tokens: TokenRecord[], update: (tokens: TokenRecord[]) => void): Promise<void> {
    const agentTokens = tokens.filter(isAgentToken);
    let list = tokens;
    for (const token of agentTokens.filter((t) => isActive(t, this.nowSeconds()))) {
      const answer = await this.revoke(token.id);
      list = list.map((t) => (t.id === token.id ? { ...t, ...answer, revoked: true } : t));
      update(list);
    }
    const workspace = this.deps.connectionId || agentTokens[0]?.workspace_id || this.deps.team || '';
    if (workspace !== '' && this.deps.host && typeof this.deps.host.DisconnectAgents === 'function') {
      await this.deps.host.DisconnectAgents(workspace);
    }
  }
}

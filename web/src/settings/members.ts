// The members of a team workspace: listed for everyone in it; the owner adds people by the email
// of their Pindral account and removes them.
import type { ServiceClient } from '../net/request';

export interface Member {
  id: string;
  email: string;
  name?: string | null;
  role: 'owner' | 'editor' | 'viewer' | string;
}

const teamPath = (team: string) => `/teams/${encodeURIComponent(team)}/members`;

export async function listMembers(client: ServiceClient, team: string): Promise<Member[]> {
  const answer = await client.request<{ items?: Member[] }>(teamPath(team), 'GET', undefined, { fresh: true });
  return Array.isArray(answer.items) ? answer.items : [];
}

export async function addMember(client: ServiceClient, team: string, email: string, role: 'editor' | 'viewer'): Promise<void> {
  await client.request(teamPath(team), 'POST', { email: email.trim(), role });
}

export async function removeMember(client: ServiceClient, team: string, user: string): Promise<void> {
  await client.request(`${teamPath(team)}/${encodeURIComponent(user)}`, 'DELETE');
}

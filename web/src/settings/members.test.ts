import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startLocalService, type LocalService } from '../testing/local-service';
import { addMember, listMembers, removeMember } from './members';

describe('team members against the local service', () => {
  let service: LocalService;
  beforeAll(async () => {
    service = await startLocalService();
  }, 60000);
  afterAll(() => service?.stop());

  it('the owner adds and removes members; a member sees the list but cannot add', async () => {
    const [owner, member, other] = [await service.signUp(), await service.signUp(), await service.signUp()];
    const asOwner = service.client(owner);
    const asMember = service.client(member);
    const team = (await asOwner.request<{ id: string }>('/teams', 'POST', { name: 'Crew' })).id;

    await addMember(asOwner, team, ` ${member.email} `, 'viewer');
    expect((await listMembers(asMember, team)).map((m) => [m.email, m.role]).sort()).toEqual(
      [[owner.email, 'owner'], [member.email, 'viewer']].sort(),
    );
    // Only the owner adds; someone outside the team reads nothing.
    await expect(addMember(asMember, team, other.email, 'editor')).rejects.toThrow();
    await expect(listMembers(service.client(other), team)).rejects.toThrow();
    await expect(addMember(asOwner, team, 'nobody@example.com', 'editor')).rejects.toThrow('No Pindral account uses this email.');

    await removeMember(asOwner, team, member.id);
    expect((await listMembers(asOwner, team)).map((m) => m.email)).toEqual([owner.email]);
    await expect(removeMember(asOwner, team, owner.id)).rejects.toThrow('The owner cannot leave the team.');
  });
});

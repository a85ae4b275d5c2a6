import { describe, expect, it } from 'vitest';
import { APIError } from '../net/errors';
import { canExtend, confirmLink, createLink, endLink, extendLink, linkStatus, publicAddress } from './link';

function fakeRequest(reply: unknown) {
  const calls: unknown[][] = [];
  const request = async <T,>(...args: unknown[]): Promise<T> => {
    calls.push(args.filter((a) => a !== undefined));
    if (reply instanceof Error) throw reply;
    return reply as T;
  };
  return { request, calls };
}

const link = { id: 'L 1', expires_at: '2030-01-01T12:10:00Z' };
const base = '/workspaces/us-west-2%3Au1/notes/n%2F1/watch';

describe('public link calls', () => {
  it('speak to the note path followed by "/watch", with the bodies the service expects', async () => {
    const cases: Array<[() => Promise<unknown>, unknown, unknown[], unknown]> = [
      [() => linkStatus(r.request, 'us-west-2:u1', 'n/1'), { link }, [base, 'GET', { fresh: true }], link],
      [() => createLink(r.request, 'us-west-2:u1', 'n/1'), { link, created: true }, [base, 'POST', { viewers: 100, minutes: 150 }], { link, created: true }],
      [() => extendLink(r.request, 'us-west-2:u1', 'n/1'), { link }, [base, 'PATCH', { extend: 30 }], link],
      [() => endLink(r.request, 'us-west-2:u1', 'n/1', 'L 1'), { link: null, ended: true }, [`${base}?link=L+1`, 'DELETE'], { link: null, ended: true }],
      [() => confirmLink(r.request, 'us-west-2:u1', 'n/1', 'L 1', 7), { note: { id: 'n/1' }, ended: false }, [base, 'PATCH', { keep: 'L 1', revision: 7 }], { note: { id: 'n/1' }, ended: false }],
    ];
    let r = fakeRequest(null);
    for (const [call, reply, expected, result] of cases) {
      r = fakeRequest(reply);
      expect(await call()).toEqual(result);
      expect(r.calls).toEqual([expected]);
    }
  });

  it('a missing or malformed answer is no link, and a create without a link fails; service errors pass through', async () => {
    expect(await linkStatus(fakeRequest(null).request, 'w', 'n')).toBeNull();
    expect(await linkStatus(fakeRequest({}).request, 'w', 'n')).toBeNull();
    await expect(createLink(fakeRequest({ created: true }).request, 'w', 'n')).rejects.toThrow('Request failed. Please try again.');
    await expect(linkStatus(fakeRequest(new APIError('Not found.', 404)).request, 'w', 'n')).rejects.toMatchObject({ status: 404 });
  });

  it('the public address is the service origin, "/public/" and the encoded id', () => {
    expect(publicAddress('https://pindral.test/', { id: 'a/b' })).toBe('https://pindral.test/public/a%2Fb');
  });

  it.each([
    ['ends in 10 min, never extended', { extended_minutes: undefined, in: 10 }, true],
    ['ends in 20 min', { extended_minutes: 0, in: 20 }, false],
    ['already extended to the limit of 120', { extended_minutes: 100, in: 5 }, false],
    ['extended 90, one more fits', { extended_minutes: 90, in: 5 }, true],
    ['expired', { extended_minutes: 0, in: -1 }, false],
  ])('extending a link that %s: %s', (_what, { extended_minutes, in: minutes }, allowed) => {
    const now = Date.UTC(2030, 0, 1, 12, 0);
    const expires_at = new Date(now + minutes * 60_000).toISOString();
    expect(canExtend({ id: 'L', expires_at, extended_minutes }, now)).toBe(allowed);
  });
});

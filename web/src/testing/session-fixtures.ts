// Settings and tokens shared by the sign-in tests.

export const settings = {
  apiOrigin: 'http://api.test',
  authOrigin: 'https://auth.test',
  serviceOrigin: 'http://app.test',
  identityApiOrigin: 'https://idp.test',
  googleAuthHost: 'accounts.google.com',
  appleAuthHost: 'appleid.apple.com',
  userPoolId: 'pool',
  signInClientId: 'client',
  connectClientId: 'connect',
  identityRegion: 'us-west-2',
};

// The storage prefix of the user pool and client above.
export const P = 'pindral.cognito:pool:client';

// An unsigned token carrying `claims`, as the identity provider's tokens are read.
export function jwt(claims: object): string {
  const part = (o: object) => btoa(JSON.stringify(o)).replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_');
  return `${part({ alg: 'none' })}.${part(claims)}.sig`;
}

// The signed-in account: its profile and the Google connection settings.
import { requireObject, onlyKeys } from '../validate.js';

export function registerAccountRoutes(router, svc) {
  router.add('GET', '/account', (ctx) => {
    const user = ctx.principal.user;
    const providers = svc.accounts.providersOf(user);
    return {
      id: user.id,
      email: user.email,
      name: user.name,
      providers,
      can_connect_google: !providers.includes('google'),
      workspace_id: `${svc.config.identityRegion}:${user.id}`,
      created_at: user.created_at,
    };
  });

  router.add('POST', '/account/google-link', async (ctx) => {
    onlyKeys(requireObject(await ctx.body()), []);
    // The identity provider links a Google identity to this account only while a connection that
    // the account itself asked for is open (ten minutes).
    (svc.googleLinkIntents ??= new Map()).set(ctx.principal.user.id, svc.now() + 10 * 60 * 1000);
    return { client_id: svc.config.connectClientId };
  });
}

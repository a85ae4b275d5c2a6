// Test helpers, registered only when the service is started with its test flag, and then only for
// callers on this machine: the mailbox (which shows sign-up and reset codes) and moving a
// workspace to another region.
import { forbidden, notFound, badRequest } from '../errors.js';
import { requireObject, onlyKeys, string, workspaceId } from '../validate.js';
import { REGIONS } from '../config.js';

function loopbackOnly(ctx) {
  const address = ctx.req.socket.remoteAddress || '';
  if (!['127.0.0.1', '::1', '::ffff:127.0.0.1'].includes(address)) throw forbidden('Development endpoints answer only on this machine.');
}

export function registerDevRoutes(router, svc) {
  router.add('GET', '/dev/mailbox', (ctx) => {
    loopbackOnly(ctx);
    const email = ctx.query.get('email');
    if (email !== null && (email.length > 254 || !email.includes('@'))) throw badRequest('"email" is not an email address.');
    return {
      notice: 'Development mailbox: these messages contain sign-in codes.',
      items: svc.mailbox.list(email ? email.trim().toLowerCase() : null),
    };
  }, { auth: 'none' });

  router.add('POST', '/dev/workspaces/:workspace/move', async (ctx) => {
    loopbackOnly(ctx);
    const body = requireObject(await ctx.body());
    onlyKeys(body, ['region']);
    const region = string(body, 'region');
    if (!REGIONS.includes(region)) throw badRequest('Unknown region.');
    const ws = svc.workspaces.moveRegion(workspaceId(ctx.params.workspace), region);
    if (!ws) throw notFound('Workspace not found.', 'workspace_not_found');
    return { id: ws.id, region: ws.region, generation: ws.generation };
  }, { auth: 'none' });
}

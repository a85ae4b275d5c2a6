// Starts the local Pindral service on the address of the deployment profile.
// Flags: --seed creates the demo account and prints its email and password before listening.
import { loadConfig } from './config.js';
import { createService } from './app.js';
import { seedDemo } from './seed.js';
import { devProviders } from './dev-providers.js';

const config = loadConfig();
const providers = config.devEndpoints && process.env.PINDRAL_DEV_PROVIDERS === '1' ? devProviders() : {};
const service = createService({ config, providers });
if (providers.google) console.log('development sign-in stand-ins for Google and Apple are on');

if (process.argv.includes('--seed')) {
  const demo = await seedDemo(service.svc);
  console.log(`demo account: ${demo.email}`);
  console.log(`demo password: ${demo.password}`);
}

const port = await service.listen();
console.log(`listening on http://${config.host}:${port}`);
console.log(`database: ${config.databasePath}`);

let stopping = false;
async function stop(signal) {
  if (stopping) return;
  stopping = true;
  console.log(`${signal}: finishing requests in progress, then closing the database`);
  const force = setTimeout(() => {
    console.error('shutdown took longer than 10 seconds; closing open connections');
    service.server.closeAllConnections();
  }, 10000);
  force.unref();
  await service.close();
  clearTimeout(force);
  process.exit(0);
}
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));

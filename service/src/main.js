// Starts the local Pindral service on the address of the deployment profile.
// Flags: --seed creates the demo account and prints its email and password before listening;
// --test adds the development endpoints and, with PINDRAL_DEV_PROVIDERS=1, the sign-in stand-ins
// (for tests only: they let any caller read mailed codes or sign in as anyone).
import { loadConfig } from './config.js';
import { createService } from './app.js';
import { seedDemo } from './seed.js';
import { devProviders } from './dev-providers.js';
import { createStandIns } from './standins.js';
import fs from 'node:fs';

const config = loadConfig(process.env, { testEndpoints: process.argv.includes('--test') });
const providers = config.testEndpoints && process.env.PINDRAL_DEV_PROVIDERS === '1' ? devProviders() : {};
const service = createService({ config, providers });
if (providers.google) console.log('development sign-in stand-ins for Google and Apple are on');

if (process.argv.includes('--seed')) {
  const demo = await seedDemo(service.svc);
  console.log(`demo account: ${demo.email}`);
  console.log(`demo password: ${demo.password}`);
}

// The HTTPS stand-ins of the identity provider, Google and Apple need a certificate for their
// host names (PINDRAL_STANDIN_CERT and PINDRAL_STANDIN_KEY, PEM files) and a loopback address
// (the profile's devStandInAddress, or PINDRAL_STANDIN_ADDRESS) to which those names resolve.
let standIns = null;
if (providers.google && process.env.PINDRAL_STANDIN_CERT) {
  const address = process.env.PINDRAL_STANDIN_ADDRESS || config.profile.devStandInAddress || '';
  const port = Number(process.env.PINDRAL_STANDIN_PORT || 443);
  standIns = await createStandIns(service.svc).listen({
    cert: fs.readFileSync(process.env.PINDRAL_STANDIN_CERT),
    key: fs.readFileSync(process.env.PINDRAL_STANDIN_KEY),
    address,
    port,
  });
  console.log(`identity provider, Google and Apple stand-ins on https://${address}:${standIns.address().port}`);
}

const port = await service.listen();
console.log(`listening on http://${config.host}:${port}`);
console.log(`database: ${config.databasePath}`);
console.log(`mailed codes: ${config.mailboxPath}`);
if (config.testEndpoints) console.log('test endpoints are on: never use this service for real accounts');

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
  standIns?.close();
  standIns?.closeAllConnections();
  await service.close();
  clearTimeout(force);
  process.exit(0);
}
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));

// Creates the demo account (once) and prints its email and password. The password is made at
// random the first time and kept in the database's settings, so every run prints the same one.
import crypto from 'node:crypto';
import { pathToFileURL } from 'node:url';
import { loadConfig } from './config.js';
import { createService } from './app.js';
import { ensureSetting } from './db.js';
import { hashPassword } from './secrets.js';
import { personalWorkspaceId } from './workspaces.js';

export const DEMO_EMAIL = 'demo@pindral.local';

const DEMO_NOTES = [
  { title: 'Welcome to Pindral', body: '# Welcome\n\nThis is the demo workspace of the local Pindral service.\n\n- Notes are Markdown\n- Drawings live beside them' },
  { title: 'Meeting notes', body: '## Weekly sync\n\n- Ship the desktop client\n- Review [[Welcome to Pindral]]' },
  { title: 'Ideas', body: 'A list of ideas worth exploring.' },
];

export async function seedDemo(svc) {
  const password = ensureSetting(svc.db, 'demo_password', () => crypto.randomBytes(12).toString('base64url'));
  let user = svc.accounts.userByEmail(DEMO_EMAIL);
  if (!user) {
    const hash = await hashPassword(password);
    user = svc.accounts.userByEmail(DEMO_EMAIL)
      || svc.accounts.createUser({ email: DEMO_EMAIL, name: 'Demo User', passwordHash: hash, confirmed: true });
    const workspace = personalWorkspaceId(svc, user.id);
    svc.db.transaction(() => {
      const folder = svc.notes.createFolder(workspace, crypto.randomUUID(), { name: 'Projects', parent_id: null });
      for (const [i, note] of DEMO_NOTES.entries()) {
        svc.notes.createNote(workspace, user.id, crypto.randomUUID(), { ...note, collection_id: i === 2 ? folder.id : null });
      }
    })();
  }
  return { email: DEMO_EMAIL, password, userId: user.id };
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const service = createService({ config: loadConfig() });
  const demo = await seedDemo(service.svc);
  console.log(`demo account: ${demo.email}`);
  console.log(`demo password: ${demo.password}`);
  service.db.close();
}

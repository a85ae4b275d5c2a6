// The one database of the service: opening it, its schema migrations and its settings table.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import Database from 'better-sqlite3';

// Each entry (SQL, or a function given the connection) moves the schema one version forward;
// PRAGMA user_version records how far a file is.
// Entries are never edited once released: a change to the schema is a new entry at the end.
const MIGRATIONS = [
  `
  CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);

  CREATE TABLE users (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL DEFAULT '',
    password_hash TEXT,
    confirmed INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
  );

  CREATE TABLE identities (
    provider TEXT NOT NULL,
    subject TEXT NOT NULL,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    email TEXT,
    created_at TEXT NOT NULL,
    PRIMARY KEY (provider, subject)
  );
  CREATE INDEX identities_user ON identities(user_id);

  CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    token_hash TEXT NOT NULL,
    method TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    refreshed_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    revoked_at INTEGER,
    revoke_reason TEXT
  );
  CREATE INDEX sessions_user ON sessions(user_id);

  -- Hashes of tokens that a refresh has replaced; seeing one again means the token was copied.
  CREATE TABLE retired_session_tokens (
    token_hash TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE
  );

  CREATE TABLE codes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    purpose TEXT NOT NULL,
    code_hash TEXT NOT NULL,
    expires_at INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    used_at INTEGER
  );
  CREATE INDEX codes_user ON codes(user_id, purpose);

  CREATE TABLE recovery_codes (
    code_hash TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL,
    used_at INTEGER
  );
  CREATE INDEX recovery_codes_user ON recovery_codes(user_id);

  CREATE TABLE oauth_attempts (
    state TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    purpose TEXT NOT NULL,
    user_id TEXT,
    desktop INTEGER NOT NULL,
    browser_secret_hash TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    code_hash TEXT,
    identity TEXT,
    used_at INTEGER
  );

  CREATE TABLE workspaces (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    name TEXT NOT NULL,
    owner_id TEXT NOT NULL REFERENCES users(id),
    region TEXT NOT NULL,
    generation INTEGER NOT NULL DEFAULT 1,
    home_note_id TEXT,
    created_at TEXT NOT NULL
  );

  CREATE TABLE members (
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (workspace_id, user_id)
  );
  CREATE INDEX members_user ON members(user_id);

  CREATE TABLE collections (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    parent_id TEXT,
    revision INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
  );
  CREATE INDEX collections_workspace ON collections(workspace_id, parent_id);

  CREATE TABLE notes (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    title TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL DEFAULT '',
    collection_id TEXT,
    parent_id TEXT,
    kind TEXT NOT NULL DEFAULT 'markdown',
    pinned INTEGER NOT NULL DEFAULT 0,
    deleted_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    position TEXT NOT NULL DEFAULT '',
    revision INTEGER NOT NULL DEFAULT 1,
    system_role TEXT,
    public_id TEXT,
    author_id TEXT,
    scene TEXT,
    preview BLOB
  );
  CREATE INDEX notes_parent ON notes(workspace_id, parent_id);
  CREATE INDEX notes_collection ON notes(workspace_id, collection_id);
  CREATE INDEX notes_updated ON notes(workspace_id, updated_at);

  CREATE TABLE files (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    size INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    collection_id TEXT,
    status TEXT NOT NULL,
    content BLOB NOT NULL,
    uploader_id TEXT,
    created_at TEXT NOT NULL
  );
  CREATE INDEX files_workspace ON files(workspace_id, id);

  -- The first answer to each change request, so that a repeated request changes nothing.
  CREATE TABLE mutations (
    workspace_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    command_hash TEXT NOT NULL,
    status INTEGER NOT NULL,
    answer TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (workspace_id, request_id)
  );

  CREATE TABLE api_tokens (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    scopes TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    created_at INTEGER NOT NULL,
    expires_at INTEGER,
    revoked_at INTEGER,
    last_used_at INTEGER
  );
  CREATE INDEX api_tokens_user ON api_tokens(user_id, workspace_id);

  CREATE TABLE mailbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    recipient TEXT NOT NULL,
    subject TEXT NOT NULL,
    body TEXT NOT NULL,
    created_at TEXT NOT NULL
  );
  `,
  `
  CREATE INDEX notes_workspace_id ON notes(workspace_id, id);
  `,
  `
  -- Folders go to the Trash with their notes and come back with them.
  ALTER TABLE collections ADD COLUMN deleted_at TEXT;
  `,
  `
  -- The note a file was attached to, when it was uploaded from one.
  ALTER TABLE files ADD COLUMN note_id TEXT;
  `,
  `
  -- Live collaboration: the merged shared-editing state of a note, and the timed public links
  -- through which people without an account read a note while it is written.
  CREATE TABLE collab_states (
    note_id TEXT PRIMARY KEY REFERENCES notes(id) ON DELETE CASCADE,
    state BLOB NOT NULL,
    version INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL
  );
  CREATE TABLE watch_links (
    id TEXT PRIMARY KEY,
    note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL,
    created_by TEXT NOT NULL,
    viewers INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    extended_minutes INTEGER NOT NULL DEFAULT 0,
    ended_at INTEGER
  );
  CREATE INDEX watch_links_note ON watch_links(note_id, ended_at);
  ALTER TABLE notes ADD COLUMN collaborative INTEGER NOT NULL DEFAULT 0;
  `,
  // The first answers to change requests move to a table whose rows are added in time order and
  // found through a short integer key: a keyed 64-bit hash of the workspace and request id. Kept
  // under its (random) text key, each new record went to a random place in a wide index, which
  // split often (4.7 pages written to the log per note update, 4.3 now). Keys can collide, so a
  // look-up also compares the workspace and request id the row holds. Existing records are
  // copied over and keep replaying.
  (db) => {
    db.exec(`
      CREATE TABLE mutation_answers (
        id INTEGER PRIMARY KEY,
        request_key INTEGER NOT NULL,
        workspace_id TEXT NOT NULL,
        request_id TEXT NOT NULL,
        user_id TEXT NOT NULL,
        command_hash TEXT NOT NULL,
        status INTEGER NOT NULL,
        answer TEXT NOT NULL,
        created_at INTEGER NOT NULL
      );
      CREATE INDEX mutation_answers_key ON mutation_answers(request_key);
    `);
    const keyOf = requestKeys(db);
    db.function('pindral_request_key', { deterministic: true, safeIntegers: true }, keyOf);
    db.exec(`INSERT INTO mutation_answers (request_key, workspace_id, request_id, user_id, command_hash, status, answer, created_at)
             SELECT pindral_request_key(workspace_id, request_id), workspace_id, request_id, user_id, command_hash, status, answer, created_at
             FROM mutations ORDER BY created_at, rowid`);
    db.exec('DROP TABLE mutations');
  },
  `
  -- The count of a note's pages that are not in the Trash, kept with the note by triggers instead of
  -- counted at every read: a list of 1,000 notes spent about a third of its query counting.
  ALTER TABLE notes ADD COLUMN child_count INTEGER NOT NULL DEFAULT 0;
  UPDATE notes SET child_count = (SELECT COUNT(*) FROM notes c
    WHERE c.workspace_id = notes.workspace_id AND c.parent_id = notes.id AND c.deleted_at IS NULL);
  CREATE TRIGGER notes_child_added AFTER INSERT ON notes
    WHEN NEW.parent_id IS NOT NULL AND NEW.deleted_at IS NULL
  BEGIN
    UPDATE notes SET child_count = child_count + 1 WHERE id = NEW.parent_id AND workspace_id = NEW.workspace_id;
  END;
  CREATE TRIGGER notes_child_removed AFTER DELETE ON notes
    WHEN OLD.parent_id IS NOT NULL AND OLD.deleted_at IS NULL
  BEGIN
    UPDATE notes SET child_count = child_count - 1 WHERE id = OLD.parent_id AND workspace_id = OLD.workspace_id;
  END;
  CREATE TRIGGER notes_child_changed AFTER UPDATE OF parent_id, deleted_at, workspace_id ON notes
    WHEN OLD.parent_id IS NOT NEW.parent_id OR OLD.workspace_id IS NOT NEW.workspace_id
      OR (OLD.deleted_at IS NULL) != (NEW.deleted_at IS NULL)
  BEGIN
    UPDATE notes SET child_count = child_count - 1
      WHERE OLD.parent_id IS NOT NULL AND OLD.deleted_at IS NULL AND id = OLD.parent_id AND workspace_id = OLD.workspace_id;
    UPDATE notes SET child_count = child_count + 1
      WHERE NEW.parent_id IS NOT NULL AND NEW.deleted_at IS NULL AND id = NEW.parent_id AND workspace_id = NEW.workspace_id;
  END;
  `,
  // Change records enter their key index in bulk. A new record is added with settled = 0 and found
  // through memory by its row (see routes/notes.js); a few thousand at a time are then marked
  // settled, which puts them in the index in one transaction. Added one by one, each record wrote
  // a random leaf of the index to the log with every commit. Records up to the row named by the
  // "mutation_answers_settled_through" setting are settled; rows added without the column are
  // settled at once. The records' keys are made again, by the one-shot keyed hash of requestKeys.
  (db) => {
    db.exec(`
      ALTER TABLE mutation_answers ADD COLUMN settled INTEGER NOT NULL DEFAULT 1;
      DROP INDEX mutation_answers_key;
    `);
    db.function('pindral_request_key', { deterministic: true, safeIntegers: true }, requestKeys(db));
    db.exec(`
      UPDATE mutation_answers SET request_key = pindral_request_key(workspace_id, request_id);
      CREATE INDEX mutation_answers_key ON mutation_answers(request_key) WHERE settled = 1;
      INSERT OR REPLACE INTO settings (key, value)
        SELECT 'mutation_answers_settled_through', COALESCE(MAX(id), 0) FROM mutation_answers;
    `);
  },
];

export const SCHEMA_VERSION = MIGRATIONS.length;

export function migrate(db) {
  const current = db.pragma('user_version', { simple: true });
  if (current > MIGRATIONS.length) {
    throw new Error(`database schema version ${current} is newer than this service (${MIGRATIONS.length})`);
  }
  for (let version = current; version < MIGRATIONS.length; version += 1) {
    db.transaction(() => {
      const step = MIGRATIONS[version];
      if (typeof step === 'function') step(db);
      else db.exec(step);
      db.pragma(`user_version = ${version + 1}`);
    })();
  }
}

export function openDatabase(file) {
  if (file !== ':memory:') fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  const db = new Database(file);
  if (file !== ':memory:') {
    try { fs.chmodSync(file, 0o600); } catch { /* the file may belong to another user; opening worked */ }
  }
  // Commits go to the write-ahead log; synchronous=NORMAL syncs the log at each checkpoint rather
  // than at each commit, so a power cut can lose the last commits but never corrupts the file.
  db.pragma('journal_mode = WAL');
  db.pragma('synchronous = NORMAL');
  db.pragma('foreign_keys = ON');
  db.pragma('busy_timeout = 5000');
  migrate(db);
  return db;
}

// Prepared statements by their SQL text, each compiled once. For statements whose text is built
// at run time from a fixed set of column names, so the cache stays small.
export function statementCache(db) {
  const cache = new Map();
  return (sql) => {
    let statement = cache.get(sql);
    if (!statement) {
      statement = db.prepare(sql);
      cache.set(sql, statement);
    }
    return statement;
  };
}

export function getSetting(db, key) {
  const row = db.prepare('SELECT value FROM settings WHERE key = ?').get(key);
  return row ? row.value : undefined;
}

// Returns the stored value of a setting, creating it with make() the first time.
export function ensureSetting(db, key, make) {
  return db.transaction(() => {
    const existing = getSetting(db, key);
    if (existing !== undefined) return existing;
    const value = make();
    db.prepare('INSERT INTO settings (key, value) VALUES (?, ?)').run(key, value);
    return value;
  })();
}

// The key of a change request's record: the first 64 bits of a SHA-256 of a secret of this
// database, the workspace and the request id, so that clients cannot choose request ids that pile
// up under one key (the key is never shown to them). Equal keys do not mean equal requests: the
// row's own ids decide. One hash of the secret and the ids costs about 1.5 us, an HMAC object
// about 5 us.
export function requestKeys(db) {
  const secret = ensureSetting(db, 'request_key_secret', () => crypto.randomBytes(32).toString('base64url'));
  return (workspaceId, requestId) => crypto.hash('sha256', `${secret}\n${workspaceId}\n${requestId}`, 'buffer').readBigInt64BE(0);
}

export function signingSecret(db) {
  return Buffer.from(ensureSetting(db, 'jwt_signing_key', () => crypto.randomBytes(32).toString('base64url')), 'base64url');
}

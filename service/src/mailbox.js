// The mailbox: messages that a hosted service would email (confirmation and reset codes). They
// reach the person running the service on its console and in an owner-only file in its data
// folder (one JSON object per line); the database keeps them for the test-only mailbox endpoint.
import fs from 'node:fs';

export class Mailbox {
  constructor(db, now, print, filePath = null) {
    this.db = db;
    this.now = now;
    this.print = print;
    this.filePath = filePath;
    this.insert = db.prepare('INSERT INTO mailbox (recipient, subject, body, created_at) VALUES (?, ?, ?, ?)');
  }

  send(recipient, subject, body) {
    const createdAt = new Date(this.now()).toISOString();
    this.insert.run(recipient, subject, body, createdAt);
    this.print(`[mailbox: this message contains a secret code] to ${recipient}: ${subject}\n${body}`);
    if (this.filePath) this.append({ to: recipient, subject, body, created_at: createdAt });
  }

  append(message) {
    // O_APPEND keeps lines whole; the mode applies to a new file, fchmod closes an older one.
    const fd = fs.openSync(this.filePath, 'a', 0o600);
    try {
      fs.fchmodSync(fd, 0o600);
      fs.writeSync(fd, `${JSON.stringify(message)}\n`);
    } finally {
      fs.closeSync(fd);
    }
  }

  list(recipient, limit = 50) {
    const rows = recipient
      ? this.db.prepare('SELECT * FROM mailbox WHERE recipient = ? ORDER BY id DESC LIMIT ?').all(recipient, limit)
      : this.db.prepare('SELECT * FROM mailbox ORDER BY id DESC LIMIT ?').all(limit);
    return rows.map((r) => ({ id: r.id, to: r.recipient, subject: r.subject, body: r.body, created_at: r.created_at }));
  }
}

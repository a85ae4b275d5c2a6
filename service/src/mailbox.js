// The development mailbox: messages that a hosted service would email (confirmation and reset codes)
// are kept in the database and printed on the console, where a developer can read them.
export class Mailbox {
  constructor(db, now, print) {
    this.db = db;
    this.now = now;
    this.print = print;
    this.insert = db.prepare('INSERT INTO mailbox (recipient, subject, body, created_at) VALUES (?, ?, ?, ?)');
  }

  send(recipient, subject, body) {
    this.insert.run(recipient, subject, body, new Date(this.now()).toISOString());
    this.print(`[dev mailbox: development only, this message contains a secret code] to ${recipient}: ${subject}\n${body}`);
  }

  list(recipient, limit = 50) {
    const rows = recipient
      ? this.db.prepare('SELECT * FROM mailbox WHERE recipient = ? ORDER BY id DESC LIMIT ?').all(recipient, limit)
      : this.db.prepare('SELECT * FROM mailbox ORDER BY id DESC LIMIT ?').all(limit);
    return rows.map((r) => ({ id: r.id, to: r.recipient, subject: r.subject, body: r.body, created_at: r.created_at }));
  }
}

// The live relay: a WebSocket server on the service's own port (path "/relay") that forwards JSON
// messages among the connections of one room, a room being one note or drawing board. Every
// connection must say "hello" with a presence session and its secret before anything else;
// members of the note's workspace exchange everything, public watchers only receive "cast" and may
// only ping.
import { WebSocketServer } from 'ws';
import { allowedOrigin } from './http.js';

export const RELAY_PATH = '/relay';
export const HELLO_MS = 10_000;
export const MAX_MESSAGE_BYTES = 256 * 1024;
// A connection whose unsent data passes the first figure gets nothing more until it drains; past
// the second it is closed.
export const SKIP_BUFFERED = 1_000_000;
export const DROP_BUFFERED = 8_000_000;
export const MAX_BAD_MESSAGES = 100;
// Watchers of one room past this number make its members send their casts less often.
export const SLOW_WATCHERS = 20;

const MEMBER_ONLY = new Set(['hello', 'ready', 'closed', 'ping', 'pong', 'people', 'watcher', 'slow']);
// What changes a document: only members who may write the note send these.
const WRITES = new Set(['note', 'cast', 'saved', 'end', 'draw']);
const WRITE_ROLES = new Set(['owner', 'editor']);
// A board's "draw" carries at most this many elements, each an object with an identifier.
export const MAX_DRAW_ELEMENTS = 100;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The fields a board message is forwarded with, or null when it is malformed. A cursor goes out as
// {cursor: {x, y}} or {cursor: {}} when the sender has none.
function boardFields(message) {
  if (message.type === 'cursor') {
    const { x, y } = message;
    return { cursor: Number.isFinite(x) && Number.isFinite(y) ? { x, y } : {} };
  }
  const { elements } = message;
  if (!Array.isArray(elements) || elements.length === 0 || elements.length > MAX_DRAW_ELEMENTS) return null;
  if (!elements.every((e) => isObject(e) && typeof e.id === 'string')) return null;
  return { elements };
}

export function createRelay(svc, server) {
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_MESSAGE_BYTES });
  // room (note id) -> Set of connections; a connection is { ws, presence, room, bad }.
  const rooms = new Map();

  const send = (conn, message) => {
    const ws = conn.ws;
    if (ws.readyState !== ws.OPEN) return false;
    if (ws.bufferedAmount > DROP_BUFFERED) {
      ws.terminate();
      return false;
    }
    if (ws.bufferedAmount > SKIP_BUFFERED) return false;
    ws.send(typeof message === 'string' ? message : JSON.stringify(message));
    return true;
  };

  const close = (conn, reason) => {
    send(conn, { type: 'closed', reason });
    conn.ws.close(1000, reason.slice(0, 100));
  };

  const members = (room) => [...(rooms.get(room) || [])].filter((c) => c.presence.kind === 'member');
  const watchersOf = (key) => {
    let n = 0;
    for (const set of rooms.values()) {
      for (const c of set) if (c.presence.kind === 'watcher' && (c.presence.linkId === key || c.room === key)) n += 1;
    }
    return n;
  };

  function announcePeople(room) {
    for (const c of members(room)) send(c, { type: 'people', room });
  }

  // Checks a hello against the presence sessions and the note's current access; answers with the
  // reason a connection is refused, or null when it may join.
  function refusal(presence) {
    const note = svc.collab.noteById(presence.noteId);
    if (!note || note.deleted_at) return 'gone';
    if (presence.kind === 'member') {
      const role = svc.workspaces.role(note.workspace_id, presence.userId);
      return role ? { role } : 'forbidden';
    }
    const target = svc.collab.publicTarget(presence.linkId);
    if (!target || target.note.id !== note.id) return 'ended';
    if (target.status !== 'live') return 'ended';
    if (watchersOf(presence.linkId) >= target.viewers) return 'full';
    return { role: null };
  }

  function join(conn, hello) {
    const presence = svc.collab.checkHello(hello.session, hello.secret, hello.room);
    if (!presence) return close(conn, 'unauthorized');
    const verdict = refusal(presence);
    if (typeof verdict === 'string') return close(conn, verdict);
    conn.presence = presence;
    conn.canWrite = WRITE_ROLES.has(verdict.role);
    conn.room = presence.noteId;
    if (!rooms.has(conn.room)) rooms.set(conn.room, new Set());
    rooms.get(conn.room).add(conn);
    svc.collab.setConnected(presence.id, 1);
    send(conn, { type: 'ready' });
    if (presence.kind === 'member') {
      announcePeople(conn.room);
    } else {
      for (const c of members(conn.room)) {
        send(c, { type: 'watcher', room: conn.room });
        if (watchersOf(conn.room) > SLOW_WATCHERS) send(c, { type: 'slow', room: conn.room });
      }
    }
  }

  function leave(conn) {
    if (!conn.room) return;
    const set = rooms.get(conn.room);
    set?.delete(conn);
    if (set && set.size === 0) rooms.delete(conn.room);
    svc.collab.setConnected(conn.presence.id, -1);
    if (conn.presence.kind === 'member') announcePeople(conn.room);
    conn.room = null;
  }

  // Forwards a member's message to the room's others; false when it is malformed.
  function forward(conn, message) {
    const { type } = message;
    if (conn.presence.kind !== 'member' || MEMBER_ONLY.has(type)) return true;
    if (WRITES.has(type) && !conn.canWrite) return true;
    if (type === 'draw' || type === 'cursor') {
      const fields = boardFields(message);
      if (!fields) return false;
      message = { type, ...fields };
    }
    if (type === 'end') {
      // Only a link that really ended closes its watchers.
      const link = typeof message.link === 'string' ? svc.collab.publicTarget(message.link) : null;
      if (link && link.note.id === conn.room && link.status !== 'live') endLink(message.link);
      return true;
    }
    const out = JSON.stringify({ ...message, room: conn.room, from: conn.presence.id, name: conn.presence.name, color: conn.presence.colour });
    for (const other of rooms.get(conn.room) || []) {
      if (other === conn) continue;
      const wantsIt = other.presence.kind === 'member' ? type !== 'cast' : type === 'cast';
      if (wantsIt) send(other, out);
    }
    return true;
  }

  function receive(conn, data, isBinary) {
    let message;
    try {
      message = isBinary ? null : JSON.parse(data.toString('utf8'));
    } catch {
      message = null;
    }
    const malformed = () => {
      conn.bad += 1;
      if (conn.bad > MAX_BAD_MESSAGES) close(conn, 'malformed');
    };
    if (!isObject(message) || typeof message.type !== 'string') return malformed();
    if (!conn.room) {
      if (message.type === 'hello' && !conn.helloSeen) {
        conn.helloSeen = true;
        clearTimeout(conn.helloTimer);
        join(conn, message);
      }
      return;
    }
    if (message.type === 'ping') {
      send(conn, { type: 'pong' });
      return;
    }
    if (!forward(conn, message)) malformed();
  }

  wss.on('connection', (ws) => {
    const conn = { ws, presence: null, room: null, canWrite: false, bad: 0, helloSeen: false, helloTimer: null };
    conn.helloTimer = setTimeout(() => close(conn, 'timeout'), HELLO_MS);
    ws.on('message', (data, isBinary) => {
      try {
        receive(conn, data, isBinary);
      } catch (err) {
        svc.print(`relay: message failed: ${err && err.message}`);
      }
    });
    ws.on('close', () => {
      clearTimeout(conn.helloTimer);
      leave(conn);
    });
    ws.on('error', () => ws.terminate());
  });

  server.on('upgrade', (req, socket, head) => {
    let path;
    try {
      path = new URL(req.url, 'http://relay.invalid').pathname;
    } catch {
      path = '';
    }
    const origin = req.headers.origin;
    // Browsers always name the page's origin: only the app's and the service's pages may connect.
    if (path !== RELAY_PATH || (origin !== undefined && !allowedOrigin(origin, svc.config.webOrigins))) {
      socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
  });

  function endLink(key) {
    for (const set of rooms.values()) {
      for (const c of [...set]) {
        if (c.presence.kind === 'watcher' && c.presence.linkId === key) close(c, 'ended');
      }
    }
  }

  return {
    watching: watchersOf,
    endLink,
    rooms,
    close() {
      for (const ws of wss.clients) ws.terminate();
      wss.close();
    },
  };
}

// The relay benchmark's connections (see relay.js): opens every connection, says hello, and
// measures how long each round's messages take to reach the rooms' other members.
import WebSocket from 'ws';
import { performance } from 'node:perf_hooks';

let rooms = [];

function open(url, note, presence) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    const conn = { ws, onMessage: null };
    ws.on('open', () => ws.send(JSON.stringify({ type: 'hello', room: note, session: presence.session, secret: presence.secret })));
    ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (m.type === 'ready') resolve(conn);
      else if (m.type === 'closed') reject(new Error(`refused: ${m.reason}`));
      else conn.onMessage?.(m);
    });
    ws.on('error', reject);
  });
}

// All rooms at once (together = true) or one room after the other.
async function round(latencies, together) {
  const one = (room) => new Promise((resolve) => {
    let waiting = room.conns.length - 1;
    for (const conn of room.conns.slice(1)) {
      conn.onMessage = (m) => {
        if (m.type !== 'caret') return;
        latencies.push(performance.now() - m.sent);
        conn.onMessage = null;
        waiting -= 1;
        if (waiting === 0) resolve();
      };
    }
    room.conns[0].ws.send(JSON.stringify({ type: 'caret', anchor: 1, head: 1, sent: performance.now() }));
  });
  if (together) await Promise.all(rooms.map(one));
  else for (const room of rooms) await one(room);
}

process.on('message', async (message) => {
  if (message.connect) {
    const { url, rooms: plan } = message.connect;
    rooms = [];
    for (const room of plan) {
      const conns = [];
      for (const presence of room.presences) conns.push(await open(url, room.note, presence));
      rooms.push({ conns });
    }
    // Let the "people" announcements of the joins pass before measuring.
    await new Promise((resolve) => setTimeout(resolve, 500));
    for (const room of rooms) for (const conn of room.conns) conn.onMessage = null;
    process.send({ connected: true });
  } else if (message.rounds) {
    const latencies = [];
    for (let i = 0; i < message.rounds; i += 1) await round(latencies, message.together);
    process.send({ latencies });
  }
});

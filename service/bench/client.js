// The load client of the service benchmark, in a process of its own so that the service's
// figures do not share a CPU budget (or an event loop) with the code that loads it. The parent
// sends one case at a time over IPC; the client runs it with a fixed number of concurrent
// connections and answers with the latencies it measured.
import http from 'node:http';
import crypto from 'node:crypto';

let agent;
let target;
let port;
// The revision each edited note reached, kept across cases: both servers edit the same notes.
const revisions = new Map();

function request(method, url, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? null : Buffer.from(JSON.stringify(body));
    const req = http.request({
      host: '127.0.0.1', port, method, path: url, agent,
      headers: {
        ...(data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {}),
        Authorization: `Bearer ${target.token}`,
      },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

// One request of each case; `own` holds the notes the update case edits, one per client.
const cases = {
  read: () => request('GET', `${target.base}/notes/${target.noteId}`),
  list: () => request('GET', `${target.base}/notes?limit=1000`),
  create: () => request('POST', `${target.base}/mutations`, {
    request_id: crypto.randomUUID(), kind: 'create-note', id: crypto.randomUUID(), data: { title: 'Bench', body: target.body },
  }),
  update: async (own) => {
    const revision = revisions.get(own.id) ?? own.revision;
    const res = await request('POST', `${target.base}/mutations`, {
      request_id: crypto.randomUUID(), kind: 'update-note', id: own.id, data: { body: `${target.body}${revision}` }, revision,
    });
    if (res.status === 200) revisions.set(own.id, JSON.parse(res.body).revision);
    return res;
  },
};

async function run({ name, port: to, requests, seconds, concurrency, warmup = 0, own = [] }) {
  port = to;
  const make = cases[name];
  for (let i = 0; i < warmup; i += 1) await make(own[0]);
  const latencies = [];
  let issued = 0;
  let failures = 0;
  const deadline = performance.now() + seconds * 1000;
  const started = performance.now();
  async function client(index) {
    while (issued < requests && performance.now() < deadline) {
      issued += 1;
      const t0 = performance.now();
      const res = await make(own[index]);
      latencies.push(performance.now() - t0);
      if (res.status !== 200) failures += 1;
    }
  }
  await Promise.all(Array.from({ length: concurrency }, (_, i) => client(i)));
  return { latencies, failures, elapsed: (performance.now() - started) / 1000 };
}

process.on('message', async (message) => {
  if (message.setup) {
    target = message.setup;
    agent = new http.Agent({ keepAlive: true, maxSockets: target.concurrency });
    process.send({ ready: true });
  } else if (message.run) {
    process.send({ result: await run(message.run) });
  } else if (message.done) {
    agent.destroy();
    process.disconnect();
  }
});

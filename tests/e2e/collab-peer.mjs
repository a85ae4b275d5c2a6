// A second editor of a live note, standing in for another member's app: presence through the
// service, the relay room, and a shared document kept in step with what the relay brings. Used by
// the end-to-end tests and the benchmarks of live collaboration.
import { createRequire } from "node:module";
import path from "node:path";
import { apiCall, root, until } from "./support.mjs";

// The service's own copies of the shared-editing library and the WebSocket client.
const serviceRequire = createRequire(path.join(root, "service", "package.json"));
export const Y = serviceRequire("yjs");
const WebSocket = serviceRequire("ws");

// Joins `note` with an account's access token. Like the app, the peer hands its whole state to
// whoever joins the room, and it can join again after the relay went away.
export async function joinNote(token, note) {
  const doc = new Y.Doc();
  const got = [];
  // The app stores the note's first shared state when it opens it; start from that.
  let state = null;
  await until("the note's shared state is stored", async () => {
    state = (await apiCall(token, "GET", `/collaboration/${note}`)).body?.state;
    return Boolean(state);
  }, 20000);
  Y.applyUpdate(doc, Buffer.from(state, "base64"), "service");
  let ws = null;
  const send = (m) => ws?.readyState === WebSocket.OPEN && ws.send(JSON.stringify({ ...m, room: note }));
  const sendWhole = () => send({ type: "note", update: Buffer.from(Y.encodeStateAsUpdate(doc)).toString("base64") });
  const paragraphText = () => doc.getXmlFragment("prosemirror").get(0).get(0);

  async function connect() {
    const presence = (await apiCall(token, "POST", `/collaboration/${note}/presence`, {})).body;
    const socket = new WebSocket(presence.socket);
    let ready;
    const isReady = new Promise((resolve) => (ready = resolve));
    socket.on("message", (data) => {
      const m = JSON.parse(data.toString());
      got.push(m);
      if (m.type === "ready") ready();
      if (m.type === "note") Y.applyUpdate(doc, Buffer.from(m.update, "base64"), "relay");
      // Someone joined or left: whoever is new gets everything this editor holds.
      if (m.type === "people" && socket === ws) sendWhole();
    });
    await new Promise((resolve, reject) => socket.on("open", resolve).on("error", reject));
    socket.on("error", () => {}); // a relay that goes away closes the socket; that is all
    socket.send(JSON.stringify({ type: "hello", room: note, session: presence.session, secret: presence.secret }));
    await isReady;
    ws = socket;
  }
  await connect();

  return {
    doc,
    got,
    text: () => paragraphText().toString(),
    live: () => ws?.readyState === WebSocket.OPEN,
    // Types at the end of the first paragraph and puts the caret after it; offline, it is kept
    // for the next join.
    append(text) {
      const before = Y.encodeStateVector(doc);
      const target = paragraphText();
      target.insert(target.length, text);
      send({ type: "note", update: Buffer.from(Y.encodeStateAsUpdate(doc, before)).toString("base64") });
      const at = Y.relativePositionToJSON(Y.createRelativePositionFromTypeIndex(target, target.length));
      send({ type: "caret", anchor: at, head: at });
    },
    async rejoin() {
      await connect();
      sendWhole();
    },
    close: () => ws?.close(),
  };
}

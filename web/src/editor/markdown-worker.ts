// The markdown worker: parses the pieces of a long note after its first one off the page's
// thread, so the page stays free to show the note and take keystrokes while the rest arrives.
import { PieceJobs, type PieceReply, type PieceRequest } from './piece-jobs';

const scope = self as unknown as { postMessage(message: PieceReply): void; addEventListener(type: 'message', listener: (event: MessageEvent) => void): void };
const jobs = new PieceJobs((reply) => scope.postMessage(reply), (run) => setTimeout(run, 0));

scope.addEventListener('message', (event: MessageEvent<PieceRequest | { cancel: number }>) => {
  const message = event.data;
  if ('cancel' in message) jobs.cancel(message.cancel);
  else jobs.add(message);
});

// The one place that touches the desktop host's globals. Inside the desktop app, the bridge
// script defines window.go.main.App (every binding of the host, each returning a promise),
// window.runtime.EventsOn (host events) and window.pindralWindow (this window's name). In a
// browser none of them exist: every desktop feature is off and the page is the main window.

/** Result of RefreshPindralSession. */
export interface RenewedSession {
  access_token: string;
  expires_in: number;
}

/** One file or folder of a workspace export, as the host reads it. */
export interface ExportEntry {
  path: string;
  contents: string;
  directory: boolean;
  /** An attachment's bytes in standard Base64; left out for text files and folders. */
  base64?: string;
}

/** The host's bindings. A failing call rejects with the host's error text. */
export interface HostBindings {
  BeginLogin(state: string): Promise<string>;
  CancelLogin(): Promise<void>;
  CloseMeetingPrompt(): Promise<void>;
  CloseWindow(): Promise<void>;
  ConnectAgents(token: string, agents: string[], workspace: string, name: string): Promise<string[]>;
  DetectAgents(): Promise<string[]>;
  DiscardMeeting(): Promise<void>;
  DisconnectAgents(workspace: string): Promise<void>;
  ExportWorkspace(entries: ExportEntry[]): Promise<string>;
  ForgetPindralSession(account: string): Promise<void>;
  GetLocalEncryptionKey(mustExist: boolean): Promise<string>;
  KeepPindralSession(account: string, token: string): Promise<void>;
  MeetingDetection(): Promise<boolean>;
  OpenExternal(url: string): Promise<void>;
  OpenLogin(url: string): Promise<void>;
  OpenWindow(path: string): Promise<void>;
  PauseMeeting(paused: boolean): Promise<void>;
  PrintPage(): Promise<void>;
  RefreshPindralSession(account: string): Promise<RenewedSession>;
  Reload(): Promise<void>;
  RevealRecording(path: string): Promise<void>;
  SaveDrawing(name: string, data: string): Promise<void>;
  SaveMarkdown(name: string, markdown: string): Promise<void>;
  SetFileUnsaved(unsaved: boolean): Promise<void>;
  SetRecording(recording: boolean): Promise<void>;
  SetUnsaved(unsaved: boolean): Promise<void>;
  ShowMeetingBar(pauseTitle: string, resumeTitle: string, stopTitle: string, status: string): Promise<void>;
  ShowMeetingPrompt(kind: string, message: string, accept: string, dismiss: string, off: string): Promise<void>;
  SignInPath(): Promise<string>;
  StartDictation(locale: string): Promise<void>;
  StartMeeting(language: string): Promise<string>;
  StopDictation(): Promise<void>;
  StopMeeting(): Promise<void>;
  TakeOpenedPath(): Promise<string>;
  WaitForLogin(): Promise<string>;
}

/** Names of the events the host sends to pages; each carries one value. */
export type HostEventName =
  | 'pindral-open'
  | 'meeting-started'
  | 'meeting-paused'
  | 'meeting-text'
  | 'meeting-finished'
  | 'meeting-error'
  | 'meeting-interrupted'
  | 'meeting-prompt'
  | 'meeting-bar'
  | 'meeting-mic'
  | 'meeting-health'
  | 'dictation'
  | 'dictation-end';

/** The globals the bridge script defines, as far as this module reads them. */
export interface HostGlobals {
  go?: { main?: { App?: HostBindings } };
  runtime?: { EventsOn?: (name: string, handler: (value: unknown) => void) => () => void };
  pindralWindow?: string;
}

declare global {
  interface Window extends HostGlobals {}
}

function globals(): HostGlobals {
  return globalThis as HostGlobals;
}

export function hasHost(scope: HostGlobals = globals()): boolean {
  return Boolean(scope.go?.main?.App);
}

export function isMainWindow(scope: HostGlobals = globals()): boolean {
  return scope.pindralWindow === undefined || scope.pindralWindow === 'main';
}

/** The host's bindings. Throws in a browser, so call sites check hasHost() first. */
export function host(scope: HostGlobals = globals()): HostBindings {
  const app = scope.go?.main?.App;
  if (!app) throw new Error('the desktop host is not available');
  return app;
}

/**
 * Subscribes to a host event and returns the function that ends the subscription. Without a
 * host nothing ever arrives, and the returned function does nothing.
 */
export function onHostEvent(
  name: HostEventName,
  handler: (value: unknown) => void,
  scope: HostGlobals = globals(),
): () => void {
  const eventsOn = scope.runtime?.EventsOn;
  if (!hasHost(scope) || typeof eventsOn !== 'function') return () => {};
  const stop = eventsOn(name, handler);
  return typeof stop === 'function' ? stop : () => {};
}

// The errors every service call ends in; each carries the sentence the page shows.
import { t } from '../i18n';

export const requestMessages = {
  offline: 'You’re offline. Reconnect and try again. Your saved drafts are kept.',
  unreachable: 'Could not connect to Pindral. Try again shortly. Your saved drafts are kept.',
  conflict: 'This note changed in another session. Your draft is kept here. Save a copy before loading the latest version.',
  unavailable: 'Pindral is temporarily unavailable. Try again shortly. Your saved drafts are kept.',
  failed: 'Request failed. Please try again.',
  incomplete: 'Pindral returned an incomplete response. Try again shortly. Your saved drafts are kept.',
  fileChanged: 'File changed. Try again.',
  accountChanged: 'Your signed-in account changed. Try again.',
  workspaceGone:
    'This workspace is not available to this account. It may have been deleted, or you are not a member. If you expected it, ask its owner to invite you.',
  noteGone:
    'This note is not available to this account. It may have been deleted, or not shared with you. If you expected it, ask its owner to share it.',
  routingUnavailable: 'Workspace routing is unavailable. Your saved draft is kept.',
  invalidLocation: 'Invalid workspace location.',
  regionMismatch: 'Workspace region mismatch.',
} as const;

export class ConnectionError extends Error {
  constructor(online: boolean) {
    super(online ? requestMessages.unreachable : requestMessages.offline);
    this.name = 'ConnectionError';
  }
}

export class APIError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly code = '',
  ) {
    super(message);
    this.name = 'APIError';
  }
}

/** The service asked to slow down; the message counts the remaining seconds down. */
export class RateLimitError extends Error {
  constructor(
    private readonly until: number,
    private readonly now: () => number,
  ) {
    super();
    this.name = 'RateLimitError';
    Object.defineProperty(this, 'message', { get: () => this.describe(), enumerable: false, configurable: true });
  }

  get retryAfter(): number {
    return Math.max(0, Math.ceil((this.until - this.now()) / 1000));
  }

  private describe(): string {
    return t('Too many requests. Try again in {seconds} seconds. Your unsaved draft is kept here.', { seconds: this.retryAfter });
  }
}

export class ConflictError extends Error {
  constructor() {
    super(requestMessages.conflict);
    this.name = 'ConflictError';
  }
}

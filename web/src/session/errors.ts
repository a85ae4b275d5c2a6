// The sign-in messages the page shows, and the error type that carries them.
import { t, translate } from '../i18n';

export const messages = {
  timedOut: 'Sign-in request timed out. Check your connection and try again.',
  serviceFailed: 'Pindral sign-in could not be completed. Please try again.',
  accountChanged: 'Your signed-in account changed. Try again.',
  googleAccountChanged: 'Your signed-in account changed. Start Google sign-in again.',
  accountInfo: 'Account connection information is unavailable. Try again.',
  signIn: 'Sign in to continue.',
  signInAgain: 'Please sign in again.',
  inProgress: 'Sign-in is already in progress.',
  fiveAccounts: 'This device can stay signed in to five accounts. Sign out of one first.',
  notKept: 'That account is no longer signed in on this device.',
  offline: 'You’re offline. Reconnect and try again. Your saved drafts are kept.',
  unreachable: 'Could not connect to Pindral. Try again shortly. Your saved drafts are kept.',
  extraStep: 'This account requires an additional sign-in step.',
  unableHosted: 'Unable to sign in. Check your email and password, or try again later.',
  limitedHosted: 'Sign-in is temporarily limited. Please wait before trying again.',
  hostedFailed: 'Sign-in could not be completed. Please try again.',
  pkceMismatch: 'Sign-in request expired or did not match this session.',
  pkceExpired: 'Sign-in request expired. Please try again.',
  tokenFailed: 'Sign-in could not be completed. Please sign in again.',
  googleFailed: 'Google sign-in could not be completed. Please try again.',
  connectSettings: 'Google connection settings changed. Reload before trying again.',
  connectWrongAccount: 'Choose the Google account with your Pindral email. Your current account is still signed in.',
  connectNotConnected: 'Google was not connected. Return to Account settings and try again.',
  connectDone: 'Google is connected. Either sign-in method now opens this account.',
} as const;

/**
 * A sign-in failure. `code` is the identity provider's error name (or, on the service path,
 * "NotAuthorizedException" for a 401); `rejected` marks a credential the service refused.
 */
export class SignInError extends Error {
  readonly code: string;
  readonly status: number;
  readonly rejected: boolean;

  constructor(message: string, options: { code?: string; status?: number; rejected?: boolean } = {}) {
    super(message);
    this.name = 'SignInError';
    this.code = options.code ?? '';
    this.status = options.status ?? 0;
    this.rejected = options.rejected ?? false;
  }
}

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return translate(error.message);
  if (typeof error === 'string') return translate(error);
  return t('Something went wrong. Please try again.');
}

// One error type for every refused request: the status, a short text for people and a stable code.
export class HttpError extends Error {
  constructor(status, message, code, extra = {}) {
    super(message);
    this.status = status;
    this.code = code || defaultCode(status);
    this.extra = extra;
    this.headers = {};
  }
}

function defaultCode(status) {
  return {
    400: 'bad_request', 401: 'unauthorized', 403: 'forbidden', 404: 'not_found', 405: 'method_not_allowed',
    409: 'conflict', 413: 'too_large', 415: 'unsupported_media_type', 429: 'rate_limited',
  }[status] || 'error';
}

export const badRequest = (message, code = 'bad_request') => new HttpError(400, message, code);
export const unauthorized = (message = 'Sign in to continue.', code = 'unauthorized') => new HttpError(401, message, code);
export const forbidden = (message, code = 'forbidden') => new HttpError(403, message, code);
export const notFound = (message = 'Not found.', code = 'not_found') => new HttpError(404, message, code);
export const conflict = (message, code = 'conflict', extra = {}) => new HttpError(409, message, code, extra);

export function tooManyRequests(retryAfterSeconds, message) {
  const seconds = Math.max(1, Math.ceil(retryAfterSeconds));
  const err = new HttpError(429, message || `Too many attempts. Try again in ${seconds} seconds.`, 'rate_limited');
  err.headers['Retry-After'] = String(seconds);
  return err;
}

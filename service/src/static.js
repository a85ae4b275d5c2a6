// The built web client, served at the service's own origin so that a public page's address opens
// in any browser. Only reads: files below the build folder, and the app page for page addresses
// that a browser navigates to (the API answers the same paths to scripts).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png', '.ico': 'image/x-icon',
  '.json': 'application/json', '.txt': 'text/plain; charset=utf-8', '.woff2': 'font/woff2', '.woff': 'font/woff',
  '.ttf': 'font/ttf', '.wasm': 'application/wasm', '.webmanifest': 'application/manifest+json', '.zip': 'application/zip',
};

// The first build folder that holds an app page: the one named by PINDRAL_WEB_DIST, the web
// client's own build, or the one the desktop build made.
export function findWebDist(env = process.env) {
  const candidates = env.PINDRAL_WEB_DIST
    ? [path.resolve(env.PINDRAL_WEB_DIST)]
    : ['web/dist', 'build/dev/carried/frontend/dist', 'build/release/carried/frontend/dist'].map((p) => path.join(root, p));
  return candidates.find((dir) => fs.existsSync(path.join(dir, 'app.html'))) || null;
}

const PAGE_RE = /^\/(?:app|public)(?:\/.*)?$|^\/$/;

function fileFor(dist, pathname) {
  let decoded;
  try {
    decoded = decodeURIComponent(pathname);
  } catch {
    return null;
  }
  if (decoded.includes('\0')) return null;
  const file = path.resolve(dist, `.${path.posix.normalize(decoded)}`);
  if (!file.startsWith(dist + path.sep)) return null;
  try {
    return fs.statSync(file).isFile() ? file : null;
  } catch {
    return null;
  }
}

// Answers the request from the build folder and returns true, or returns false to leave it to the
// API. Page addresses go to the app page only when a browser asks for a document.
export function serveWeb(dist, req, res, pathname) {
  if (!dist || (req.method !== 'GET' && req.method !== 'HEAD')) return false;
  let file = null;
  if (PAGE_RE.test(pathname)) {
    if (!String(req.headers.accept || '').includes('text/html')) return false;
    file = path.join(dist, 'app.html');
  } else if (pathname.startsWith('/assets/') || /^\/[A-Za-z0-9_.-]+\.[a-z0-9]+$/.test(pathname)) {
    file = fileFor(dist, pathname);
  }
  if (!file) return false;
  let body;
  try {
    body = fs.readFileSync(file);
  } catch {
    return false;
  }
  res.writeHead(200, {
    'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
    'Content-Length': body.length,
    'X-Content-Type-Options': 'nosniff',
    'Cache-Control': pathname.startsWith('/assets/') ? 'public, max-age=31536000, immutable' : 'no-cache',
  });
  res.end(req.method === 'HEAD' ? undefined : body);
  return true;
}

// Plays the user's web browser for Google and Apple sign-in in the end-to-end tests. It follows
// redirects from the address it is given through the local stand-ins of the hosted sign-in pages
// and of Google's and Apple's pages, chooses the account $PINDRAL_E2E_GOOGLE_EMAIL on the account
// chooser, posts Apple's "form_post" page, and ends at the app's loopback callback. Every address
// it is given is appended to $PINDRAL_E2E_BROWSER_LOG.
//
// Without the stand-ins (a run without root), it answers the service's return address itself as
// Google would, with the development code that the service's stand-in provider accepts.
// Usage: node browser-standin.mjs URL
import { appendFileSync } from "node:fs";

const start = new URL(process.argv[2]);
const email = process.env.PINDRAL_E2E_GOOGLE_EMAIL || "google-user@example.com";
const log = (line) => process.env.PINDRAL_E2E_BROWSER_LOG && appendFileSync(process.env.PINDRAL_E2E_BROWSER_LOG, line + "\n");
log(start.href);

const decode = (text) => text.replace(/&#(\d+);/g, (_, n) => String.fromCharCode(Number(n))).replace(/&amp;/g, "&");

// The fields of the first form of a stand-in page: its hidden inputs, in order.
function formOf(html) {
  const form = /<form method="(get|post)"(?: action="([^"]*)")? data-stand-in="([a-z-]+)">([\s\S]*?)<\/form>/.exec(html);
  if (!form) return null;
  const fields = new URLSearchParams();
  for (const [, name, value] of form[4].matchAll(/<input type="hidden" name="([^"]*)" value="([^"]*)">/g)) fields.append(decode(name), decode(value));
  return { method: form[1].toUpperCase(), action: form[2] ? decode(form[2]) : "", kind: form[3], fields };
}

async function browse(url) {
  let request = { url, method: "GET", body: undefined };
  for (let hop = 0; hop < 12; hop += 1) {
    const target = new URL(request.url);
    const answer = await fetch(target, {
      method: request.method,
      redirect: "manual",
      body: request.body,
      headers: request.body ? { "Content-Type": "application/x-www-form-urlencoded" } : {},
    });
    if (target.origin === "http://127.0.0.1:43827") return;
    if (answer.status >= 300 && answer.status < 400) {
      request = { url: new URL(answer.headers.get("location"), target).href, method: "GET" };
      continue;
    }
    const html = await answer.text();
    const form = answer.ok ? formOf(html) : null;
    if (!form) throw new Error(`the browser stopped at ${target.origin}${target.pathname} (${answer.status}): ${html.slice(0, 200)}`);
    if (form.kind === "google" || form.kind === "apple") form.fields.set("login_email", email);
    const action = new URL(form.action || target.pathname, target);
    if (form.method === "GET") {
      action.search = form.fields.toString();
      request = { url: action.href, method: "GET" };
    } else {
      request = { url: action.href, method: "POST", body: form.fields.toString() };
    }
  }
  throw new Error("too many redirects");
}

if (process.env.PINDRAL_STANDIN_CERT) {
  await browse(start.href);
} else if (start.hostname === "accounts.google.com") {
  const back = new URL(start.searchParams.get("redirect_uri"));
  back.searchParams.set("state", start.searchParams.get("state"));
  back.searchParams.set("code", `dev:${email}`);
  const answer = await fetch(back, { redirect: "manual" });
  const callback = answer.headers.get("location");
  if (callback) await fetch(callback);
}

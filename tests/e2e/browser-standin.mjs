// Plays the user's web browser for Google sign-in in the end-to-end tests. Instead of showing
// Google's page it answers the service's return address as Google would, with a development code
// that names the identity (the local service's stand-in providers accept it), and follows the
// service's redirect to the app's loopback callback. Every address it is given is appended to
// $PINDRAL_E2E_BROWSER_LOG. Usage: node browser-standin.mjs URL
import { appendFileSync } from "node:fs";

const url = new URL(process.argv[2]);
if (process.env.PINDRAL_E2E_BROWSER_LOG) appendFileSync(process.env.PINDRAL_E2E_BROWSER_LOG, url.href + "\n");
if (url.hostname === "accounts.google.com") {
  const email = process.env.PINDRAL_E2E_GOOGLE_EMAIL || "google-user@example.com";
  const back = new URL(url.searchParams.get("redirect_uri"));
  back.searchParams.set("state", url.searchParams.get("state"));
  back.searchParams.set("code", `dev:${email}`);
  const answer = await fetch(back, { redirect: "manual" });
  const callback = answer.headers.get("location");
  if (callback) await fetch(callback);
}

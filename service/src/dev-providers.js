// Development stand-ins for Google and Apple, for trying browser sign-in against the local service
// without the real providers. Only `node src/main.js` installs them, and only with
// PINDRAL_DEV_PROVIDERS=1 when it was started with its test flag (--test). The provider's "code" names the
// identity to sign in as ("dev:someone@example.com"), so anyone who can reach the service can be
// anyone: never turn this on for a service that others use.
const DEV_CODE = /^dev:([^@\s]{1,64}@[^@\s]{1,190})$/;

export function devProviders() {
  const provider = (name) => ({
    async exchange(code) {
      const m = DEV_CODE.exec(code);
      if (!m) throw new Error('not a development sign-in code');
      const email = m[1].toLowerCase();
      return { subject: `dev-${name}:${email}`, email, email_verified: true, name: '' };
    },
  });
  return { google: provider('google'), apple: provider('apple') };
}

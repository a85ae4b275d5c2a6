// A small W3C WebDriver client for WebKitWebDriver, enough to drive the app in end-to-end tests.
import { spawn } from "node:child_process";
import net from "node:net";

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

async function waitForPort(port, deadlineMs) {
  const end = Date.now() + deadlineMs;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1");
      socket.once("connect", () => {
        socket.destroy();
        resolve(true);
      });
      socket.once("error", () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > end) throw new Error(`nothing listens on port ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export class Driver {
  // `plainArgs` starts a browser other than Pindral, which takes no "--automation" of ours.
  static async start({ binary, args = [], env = process.env, plainArgs = false }) {
    const port = await freePort();
    // Its own process group, which the browser it starts joins: quit() can then end both.
    const proc = spawn("WebKitWebDriver", [`--port=${port}`], {
      env,
      stdio: ["ignore", "inherit", "inherit"],
      detached: true,
    });
    await waitForPort(port, 20000);
    const driver = new Driver(port, proc);
    const answer = await driver.send("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": { binary, args: plainArgs ? args : ["--automation", ...args] },
        },
      },
    });
    driver.session = answer.sessionId;
    return driver;
  }

  constructor(port, proc) {
    this.port = port;
    this.proc = proc;
    this.session = null;
  }

  async send(method, path, body) {
    const response = await fetch(`http://127.0.0.1:${this.port}${path}`, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await response.json();
    if (!response.ok) {
      const v = json.value || {};
      throw new Error(`WebDriver ${method} ${path}: ${v.error} ${v.message}`);
    }
    return json.value;
  }

  s(path) {
    return `/session/${this.session}${path}`;
  }

  url() {
    return this.send("GET", this.s("/url"));
  }

  navigate(url) {
    return this.send("POST", this.s("/url"), { url });
  }

  // Calls a binding in the page: {ok, value} or {ok: false, error} with the error's exact text.
  call(name, ...args) {
    return this.executeAsync(
      `const [name, args, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
       window.go.main.App[name](...args).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (error) => done({ ok: false, error: error.message }));`,
      [name, args],
    );
  }

  // Runs an async script; the last argument the script receives is the completion callback.
  executeAsync(script, args = []) {
    return this.send("POST", this.s("/execute/async"), { script, args });
  }

  execute(script, args = []) {
    return this.send("POST", this.s("/execute/sync"), { script, args });
  }

  // The handles of every window the driver can reach, and switching the commands to one of them.
  windowHandles() {
    return this.send("GET", this.s("/window/handles"));
  }

  switchToWindow(handle) {
    return this.send("POST", this.s("/window"), { handle });
  }

  async screenshot() {
    // WebKit takes the screenshot at the next presentation update, and a page that paints
    // nothing new never gets one: a one-pixel mark that comes and goes makes sure it does.
    await this.execute(
      `const mark = document.createElement("div");
       mark.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;background:rgba(0,0,0,0.01);pointer-events:none";
       document.documentElement.append(mark);
       setTimeout(() => mark.remove(), 100);`,
    );
    const b64 = await this.send("GET", this.s("/screenshot"));
    return Buffer.from(b64, "base64");
  }

  // Polls `script` (sync, returning a value) until it returns something truthy.
  async waitFor(script, { timeoutMs = 15000, args = [] } = {}) {
    const end = Date.now() + timeoutMs;
    let last;
    for (;;) {
      try {
        last = await this.execute(script, args);
        if (last) return last;
      } catch (error) {
        last = error;
      }
      if (Date.now() > end) throw new Error(`condition not met: ${script} (last: ${last})`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async quit() {
    try {
      if (this.session) await this.send("DELETE", this.s(""));
    } catch {
      // The app may already be gone.
    }
    this.proc.kill("SIGTERM");
    // When the session could not be ended (the app stopped answering the driver), the browser
    // outlives the driver and, the app being single-instance, turns every later start in the run
    // into a hand-over to it. Whatever of the group is left after a grace period is ended.
    const group = -this.proc.pid;
    const alive = () => {
      try {
        process.kill(group, 0);
        return true;
      } catch {
        return false;
      }
    };
    const end = Date.now() + 10000;
    while (alive() && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    if (alive()) process.kill(group, "SIGKILL");
  }
}

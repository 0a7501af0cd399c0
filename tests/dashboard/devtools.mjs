// A small DevTools protocol client for the page tests: starts headless
// Chromium with the protocol on a pipe (no port to find or to collide on),
// opens one tab and talks to it. Node's own modules only.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export class Browser {
  static async launch({ width = 1280, height = 800 } = {}) {
    const profile = mkdtempSync(join(tmpdir(), "lofthaven-chromium-"));
    const args = [
      "--headless=new", "--remote-debugging-pipe", `--user-data-dir=${profile}`,
      // Tests run as root inside a network namespace: no sandbox for root,
      // and nothing that would try to reach the outside.
      "--no-sandbox", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-default-apps", "--disable-extensions", "--disable-dev-shm-usage",
      "--lang=en-US", `--window-size=${width},${height}`, "about:blank",
    ];
    const child = spawn(process.env.CHROMIUM ?? "chromium", args, {
      stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"],
      detached: true,  // a process group of its own, so its helpers end with it
      env: { ...process.env, LANG: "en_US.UTF-8", TZ: process.env.TZ ?? "UTC" },
    });
    let stderr = "";
    child.stderr.on("data", (d) => { stderr = (stderr + d).slice(-4000); });
    const browser = new Browser(child, profile, () => stderr);
    const { targetId } = await browser.send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await browser.send("Target.attachToTarget", { targetId, flatten: true });
    const page = new Page(browser, sessionId);
    await page.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
    return { browser, page };
  }

  constructor(child, profile, stderr) {
    this.child = child;
    this.profile = profile;
    this.stderr = stderr;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    this.exited = new Promise((resolve) => child.on("exit", resolve));
    let buffer = Buffer.alloc(0);
    child.stdio[4].on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (let end = buffer.indexOf(0); end >= 0; end = buffer.indexOf(0)) {
        const message = JSON.parse(buffer.subarray(0, end).toString("utf8"));
        buffer = buffer.subarray(end + 1);
        this.dispatch(message);
      }
    });
    child.on("exit", () => {
      for (const { reject } of this.pending.values()) {
        reject(new Error(`Chromium ended\n${this.stderr()}`));
      }
      this.pending.clear();
    });
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const call = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (call && message.error) {
        call.reject(new Error(`${call.method}: ${message.error.message}`));
      } else if (call) {
        call.resolve(message.result);
      }
      return;
    }
    for (const listener of this.listeners) {
      listener(message);
    }
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) {
      message.sessionId = sessionId;
    }
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.child.stdio[3].write(`${JSON.stringify(message)}\0`);
    });
  }

  async close() {
    try {
      await Promise.race([this.send("Browser.close"), new Promise((r) => setTimeout(r, 5000))]);
    } catch { /* already gone */ }
    try {
      process.kill(-this.child.pid, "SIGKILL");
    } catch { /* the group has ended */ }
    await this.exited;
    rmSync(this.profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

export class Page {
  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
  }

  send(method, params = {}) { return this.browser.send(method, params, this.sessionId); }

  // Calls `listener(method, params)` for each event of this tab.
  on(listener) {
    this.browser.listeners.push((m) => { if (m.sessionId === this.sessionId) listener(m.method, m.params); });
  }

  // The value of a JavaScript expression in the page (awaited if a promise).
  async evaluate(expression) {
    const r = await this.send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) {
      throw new Error(`${expression}: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    }
    return r.result.value;
  }

  // Polls `expression` until `accept(value)` holds; fails with the last
  // value after `seconds`.
  async waitFor(what, expression, accept = (v) => v === true, seconds = 30) {
    const end = Date.now() + seconds * 1000;
    let value;
    for (;;) {
      try {
        value = await this.evaluate(expression);
        if (accept(value)) {
          return value;
        }
      } catch (e) {
        value = String(e);
      }
      if (Date.now() > end) {
        throw new Error(`${what} (within ${seconds} s); last seen: ${JSON.stringify(value)}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

// Runs the popover page in headless Chromium the way the program's window does: served from one
// origin under the program's content-security policy, with the shell's bridge and the page
// global installed before the page's own script. The bridge here is a recording stand-in that
// can also hold replies back and emit events.
import assert from "node:assert/strict";
import { existsSync, readFileSync, statSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, "../..");
export const projectDir = path.resolve(uiDir, "..");
const fontsDir = process.env.VORNIX_FONTS_DIR || path.resolve(projectDir, "../shared/fonts");
const chromiumPath = process.env.VORNIX_CHROMIUM || "/usr/bin/chromium";
export const screenshotDir = process.env.VORNIX_SCREENSHOT_DIR || path.join(projectDir, "build/ui-screenshots");

export const POLICY =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: http://bridge.localhost";

export const COMMANDS = [
  "status",
  "toggle",
  "microphones",
  "select_microphone",
  "hide",
  "open_privacy_settings",
  "open_driver_download",
];

// The program's own catalogs, as the start-up script hands them to the page.
export function catalog(language) {
  return JSON.parse(readFileSync(path.join(projectDir, "app/locales", `${language}.json`), "utf8"));
}

export function status(fields = {}) {
  return { running: false, turningOn: false, issue: null, microphone: "USB Audio Mic", preferred: null, ...fields };
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
};

// Serves the page files from ui/ and the fonts under /fonts/, as the program's asset table does.
export async function startServer() {
  assert.ok(existsSync(path.join(fontsDir, "inter-tight-latin-400.woff2")), `fonts not found in ${fontsDir}`);
  const requested = [];
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://localhost");
    requested.push(url.pathname);
    let file = null;
    if (url.pathname.startsWith("/fonts/")) {
      file = path.join(fontsDir, path.basename(url.pathname));
    } else if (/^\/[\w.-]+$/.test(url.pathname)) {
      file = path.join(uiDir, url.pathname.slice(1));
    }
    const headers = { "Content-Security-Policy": POLICY, "Cache-Control": "no-store" };
    if (url.pathname === "/favicon.ico") {
      // Chromium asks for it on its own; the program's web view does not.
      response.writeHead(204, headers).end();
      return;
    }
    if (file === null || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404, headers).end();
      return;
    }
    headers["Content-Type"] = TYPES[path.extname(file)] ?? "application/octet-stream";
    response.writeHead(200, headers).end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, requested, close: () => new Promise((resolve) => server.close(resolve)) };
}

export function launchBrowser() {
  // Root in a container has no user namespaces for Chromium's sandbox.
  return chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"], headless: true });
}

// One server and one browser for a whole test file, started before its first test and closed
// after its last. `withPage` opens a fresh page, runs the body on it and then holds the page to
// the rules every page must keep, so no test can forget them; `server` is there for tests that
// look at what the page fetched.
export function pageSession() {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    get server() {
      return server;
    },
    async withPage(options, body) {
      const page = await PageHarness.open(browser, server.origin, options);
      try {
        await body(page);
        await page.assertClean();
      } finally {
        await page.close();
      }
    },
  };
}

// Installed before the page's script: the page global, a recording bridge, and a watch on the
// meter bars' style writes (a write of an unchanged value leaves no mutation record, so the
// writes themselves are counted).
function installMock(config) {
  const mock = {
    log: [],
    calls: [],
    listeners: new Map(),
    held: [],
    emitted: [],
    styleWrites: [],
    violations: [],
    nextId: 1,
  };
  window.__mock = mock;
  document.addEventListener("securitypolicyviolation", (event) =>
    mock.violations.push(`${event.violatedDirective} ${event.blockedURI}`));

  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  window.__SHELL__ = {
    core: {
      invoke(command, args) {
        mock.log.push(`invoke ${command}`);
        mock.calls.push({ command, args: args === undefined ? "(none)" : copy(args) });
        if (config.hold.includes(command)) {
          return new Promise((resolve, reject) => mock.held.push({ command, resolve, reject }));
        }
        if (config.fail.includes(command)) return Promise.reject(`${command} failed`);
        return Promise.resolve(copy(Object.hasOwn(config.replies, command) ? config.replies[command] : null));
      },
    },
    event: {
      listen(name, handler) {
        mock.log.push(`listen ${name}`);
        const id = mock.nextId++;
        const register = () => {
          if (!mock.listeners.has(name)) mock.listeners.set(name, new Map());
          mock.listeners.get(name).set(id, handler);
          mock.log.push(`listening ${name}`);
          return () => mock.listeners.get(name).delete(id);
        };
        if (config.listenDelayMs > 0) {
          return new Promise((resolve) => setTimeout(() => resolve(register()), config.listenDelayMs));
        }
        return Promise.resolve().then(register);
      },
      emit(name, payload) {
        mock.emitted.push({ name, payload });
        return Promise.resolve();
      },
      emitTo(target, name, payload) {
        mock.emitted.push({ target, name, payload });
        return Promise.resolve();
      },
    },
  };
  mock.emit = (name, payload) => {
    for (const [id, handler] of mock.listeners.get(name) ?? []) handler({ event: name, id, payload });
  };
  mock.release = (command, value, fail = false) => {
    const index = mock.held.findIndex((entry) => entry.command === command);
    if (index < 0) throw new Error(`no held ${command} request`);
    const [entry] = mock.held.splice(index, 1);
    if (fail) entry.reject(`${command} failed`);
    else entry.resolve(copy(value));
  };

  // A page clock that stands still until the test moves it (see setPageTime).
  if (config.pageTime !== null) {
    mock.now = config.pageTime;
    performance.now = () => mock.now;
  }

  window.__VORNIX__ = {
    platform: config.platform,
    language: config.language,
    virtualMic: config.virtualMic,
    messages: config.messages,
  };

  const styleOf = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "style");
  const watched = new WeakMap();
  Object.defineProperty(HTMLElement.prototype, "style", {
    configurable: true,
    enumerable: true,
    set(value) {
      styleOf.set.call(this, value);
    },
    get() {
      const declaration = styleOf.get.call(this);
      const bars = this.parentElement;
      if (bars === null || !bars.classList.contains("bars")) return declaration;
      if (!watched.has(this)) {
        const bar = Array.prototype.indexOf.call(bars.children, this);
        watched.set(this, new Proxy(declaration, {
          set(target, property, value) {
            mock.styleWrites.push({ bar, property: String(property), value: String(value) });
            target[property] = value;
            return true;
          },
          get(target, property) {
            const value = target[property];
            if (typeof value !== "function") return value;
            return (...args) => {
              mock.styleWrites.push({ bar, property: `${String(property)}(${args[0]})`, value: String(args[1]) });
              return value.apply(target, args);
            };
          },
        }));
      }
      return watched.get(this);
    },
  });
}

export class PageHarness {
  static async open(browser, origin, options = {}) {
    const language = options.language ?? "en";
    const platform = options.platform ?? "linux";
    const messages = options.messages ?? catalog(language);
    const config = {
      language,
      platform,
      messages,
      virtualMic: options.virtualMic ?? catalog(language)["device.microphone"],
      replies: { status: options.status ?? status(), microphones: options.microphones ?? [], ...options.replies },
      hold: options.hold ?? [],
      fail: options.fail ?? [],
      listenDelayMs: options.listenDelayMs ?? 0,
      pageTime: options.pageTime ?? null,
    };
    const context = await browser.newContext({
      viewport: options.viewport ?? (platform === "macos" ? { width: 360, height: 156 } : { width: 440, height: 236 }),
      deviceScaleFactor: options.deviceScaleFactor ?? 1,
      reducedMotion: options.reducedMotion ?? "no-preference",
    });
    const page = await context.newPage();
    const harness = new PageHarness(context, page, origin);
    await page.addInitScript(installMock, config);
    await page.goto(`${origin}/index.html`);
    if (options.waitForStatus !== false) {
      await page.waitForFunction(() => window.__mock.log.includes("invoke status") &&
        document.getElementById("state").textContent !== "");
    }
    return harness;
  }

  constructor(context, page, origin) {
    this.context = context;
    this.page = page;
    this.origin = origin;
    this.errors = [];
    this.requests = [];
    page.on("pageerror", (error) => this.errors.push(`page error: ${error.message}`));
    page.on("console", (message) => {
      if (message.type() === "error" || message.type() === "warning") {
        this.errors.push(`console ${message.type()}: ${message.text()}`);
      }
    });
    page.on("request", (request) => this.requests.push(request.url()));
  }

  close() {
    return this.context.close();
  }

  mock(expression) {
    return this.page.evaluate(expression);
  }

  calls() {
    return this.page.evaluate(() => window.__mock.calls);
  }

  async commands() {
    return (await this.calls()).map((call) => call.command);
  }

  emit(name, payload) {
    return this.page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]);
  }

  setPageTime(ms) {
    return this.page.evaluate((value) => { window.__mock.now = value; }, ms);
  }

  release(command, value, fail = false) {
    return this.page.evaluate(([c, v, f]) => window.__mock.release(c, v, f), [command, value, fail]);
  }

  async settle() {
    // Lets promise continuations in the page run (replies, awaited listeners).
    await this.page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
    await this.page.evaluate(() => Promise.resolve());
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  attribute(selector, name) {
    return this.page.locator(selector).getAttribute(name);
  }

  // What the card shows: everything the tests compare against the catalog texts.
  view() {
    return this.page.evaluate(() => {
      const byId = (id) => document.getElementById(id);
      const card = byId("card");
      const action = byId("action");
      return {
        title: byId("state").textContent,
        body: byId("body-text").textContent,
        action: action.hidden ? null : action.textContent,
        classes: ["on", "turning", "issue"].filter((name) => card.classList.contains(name)),
        powerDisabled: byId("power").disabled,
        powerLabel: byId("power").getAttribute("aria-label"),
        powerPressed: byId("power").getAttribute("aria-pressed"),
        meterHidden: byId("meter").hidden,
        micName: byId("mic-name").textContent,
        micTitle: byId("mic").title,
        micLabel: byId("mic").getAttribute("aria-label"),
      };
    });
  }

  barTransforms() {
    return this.page.evaluate(() =>
      Array.from(document.querySelectorAll("#meter .bars > span"), (bar) => bar.style.transform));
  }

  // The bars' heights as fractions of the full height, as the browser draws them (to within the
  // four decimals the page writes).
  async barScales() {
    const transforms = await this.barTransforms();
    return transforms.map((transform) => {
      const match = /^scaleY\(([\d.]+)\)$/.exec(transform);
      if (match === null) throw new Error(`unexpected bar transform "${transform}"`);
      return Math.round(Number(match[1]) * 14 * 100) / 100 / 14;
    });
  }

  async takeStyleWrites() {
    return this.page.evaluate(() => window.__mock.styleWrites.splice(0));
  }

  // The page may only talk to its own origin, only through the seven commands, and without
  // errors or refused content.
  async assertClean() {
    const { violations, calls } = await this.page.evaluate(() => ({
      violations: window.__mock.violations,
      calls: window.__mock.calls,
    }));
    assert.deepEqual(violations, [], "content-security policy violations");
    assert.deepEqual(this.errors, [], "page errors or console messages");
    for (const url of this.requests) {
      assert.equal(new URL(url).origin, this.origin, `request to another origin: ${url}`);
    }
    for (const call of calls) assert.ok(COMMANDS.includes(call.command), `unknown command ${call.command}`);
  }
}

// Runs the assembled status page in headless Debian chromium: a local static server that sends the same
// content security policy as the agent, one browser per test file, a fresh browser context per test, and
// the scripted bridge double injected before the page's own script.
import { readFileSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { join, extname, normalize, sep } from "node:path";
import { setTimeout as delay } from "node:timers/promises";
import { chromium } from "playwright-core";

import { installBridgeDouble } from "./bridge-double.mjs";

export const config = loadConfig();

function loadConfig() {
  const path = process.env.KESTRIMOND_PAGE_TEST_CONFIG;
  if (!path) {
    throw new Error("KESTRIMOND_PAGE_TEST_CONFIG is not set: run the page tests through ctest (page_tests_*)");
  }
  return JSON.parse(readFileSync(path, "utf8"));
}

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

// Serves the page folder on 127.0.0.1 with the page's content security policy on every answer.
export async function startServer() {
  const root = normalize(config.pageDir + sep);
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://localhost").pathname);
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    const type = CONTENT_TYPES[extname(file)];
    let body = null;
    if (file.startsWith(root) && type) {
      try {
        body = readFileSync(file);
      } catch {
        body = null;
      }
    }
    const headers = { "Content-Security-Policy": config.csp, "Cache-Control": "no-store" };
    if (body === null) {
      response.writeHead(404, { ...headers, "Content-Type": "text/plain" });
      response.end("not found");
      return;
    }
    response.writeHead(200, { ...headers, "Content-Type": type });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, close: () => new Promise((resolve) => server.close(resolve)) };
}

// Debian's chromium, headless, in a fresh temporary profile. Every host name resolves to nothing
// except the loopback address, so the page can reach no outside host (the web-font hosts included).
export function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    ],
  });
}

// A browser context with one page, for one test: the page clock is installed unless `clock` is false, so
// the 3 s and 5 s polls are driven by `page.clock.runFor`. Each `load` gives the page a new document with
// its own scripted bridge double; the context and its renderer are made once, which is most of what a
// page costs. A load leaves nothing of the document before it but the clock's time, which moves only when
// a test runs the clock.
export async function openSession(browser, server, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 400, height: 700 },
    deviceScaleFactor: options.deviceScaleFactor || 1,
    locale: options.locale || "en-US",
    timezoneId: options.timezoneId || "UTC",
    reducedMotion: options.reducedMotion || "no-preference",
  });
  // Nothing leaves the machine: requests to any origin but the test server fail at once, unless the
  // test routes them itself.
  await context.route(
    (url) => url.origin !== server.origin,
    (route) => route.abort("internetdisconnected"),
  );
  const page = await context.newPage();

  // What the current document wrote and failed; each load starts new lists.
  let seen = null;
  page.on("console", (message) => seen.consoleMessages.push({ type: message.type(), text: message.text() }));
  page.on("pageerror", (error) => seen.pageErrors.push(error));
  page.on("response", (response) => {
    if (response.status() >= 400) seen.failedRequests.push(`${response.status()} ${response.url()}`);
  });

  if (options.clock !== false) {
    // The clock stands still until a test moves it, so the polls fire only when the test says so.
    // The installed clock runs until it is paused, so it is paused a little ahead of its start.
    const start = new Date("2025-03-14T09:00:00Z");
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 60000));
  }
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });

  let bridgeScript = null;
  let loads = 0;

  // Loads the page with `commands` scripting the bridge double (see bridge-double.mjs) and `version` the
  // answer of app.getVersion() (the build's version unless given).
  async function load(loadOptions = {}) {
    if (loads > 0) {
      // The pointer leaves what the last document had under it for the top corner, whose drag strip has
      // no hover look, and the last document's routes go.
      await page.mouse.move(0, 0);
      await page.unrouteAll({ behavior: "ignoreErrors" });
    }
    loads += 1;
    seen = { consoleMessages: [], pageErrors: [], failedRequests: [] };
    await bridgeScript?.dispose();
    bridgeScript = await page.addInitScript(installBridgeDouble, {
      commands: loadOptions.commands || {},
      version: loadOptions.version || { ok: config.version },
    });
    if (loadOptions.beforeLoad) await loadOptions.beforeLoad(page, context);
    if (loadOptions.navigate !== false) {
      await page.goto(`${server.origin}/index.html`, { waitUntil: loadOptions.waitUntil || "load" });
    }
    return {
      page,
      context,
      ...seen,
      calls: (command) => page.evaluate((name) => window.__bridgeTest.calls(name), command),
      log: () => page.evaluate(() => window.__bridgeTest.state.log),
      emit: (event, payload) =>
        page.evaluate(([name, value]) => window.__bridgeTest.emit(name, value), [event, payload]),
      script: (command, answers) =>
        page.evaluate(([name, value]) => window.__bridgeTest.script(name, value), [command, answers]),
      release: (command, answer) =>
        page.evaluate(([name, value]) => window.__bridgeTest.release(name, value), [command, answer]),
      text: (selector) => page.locator(selector).textContent(),
      display: (selector) => page.locator(selector).evaluate((element) => getComputedStyle(element).display),
      shown: (selector) => page.locator(selector).isVisible(),
      dotClass: () => page.locator("#statusDot").getAttribute("class"),
    };
  }

  return { page, context, load, close: () => context.close() };
}

// One test's page in a context of its own; `options` are those of openSession and of its load.
export async function openPage(browser, server, options = {}) {
  const session = await openSession(browser, server, options);
  try {
    return { ...(await session.load(options)), close: session.close };
  } catch (error) {
    await session.close();
    throw error;
  }
}

// Retries `check` until it stops throwing; gives the last failure after `timeout` ms. The page answers
// through promises, so a test waits for the drawing that follows, never for a fixed time.
export async function eventually(check, timeout = 60000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
    await delay(20);
  }
}

export function screenshotPath(name) {
  mkdirSync(config.screenshotDir, { recursive: true });
  return join(config.screenshotDir, name);
}

// Status objects as get_status builds them: every key present, unset ones null.
export function status(fields = {}) {
  return {
    childName: null,
    deviceId: "win_3f2c9a7e-51b4-4c1e-9d0a-6b8e2f41c7d5",
    isPaired: false,
    isPaused: false,
    language: "en",
    lastReportAt: null,
    pairingCode: null,
    parentEmail: null,
    parentName: null,
    pendingActionId: null,
    pendingActionType: null,
    ...fields,
  };
}

export function pairedStatus(fields = {}) {
  return status({
    isPaired: true,
    childName: "Emma",
    lastReportAt: "2025-03-14T08:58:42+00:00",
    parentName: "Sarah Lindqvist",
    parentEmail: "sarah@example.com",
    ...fields,
  });
}

export function notice(fields = {}) {
  return {
    id: "n-1",
    kind: "limit",
    title: "Time for a break",
    body: "You have been playing for a while.",
    why: "Your parent set a daily limit for games.",
    todo: "Save your game\nTake a short break",
    createdAt: "2025-03-14T08:50:00Z",
    receivedAt: "2025-03-14T08:50:02+00:00",
    sent: false,
    ...fields,
  };
}

// The bridge answers of a paired, running device with no notices; `overrides` replaces single commands.
export function pairedCommands(overrides = {}) {
  return {
    get_status: { ok: pairedStatus() },
    get_notices: { ok: [] },
    ...overrides,
  };
}

export function unpairedCommands(overrides = {}) {
  return {
    get_status: { ok: status() },
    register_agent: { ok: "482913" },
    get_notices: { ok: [] },
    ...overrides,
  };
}

// What the page's script wrote to the console with the given level; the browser's own lines about
// resources it could not load (the unreachable web-font host) are left out.
export function consoleTexts(opened, type) {
  return opened.consoleMessages
    .filter((message) => message.type === type && !message.text.startsWith("Failed to load resource:"))
    .map((message) => message.text);
}

// Registers the file's browser and server with the test runner and gives a way to open pages in them.
// `load` loads the page in one session (see openSession) that the file's tests share, for tests that
// only look at what the page draws.
export function pageSuite(hooks) {
  let browser;
  let server;
  let shared = null;
  hooks.before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  hooks.after(async () => {
    if (shared) await (await shared).close();
    await browser?.close();
    await server?.close();
  });
  return {
    open: (options) => openPage(browser, server, options),
    session: (options) => openSession(browser, server, options),
    load: async (options) => {
      shared ??= openSession(browser, server);
      return (await shared).load(options);
    },
    origin: () => server.origin,
  };
}

// Opens a page, runs `body` with it and closes it whatever happens.
export async function withPage(suite, options, body) {
  const opened = await suite.open(options);
  try {
    return await body(opened);
  } finally {
    await opened.close();
  }
}

// Opens a session (see openSession) for a test that loads the page several times, runs `body` with it and
// closes it whatever happens.
export async function withSession(suite, options, body) {
  const session = await suite.session(options);
  try {
    return await body(session);
  } finally {
    await session.close();
  }
}

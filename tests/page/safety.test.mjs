// The page under its content security policy, the web font that cannot be reached, selection, reduced
// motion and the images.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import {
  config,
  eventually,
  notice,
  pageSuite,
  pairedCommands,
  unpairedCommands,
  withPage,
} from "./support/harness.mjs";

const suite = pageSuite({ before, after });

const FONT_STYLESHEET = `${config.fontCssHost}/css2?family=Inter:wght@400;500;600;700&display=swap`;

describe("content security policy", () => {
  test("every file is served with the policy, and the markup has no inline script or event attribute", async () => {
    await withPage(suite, { commands: unpairedCommands(), navigate: false }, async (opened) => {
      const responses = [];
      opened.page.on("response", (response) => {
        if (response.url().startsWith(suite.origin())) responses.push(response);
      });
      await opened.page.goto(`${suite.origin()}/index.html`);
      await eventually(async () => assert.equal(await opened.text("#pairingCode"), "482913"));

      const served = responses.map((response) => new URL(response.url()).pathname).sort();
      assert.deepEqual(served, ["/app.js", "/index.html", "/km-wordmark.png", "/qr-download.svg", "/style.css"]);
      for (const response of responses) {
        assert.equal(response.headers()["content-security-policy"], config.csp, response.url());
      }

      const markup = await opened.page.evaluate(() => ({
        inlineScripts: [...document.scripts].filter((script) => !script.src).length,
        scripts: [...document.scripts].map((script) => script.getAttribute("src")),
        eventAttributes: [...document.querySelectorAll("*")].flatMap((element) =>
          [...element.attributes].filter((attribute) => /^on/i.test(attribute.name)).map((a) => a.name),
        ),
      }));
      assert.deepEqual(markup, { inlineScripts: 0, scripts: ["app.js"], eventAttributes: [] });
    });
  });

  test("an inline script or event attribute slipped into the markup does not run", async () => {
    const beforeLoad = async (page) => {
      await page.route(`${suite.origin()}/index.html`, async (route) => {
        const response = await route.fetch();
        const body = (await response.text())
          .replace("</head>", "<script>window.__inlineRan = true;</script></head>")
          .replace("<body>", '<body><button id="probe" onclick="window.__clicked = true">probe</button>');
        await route.fulfill({ response, body });
      });
    };
    await withPage(suite, { commands: pairedCommands(), beforeLoad }, async (opened) => {
      // The page's own script still runs.
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Connected and monitoring"));
      await opened.page.evaluate(() => {
        const script = document.createElement("script");
        script.textContent = "window.__injectedRan = true;";
        document.body.appendChild(script);
      });
      await opened.page.locator("#probe").dispatchEvent("click");
      const ran = await opened.page.evaluate(() => [window.__inlineRan, window.__clicked, window.__injectedRan]);
      assert.deepEqual(ran, [undefined, undefined, undefined]);
      const violations = await opened.page.evaluate(() => window.__cspViolations);
      assert.ok(violations.length >= 3, violations.join("\n"));
      assert.ok(violations.every((violation) => violation.startsWith("script-src")), violations.join("\n"));
    });
  });

  test("a whole session breaks no rule of the policy and loads nothing it lacks", async () => {
    const commands = pairedCommands({
      get_notices: { ok: [notice()] },
      reset_pairing: { ok: { actionId: "a", status: "pending_approval" } },
      send_child_message: { ok: { status: "sent" } },
    });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.equal(await opened.display("#noticeSection"), "block"));
      await opened.page.click("#btnNoticeMessage");
      await opened.page.click("#btnReset");
      await opened.page.click("#btnConfirmOk");
      await eventually(async () => assert.equal(await opened.display("#pendingSection"), "block"));
      // The backend applied the approved unpair and announces the new code.
      await opened.emit("pairing-code", "121212");
      await eventually(async () => assert.equal(await opened.text("#pairingCode"), "121212"));
      assert.equal(await opened.display("#parentHelp"), "block");

      assert.deepEqual(await opened.page.evaluate(() => window.__cspViolations), []);
      assert.deepEqual(opened.pageErrors, []);
      assert.deepEqual(opened.failedRequests, []);
    });
  });
});

describe("web font", () => {
  test("the page connects early to both font hosts and asks for Inter in four weights", async () => {
    await withPage(suite, { commands: pairedCommands() }, async (opened) => {
      const links = await opened.page.evaluate(() =>
        [...document.querySelectorAll("link")].map((link) => [link.rel, link.getAttribute("href")]),
      );
      assert.deepEqual(links, [
        ["preconnect", config.fontCssHost],
        ["preconnect", config.fontFilesHost],
        ["stylesheet", FONT_STYLESHEET],
        ["stylesheet", "style.css"],
      ]);
      const family = await opened.page.evaluate(() => getComputedStyle(document.body).fontFamily);
      assert.equal(family, 'Inter, system-ui, -apple-system, "Segoe UI", sans-serif');
    });
  });

  test("a font host that never answers holds back neither the page nor its script", async () => {
    const beforeLoad = async (page) => {
      await page.route(FONT_STYLESHEET, () => {
        // Never answered.
      });
    };
    // The document's load event waits for the style sheet; the page does not.
    const options = { commands: pairedCommands(), beforeLoad, waitUntil: "domcontentloaded" };
    await withPage(suite, options, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Connected and monitoring"));
      const shot = await opened.page.screenshot();
      assert.ok(shot.length > 0);
    });
  });

  test("the font style sheet, once it arrives, applies to the screen", async () => {
    const beforeLoad = async (page) => {
      await page.route(FONT_STYLESHEET, (route) =>
        route.fulfill({ contentType: "text/css", body: "#appTitle { letter-spacing: 3px; }" }),
      );
    };
    await withPage(suite, { commands: pairedCommands(), beforeLoad }, async (opened) => {
      await eventually(async () =>
        assert.equal(
          await opened.page.locator("#appTitle").evaluate((element) => getComputedStyle(element).letterSpacing),
          "3px",
        ),
      );
    });
  });
});

describe("selection", () => {
  test("text can be selected in the pairing code box and nowhere else", async () => {
    await withPage(suite, { commands: unpairedCommands() }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#pairingCode"), "482913"));
      const selected = async () => opened.page.evaluate(() => window.getSelection().toString());

      for (const selector of ["#appTitle", "#statusText", ".subtitle", "#parentHelpText", "#footerVersion"]) {
        await opened.page.locator(selector).first().click({ clickCount: 3 });
        assert.equal(await selected(), "", selector);
      }
      await opened.page.locator("#pairingCode").dblclick();
      assert.equal(await selected(), "482913");

      const selectable = await opened.page.evaluate(() =>
        [...document.querySelectorAll("body *")]
          .filter((element) => getComputedStyle(element).userSelect !== "none")
          .map((element) => element.id || element.tagName),
      );
      assert.deepEqual(selectable, ["pairingCode"]);
    });
  });
});

describe("motion", () => {
  async function durations(opened) {
    return opened.page.evaluate(() => {
      const style = (selector, pseudo) => getComputedStyle(document.querySelector(selector), pseudo);
      return {
        ring: style("#statusDot", "::before").animationDuration,
        spinner: style(".spinner").animationDuration,
        overlay: style("#confirmOverlay").animationDuration,
        sheet: style(".confirm-sheet").animationDuration,
        button: style(".btn").transitionDuration,
      };
    });
  }

  test("the ring, spinner and sheet move normally", async () => {
    await withPage(suite, { commands: unpairedCommands() }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#pairingCode"), "482913"));
      assert.deepEqual(await durations(opened), {
        ring: "0.9s",
        spinner: "1s",
        overlay: "0.2s",
        sheet: "0.25s",
        button: "0.15s, 0.1s",
      });
    });
  });

  test("with reduced motion they appear without visible movement", async () => {
    await withPage(suite, { commands: unpairedCommands(), reducedMotion: "reduce" }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#pairingCode"), "482913"));
      assert.deepEqual(await durations(opened), {
        ring: "1e-05s",
        spinner: "1e-05s",
        overlay: "1e-05s",
        sheet: "1e-05s",
        button: "1e-05s",
      });
    });
  });
});

describe("images", () => {
  test("the wordmark is drawn at twice its size and the QR code fills its frame", async () => {
    await withPage(suite, { commands: unpairedCommands() }, async (opened) => {
      await eventually(async () => assert.equal(await opened.display("#parentHelp"), "block"));
      const images = await opened.page.evaluate(() =>
        [...document.images].map((image) => ({
          src: image.getAttribute("src"),
          alt: image.alt,
          natural: [image.naturalWidth, image.naturalHeight],
          shown: [image.getBoundingClientRect().width, image.getBoundingClientRect().height],
        })),
      );
      assert.deepEqual(images, [
        { src: "km-wordmark.png", alt: "Kestrimond", natural: [230, 36], shown: [115, 18] },
        { src: "qr-download.svg", alt: "", natural: images[1].natural, shown: [96, 96] },
      ]);
      assert.ok(images[1].natural[0] > 0);
    });
  });

  // What the server hands out needs no page: these two ask it directly.
  test("the two logo files are served with the page", async () => {
    for (const name of ["KMicon.png", "KM_logo.png"]) {
      const response = await fetch(`${suite.origin()}/${name}`);
      assert.equal(response.status, 200, name);
      const bytes = new Uint8Array(await response.arrayBuffer());
      assert.deepEqual([...bytes.subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47], name);
    }
  });

  test("the QR code is a self-contained square drawing", async () => {
    const response = await fetch(`${suite.origin()}/qr-download.svg`);
    assert.equal(response.status, 200);
    const svg = await response.text();
    assert.match(svg, /<svg[^>]*viewBox="0 0 (\d+) \1"/);
    assert.doesNotMatch(svg, /href=|<script/i);
  });
});

// The start sequence, the status poll, the four events, the window buttons and the link buttons.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import {
  config,
  consoleTexts,
  eventually,
  notice,
  pageSuite,
  pairedCommands,
  pairedStatus,
  status,
  unpairedCommands,
  withPage,
  withSession,
} from "./support/harness.mjs";

const suite = pageSuite({ before, after });

// The footer as the markup writes it, before the page could read the version.
const MARKUP_FOOTER = readFileSync(join(config.pageDir, "index.html"), "utf8").match(
  /id="footerVersion"[^>]*>([^<]*)</,
)[1];

async function views(opened) {
  return {
    pairing: await opened.display("#pairingSection"),
    parentHelp: await opened.display("#parentHelp"),
    connected: await opened.display("#connectedSection"),
    pending: await opened.display("#pendingSection"),
  };
}

const PAIRING_VIEW = { pairing: "block", parentHelp: "block", connected: "none", pending: "none" };
const CONNECTED_VIEW = { pairing: "none", parentHelp: "none", connected: "block", pending: "none" };
const WAITING_VIEW = { pairing: "none", parentHelp: "none", connected: "none", pending: "block" };
const NO_VIEW = { pairing: "none", parentHelp: "none", connected: "none", pending: "none" };

describe("start", () => {
  test("subscribes to the four events in order before the first command", async () => {
    await withPage(suite, { commands: unpairedCommands() }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#pairingCode"), "482913"));
      const log = await opened.log();
      assert.deepEqual(log.slice(0, 5), [
        "listen:pairing-code",
        "listen:status-update",
        "listen:child-notice",
        "listen:action-pending",
        "invoke:get_status",
      ]);
    });
  });

  test("unpaired: registers and shows the code in the pairing view with the parent help", async () => {
    await withPage(suite, { commands: unpairedCommands() }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#pairingCode"), "482913"));
      assert.deepEqual(await views(opened), PAIRING_VIEW);
      assert.equal(await opened.text("#statusText"), "Waiting for pairing…");
      assert.equal(await opened.dotClass(), "status-dot");
      const log = await opened.log();
      assert.ok(log.indexOf("invoke:register_agent") > log.indexOf("invoke:get_status"));
      assert.equal((await opened.calls("register_agent")).length, 1);
    });
  });

  test("unpaired: the status line reads Registering while the registration runs", async () => {
    const commands = unpairedCommands({ register_agent: { hold: true } });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Registering device…"));
      assert.equal(await opened.dotClass(), "status-dot");
      await opened.release("register_agent", { ok: "771204" });
      await eventually(async () => assert.equal(await opened.text("#pairingCode"), "771204"));
    });
  });

  test("unpaired: a failed registration without a stored code shows the error and no view", async () => {
    const commands = unpairedCommands({ register_agent: { error: "Failed to register agent: timeout" } });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () =>
        assert.equal(await opened.text("#statusText"), "Registration failed: Failed to register agent: timeout"),
      );
      assert.equal(await opened.dotClass(), "status-dot disconnected");
      assert.deepEqual(await views(opened), NO_VIEW);

      // The engine's own registration later sends the code.
      await opened.emit("pairing-code", "550123");
      await eventually(async () => assert.equal(await opened.text("#pairingCode"), "550123"));
      assert.deepEqual(await views(opened), PAIRING_VIEW);
      assert.equal(await opened.text("#statusText"), "Waiting for pairing…");
    });
  });

  test("unpaired: after a failed registration the status poll shows the code the engine stored later", async () => {
    const commands = unpairedCommands({ register_agent: { error: "Failed to register agent: offline" } });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () =>
        assert.equal(await opened.text("#statusText"), "Registration failed: Failed to register agent: offline"),
      );
      // Still no code: the error stays, and the poll goes on.
      await opened.page.clock.runFor(3000);
      await eventually(async () => assert.equal((await opened.calls("get_status")).length, 2));
      assert.equal(await opened.text("#statusText"), "Registration failed: Failed to register agent: offline");
      assert.deepEqual(await views(opened), NO_VIEW);

      // The engine's retried registration stored a code (its event went to no listener).
      await opened.script("get_status", { ok: status({ pairingCode: "660022" }) });
      await opened.page.clock.runFor(3000);
      await eventually(async () => assert.equal(await opened.text("#pairingCode"), "660022"));
      assert.deepEqual(await views(opened), PAIRING_VIEW);
      assert.equal(await opened.text("#statusText"), "Waiting for pairing…");
      assert.equal(await opened.dotClass(), "status-dot");
      assert.equal((await opened.calls("register_agent")).length, 1);
    });
  });

  test("unpaired with a stored code: the page asks for the code of this run and shows it", async () => {
    const commands = unpairedCommands({
      get_status: { ok: status({ pairingCode: "310987" }) },
      register_agent: { ok: "999999" },
    });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#pairingCode"), "999999"));
      assert.equal(await opened.text("#statusText"), "Waiting for pairing…");
      assert.deepEqual(await views(opened), PAIRING_VIEW);
      assert.equal(await opened.dotClass(), "status-dot");
      assert.equal((await opened.calls("register_agent")).length, 1);
    });
  });

  test("unpaired with a stored code: the stored code shows while the start's registration runs", async () => {
    const commands = unpairedCommands({
      get_status: { ok: status({ pairingCode: "310987" }) },
      register_agent: { hold: true },
    });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Registering device…"));
      assert.equal(await opened.text("#pairingCode"), "310987");
      assert.deepEqual(await views(opened), PAIRING_VIEW);
      await opened.release("register_agent", { ok: "424242" });
      await eventually(async () => assert.equal(await opened.text("#pairingCode"), "424242"));
      assert.equal(await opened.text("#statusText"), "Waiting for pairing…");
    });
  });

  test("unpaired with a stored code: a failed registration shows the stored code", async () => {
    const commands = unpairedCommands({
      get_status: { ok: status({ pairingCode: "310987" }) },
      register_agent: { error: "Failed to register agent: offline" },
    });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Waiting for pairing…"));
      assert.equal(await opened.text("#pairingCode"), "310987");
      assert.deepEqual(await views(opened), PAIRING_VIEW);
      assert.equal(await opened.dotClass(), "status-dot");
      assert.equal((await opened.calls("register_agent")).length, 1);
    });
  });

  test("paired and running: the connected view with the child, device, state and last report", async () => {
    await withPage(suite, { commands: pairedCommands() }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Connected and monitoring"));
      assert.deepEqual(await views(opened), CONNECTED_VIEW);
      assert.equal(await opened.dotClass(), "status-dot connected");
      assert.equal(await opened.text("#childName"), "Emma");
      assert.equal(await opened.text("#monitoringStatus"), "Active");
      assert.equal(
        await opened.page.locator("#monitoringStatus").evaluate((element) => getComputedStyle(element).color),
        "rgb(76, 175, 80)",
      );
      assert.equal(await opened.text("#btnTogglePause"), "Pause monitoring");
      // 08:58:42 UTC as the local time of day of an en-US page in UTC.
      assert.equal((await opened.text("#lastReport")).replace(/\s/g, " "), "8:58:42 AM");
      assert.equal(await opened.calls("register_agent").then((calls) => calls.length), 0);
    });
  });

  test("paired and paused: orange Paused value and status tile from the first drawing on", async () => {
    const commands = pairedCommands({ get_status: { ok: pairedStatus({ isPaused: true }) } });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Monitoring paused"));
      assert.equal(await opened.dotClass(), "status-dot paused");
      assert.equal(await opened.text("#monitoringStatus"), "Paused");
      assert.equal(
        await opened.page.locator("#monitoringStatus").evaluate((element) => getComputedStyle(element).color),
        "rgb(255, 152, 0)",
      );
      assert.equal(await opened.text("#btnTogglePause"), "Resume monitoring");
      assert.deepEqual(await views(opened), CONNECTED_VIEW);
    });
  });

  test("the child name, device id and last report fall back to Unknown and -", async () => {
    const commands = pairedCommands({
      get_status: { ok: pairedStatus({ childName: "", deviceId: "", lastReportAt: null, language: "de" }) },
    });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#childName"), "Unknown"));
      assert.equal(await opened.text("#deviceId"), "-");
      assert.equal(await opened.text("#lastReport"), "-");
    });
  });

  test("the last report is written in the page's locale", async () => {
    await withPage(suite, { commands: pairedCommands(), locale: "de-DE", timezoneId: "Europe/Berlin" }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#lastReport"), "09:58:42"));
    });
  });

  test("a pending action at start opens the waiting card; the page does not poll for the decision", async () => {
    const commands = pairedCommands({
      get_status: { ok: pairedStatus({ pendingActionId: "act-1", pendingActionType: "quit" }) },
    });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.deepEqual(await views(opened), WAITING_VIEW));
      assert.equal(await opened.text("#pendingMessage"), "Request to close the agent has been sent to the parent.");
      assert.equal(await opened.text("#statusText"), "Waiting for parent approval…");
      assert.equal(await opened.dotClass(), "status-dot paused");
      assert.equal(await opened.display("#pendingParent"), "flex");
      assert.equal(await opened.text("#pendingParentName"), "Sarah Lindqvist");
      assert.equal(await opened.text("#pendingParentEmail"), "sarah@example.com");

      await opened.page.clock.runFor(5000);
      await eventually(async () => assert.equal((await opened.calls("get_status")).length, 2));
      assert.equal((await opened.calls("check_pending_action")).length, 0);
    });
  });

  test("a pending action at start without a type names the action in the message", async () => {
    const commands = pairedCommands({
      get_status: { ok: pairedStatus({ pendingActionId: "act-1", pendingActionType: null }) },
    });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () =>
        assert.equal(await opened.text("#pendingMessage"), "Request to action has been sent to the parent."),
      );
    });
  });

  test("the waiting card hides the parent box when neither name nor e-mail is known", async () => {
    const commands = pairedCommands({
      get_status: {
        ok: pairedStatus({ pendingActionId: "a", pendingActionType: "pause", parentName: null, parentEmail: "" }),
      },
    });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.equal(await opened.display("#pendingSection"), "block"));
      assert.equal(await opened.display("#pendingParent"), "none");

      // The name arrives with a later status; the e-mail stays empty and takes no room.
      await opened.script("get_status", {
        ok: pairedStatus({ pendingActionId: "a", pendingActionType: "pause", parentEmail: null }),
      });
      await opened.page.clock.runFor(3000);
      await eventually(async () => assert.equal(await opened.display("#pendingParent"), "flex"));
      assert.equal(await opened.display("#pendingParentEmail"), "none");
      assert.equal(await opened.text("#pendingParentName"), "Sarah Lindqvist");
    });
  });

  test("a failing get_status at start shows the failure and starts no status poll", async () => {
    const commands = { get_status: { error: "state not managed" } };
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Failed to initialize"));
      assert.equal(await opened.dotClass(), "status-dot disconnected");
      assert.deepEqual(consoleTexts(opened, "error"), ["Init failed: state not managed"]);
      await opened.page.clock.runFor(10000);
      assert.equal((await opened.calls("get_status")).length, 1);

      // The events still work.
      await opened.emit("pairing-code", "123456");
      await eventually(async () => assert.equal(await opened.text("#pairingCode"), "123456"));
    });
  });

  test("the footer shows the application version, or keeps the fallback when it cannot be read", async () => {
    await withSession(suite, {}, async (session) => {
      assert.match(MARKUP_FOOTER, /^Kestrimond Agent v\d/);
      let opened = await session.load({ commands: pairedCommands(), version: { ok: config.version } });
      await eventually(async () =>
        assert.equal(await opened.text("#footerVersion"), `Kestrimond Agent v${config.version}`),
      );

      opened = await session.load({ commands: pairedCommands(), version: { error: "not allowed" } });
      await eventually(async () =>
        assert.deepEqual(consoleTexts(opened, "warning"), ["Could not read app version: not allowed"]),
      );
      assert.equal(await opened.text("#footerVersion"), MARKUP_FOOTER);
    });
  });
});

describe("status poll", () => {
  test("asks for the status every 3 seconds and draws each answer", async () => {
    await withPage(suite, { commands: unpairedCommands() }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#pairingCode"), "482913"));
      await opened.page.clock.runFor(2999);
      assert.equal((await opened.calls("get_status")).length, 1);
      await opened.page.clock.runFor(1);
      await eventually(async () => assert.equal((await opened.calls("get_status")).length, 2));

      // The parent paired the device.
      await opened.script("get_status", { ok: pairedStatus() });
      await opened.page.clock.runFor(3000);
      await eventually(async () => assert.deepEqual(await views(opened), CONNECTED_VIEW));
      assert.equal(await opened.text("#statusText"), "Connected and monitoring");
      await opened.page.clock.runFor(9000);
      await eventually(async () => assert.equal((await opened.calls("get_status")).length, 6));
    });
  });

  test("a failing poll changes nothing and the poll goes on", async () => {
    await withPage(suite, { commands: pairedCommands() }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Connected and monitoring"));
      await opened.script("get_status", [{ error: "busy" }, { ok: pairedStatus({ isPaused: true }) }]);
      await opened.page.clock.runFor(3000);
      await eventually(async () => assert.deepEqual(consoleTexts(opened, "error"), ["Status refresh failed: busy"]));
      assert.equal(await opened.text("#statusText"), "Connected and monitoring");
      await opened.page.clock.runFor(3000);
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Monitoring paused"));
    });
  });

  test("an unpaired status with a code switches any view to the pairing view", async () => {
    await withPage(suite, { commands: pairedCommands() }, async (opened) => {
      await eventually(async () => assert.deepEqual(await views(opened), CONNECTED_VIEW));
      await opened.script("get_status", { ok: status({ pairingCode: "909090" }) });
      await opened.page.clock.runFor(3000);
      await eventually(async () => assert.deepEqual(await views(opened), PAIRING_VIEW));
      assert.equal(await opened.text("#pairingCode"), "909090");
      assert.equal(await opened.text("#statusText"), "Waiting for pairing…");
    });
  });

  test("an unpaired status without a code leaves the view and the status line alone", async () => {
    await withPage(suite, { commands: pairedCommands() }, async (opened) => {
      await eventually(async () => assert.deepEqual(await views(opened), CONNECTED_VIEW));
      await opened.script("get_status", { ok: status() });
      await opened.page.clock.runFor(3000);
      await eventually(async () => assert.equal((await opened.calls("get_status")).length, 2));
      assert.deepEqual(await views(opened), CONNECTED_VIEW);
      assert.equal(await opened.text("#statusText"), "Connected and monitoring");
    });
  });

  test("a pending action in a status does not open the waiting card by itself", async () => {
    await withPage(suite, { commands: pairedCommands() }, async (opened) => {
      await eventually(async () => assert.deepEqual(await views(opened), CONNECTED_VIEW));
      await opened.script("get_status", { ok: pairedStatus({ pendingActionId: "x", pendingActionType: "pause" }) });
      await opened.page.clock.runFor(3000);
      await eventually(async () => assert.equal((await opened.calls("get_status")).length, 2));
      assert.deepEqual(await views(opened), CONNECTED_VIEW);
      assert.equal(await opened.text("#statusText"), "Connected and monitoring");
    });
  });
});

describe("events", () => {
  test("pairing-code shows the new code in the pairing view", async () => {
    await withPage(suite, { commands: pairedCommands() }, async (opened) => {
      await eventually(async () => assert.deepEqual(await views(opened), CONNECTED_VIEW));
      await opened.emit("pairing-code", "604417");
      await eventually(async () => assert.deepEqual(await views(opened), PAIRING_VIEW));
      assert.equal(await opened.text("#pairingCode"), "604417");
      assert.equal(await opened.text("#statusText"), "Waiting for pairing…");
      assert.equal(await opened.dotClass(), "status-dot");
    });
  });

  test("status-update refreshes the status at once", async () => {
    await withPage(suite, { commands: pairedCommands() }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Connected and monitoring"));
      await opened.script("get_status", { ok: pairedStatus({ isPaused: true }) });
      await opened.emit("status-update", "paused");
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Monitoring paused"));
      assert.equal(await opened.text("#monitoringStatus"), "Paused");
    });
  });

  test("child-notice loads the notices and shows the newest", async () => {
    await withPage(suite, { commands: pairedCommands() }, async (opened) => {
      await eventually(async () => assert.equal((await opened.calls("get_notices")).length, 1));
      assert.equal(await opened.display("#noticeSection"), "none");
      await opened.script("get_notices", { ok: [notice({ id: "new", title: "Bedtime soon" }), notice()] });
      await opened.emit("child-notice", notice({ id: "new", title: "Bedtime soon" }));
      await eventually(async () => assert.equal(await opened.display("#noticeSection"), "block"));
      assert.equal(await opened.text("#noticeTitle"), "Bedtime soon");
      assert.equal((await opened.calls("get_notices")).length, 2);
    });
  });

  test("action-pending from the tray opens the waiting card; a second request replaces it", async () => {
    await withPage(suite, { commands: pairedCommands() }, async (opened) => {
      await eventually(async () => assert.deepEqual(await views(opened), CONNECTED_VIEW));
      await opened.emit("action-pending", { actionId: "act-9", actionType: "pause" });
      await eventually(async () => assert.deepEqual(await views(opened), WAITING_VIEW));
      assert.equal(await opened.text("#pendingMessage"), "Request to pause monitoring has been sent to the parent.");
      assert.equal(await opened.text("#pendingTitle"), "Waiting for parent approval");
      assert.equal(await opened.text("#statusText"), "Waiting for parent approval…");

      await opened.emit("action-pending", { actionId: "act-10", actionType: "quit" });
      await eventually(async () =>
        assert.equal(await opened.text("#pendingMessage"), "Request to close the agent has been sent to the parent."),
      );
      assert.deepEqual(await views(opened), WAITING_VIEW);
      // The backend asks for the decision; the page only shows the card.
      await opened.page.clock.runFor(15000);
      await eventually(async () => assert.ok((await opened.calls("get_status")).length >= 5));
      assert.equal((await opened.calls("check_pending_action")).length, 0);
    });
  });
});

describe("first draw", () => {
  // The window keeps a new page covered until the page says it has drawn its first status. What the page
  // shows at that moment, and whether it said so at all.
  async function whenDrawn(opened) {
    const log = await opened.log();
    return {
      drawn: log.filter((entry) => entry === "window:drawn").length,
      status: await opened.text("#statusText"),
      footer: await opened.text("#footerVersion"),
    };
  }

  const cases = [
    {
      name: "paired",
      commands: pairedCommands({ get_notices: { hold: true } }),
      status: "Connected and monitoring",
    },
    {
      name: "unpaired",
      commands: unpairedCommands({ get_notices: { hold: true } }),
      status: "Waiting for pairing…",
    },
    {
      name: "status unreadable",
      commands: { get_status: { error: "backend gone" }, get_notices: { hold: true } },
      status: "Failed to initialize",
      held: false,
    },
  ];
  for (const c of cases) {
    test(`${c.name}: the window hears of it once, after the status, the version and the notices`, async () => {
      await withPage(suite, { commands: c.commands, version: { ok: "9.8.7" } }, async (opened) => {
        await eventually(async () => assert.equal(await opened.text("#statusText"), c.status));
        if (c.held !== false) {
          // Drawn but for the notices: the page waits for them, animation frames or not.
          await eventually(async () => assert.equal((await opened.calls("get_notices")).length, 1));
          await opened.page.clock.runFor(200);
          assert.equal((await whenDrawn(opened)).drawn, 0);
          await opened.release("get_notices", { ok: [] });
        }
        // Two animation frames after the drawing.
        await eventually(async () => {
          await opened.page.clock.runFor(50);
          assert.deepEqual(await whenDrawn(opened), { drawn: 1, status: c.status, footer: "Kestrimond Agent v9.8.7" });
        });
        await opened.page.clock.runFor(10000);
        assert.equal((await whenDrawn(opened)).drawn, 1);
      });
    });
  }
});

describe("window and link buttons", () => {
  test("minimise and close call the window; the status poll goes on while hidden", async () => {
    await withPage(suite, { commands: pairedCommands() }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Connected and monitoring"));
      await opened.page.click("#btnMinimize");
      await opened.page.click("#btnClose");
      // The window is called once the click's promise chain has run.
      await eventually(async () =>
        assert.deepEqual(
          (await opened.log()).filter((entry) => entry.startsWith("window:")),
          ["window:minimize", "window:hide"],
        ),
      );
      await opened.page.clock.runFor(6000);
      await eventually(async () => assert.equal((await opened.calls("get_status")).length, 3));
    });
  });

  test("the drag strip is the window's drag region and the buttons are not", async () => {
    await withPage(suite, { commands: pairedCommands() }, async (opened) => {
      const regions = await opened.page.evaluate(() => {
        const strip = document.querySelector("[data-drag-region]");
        const box = strip.getBoundingClientRect();
        return {
          strip: getComputedStyle(strip).getPropertyValue("-webkit-app-region"),
          buttons: getComputedStyle(document.querySelector(".window-controls")).getPropertyValue("-webkit-app-region"),
          position: getComputedStyle(strip).position,
          box: [box.top, box.left, box.width, box.height],
          onTop: document.elementFromPoint(200, 10) === strip,
          buttonOnTop: document.elementFromPoint(376, 22).closest("button")?.id,
        };
      });
      assert.deepEqual(regions, {
        strip: "drag",
        buttons: "no-drag",
        position: "fixed",
        box: [0, 0, 400, 36],
        onTop: true,
        buttonOnTop: "btnClose",
      });
    });
  });

  test("scrolled content passes beneath the window buttons' own ground", async () => {
    await withPage(suite, { commands: unpairedCommands() }, async (opened) => {
      await eventually(async () => assert.equal(await opened.display("#parentHelp"), "block"));
      await opened.page.locator("#app").evaluate((app) => app.scrollTo(0, app.scrollHeight));
      const chrome = await opened.page.evaluate(() => {
        const controls = document.querySelector(".window-controls");
        const box = controls.getBoundingClientRect();
        const buttons = ["btnMinimize", "btnClose"].map((id) => document.getElementById(id).getBoundingClientRect());
        // Every point of the ground is the ground or one of its buttons, never the content scrolled under it.
        const points = [
          [box.left + 1, box.top + box.height / 2],
          [(buttons[1].left + buttons[1].right) / 2, box.top + 1],
          [(buttons[0].right + buttons[1].left) / 2, box.top + box.height / 2],
          [buttons[1].left + 14, buttons[1].top + 14],
        ];
        return {
          scrolled: document.getElementById("app").scrollTop > 100,
          ground: getComputedStyle(controls).backgroundColor,
          buttons: buttons.map((b) => [b.top, 400 - b.right, b.width, b.height]),
          covered: points.every(([x, y]) => controls.contains(document.elementFromPoint(x, y))),
        };
      });
      assert.deepEqual(chrome, {
        scrolled: true,
        ground: "rgb(236, 238, 241)",
        buttons: [
          [8, 42, 28, 28],
          [8, 10, 28, 28],
        ],
        covered: true,
      });
    });
  });

  test("a window shown again has its buttons at rest until the pointer moves over the page", async () => {
    const look = (opened, id) =>
      opened.page.evaluate((which) => {
        const button = document.getElementById(which);
        const style = getComputedStyle(button);
        return { hovered: button.matches(":hover"), background: style.backgroundColor, color: style.color };
      }, id);
    const setVisibility = (opened, state) =>
      opened.page.evaluate((value) => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => value });
        document.dispatchEvent(new Event("visibilitychange"));
      }, state);
    const AT_REST = { background: "rgba(0, 0, 0, 0)", color: "rgb(90, 96, 107)" };
    const cases = [
      { id: "btnClose", operation: "window:hide", hover: { background: "rgb(253, 226, 227)", color: "rgb(179, 38, 30)" } },
      { id: "btnMinimize", operation: "window:minimize", hover: { background: "rgb(226, 229, 234)", color: "rgb(18, 20, 23)" } },
    ];
    await withSession(suite, { reducedMotion: "reduce" }, async (session) => {
      for (const c of cases) {
        const opened = await session.load({ commands: pairedCommands() });
        await eventually(async () => assert.equal(await opened.text("#statusText"), "Connected and monitoring"));
        await opened.page.click(`#${c.id}`);
        await eventually(async () => assert.ok((await opened.log()).includes(c.operation)));
        await eventually(async () => assert.deepEqual(await look(opened, c.id), { hovered: true, ...c.hover }));

        // The window is hidden and brought back while the engine still sees the pointer on the button.
        await setVisibility(opened, "hidden");
        await setVisibility(opened, "visible");
        await eventually(async () => assert.deepEqual(await look(opened, c.id), { hovered: true, ...AT_REST }, c.id));
        assert.equal(await opened.page.evaluate(() => document.activeElement === document.body), true);

        // The pointer moving over the page again gives the hover look back.
        const box = await opened.page.locator(`#${c.id}`).boundingBox();
        await opened.page.mouse.move(box.x + 10, box.y + 12);
        await eventually(async () => assert.deepEqual(await look(opened, c.id), { hovered: true, ...c.hover }, c.id));
      }
    });
  });

  test("each link button opens its page in the current language", async () => {
    const commands = unpairedCommands({ get_status: { ok: status({ language: "sv" }) }, open_link: { ok: null } });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.equal(await opened.display("#parentHelp"), "block"));
      for (const selector of ["#btnRegister", "#btnHowto", ".qr-row img", "#parentHelpQr", "#linkPrivacy", "#linkTerms"]) {
        await opened.page.click(selector);
      }
      assert.deepEqual(
        (await opened.calls("open_link")).map((call) => call.args),
        [
          { which: "register", lang: "sv" },
          { which: "howto", lang: "sv" },
          { which: "download", lang: "sv" },
          { which: "download", lang: "sv" },
          { which: "privacy", lang: "sv" },
          { which: "terms", lang: "sv" },
        ],
      );
    });
  });

  test("a link that cannot be opened is only written to the console", async () => {
    const commands = pairedCommands({ open_link: { error: "unknown link" } });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Connected and monitoring"));
      await opened.page.click("#linkTerms");
      await eventually(async () => assert.deepEqual(consoleTexts(opened, "error"), ["unknown link"]));
      assert.equal(await opened.text("#statusText"), "Connected and monitoring");
    });
  });
});

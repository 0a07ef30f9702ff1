// Pausing and unpairing, the waiting card and how the backend's decision closes it, cancelling, and the
// confirm sheet. The backend asks the cloud for the decision; the page never polls for it itself.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import {
  consoleTexts,
  eventually,
  pageSuite,
  pairedCommands,
  pairedStatus,
  status,
  withPage,
} from "./support/harness.mjs";

const suite = pageSuite({ before, after });

async function sectionsShown(opened) {
  const shown = [];
  for (const id of ["pendingSection", "pairingSection", "connectedSection"]) {
    if ((await opened.display(`#${id}`)) !== "none") shown.push(id);
  }
  return shown;
}

// Opens a paired page whose waiting card for `actionType` is open.
async function withWaitingCard(actionType, commands, body) {
  const pendingStatus = pairedStatus({ pendingActionId: "act-1", pendingActionType: actionType });
  await withPage(suite, { commands: pairedCommands({ get_status: { ok: pendingStatus }, ...commands }) }, async (opened) => {
    await eventually(async () => assert.deepEqual(await sectionsShown(opened), ["pendingSection"]));
    await body(opened);
  });
}

describe("decision outcomes", () => {
  // What the backend does when it has applied a decision: the events it broadcasts and the status it then
  // answers.
  const cases = [
    {
      name: "approved pause: card closed, the paused connected view",
      type: "pause",
      events: [["status-update", "paused"]],
      after: { ok: pairedStatus({ isPaused: true }) },
      sections: ["connectedSection"],
      statusText: "Monitoring paused",
      dot: "status-dot paused",
    },
    {
      name: "approved unpair with a code: the pairing view with the new code",
      type: "unpair",
      events: [
        ["pairing-code", "246810"],
        ["status-update", "waiting_for_pairing"],
      ],
      after: { ok: status({ pairingCode: "246810" }) },
      sections: ["pairingSection"],
      statusText: "Waiting for pairing…",
      dot: "status-dot",
      code: "246810",
    },
    {
      name: "approved unpair without a code: the empty code box",
      type: "unpair",
      events: [["status-update", "waiting_for_pairing"]],
      after: { ok: status() },
      sections: ["pairingSection"],
      statusText: "Waiting for pairing…",
      dot: "status-dot",
      code: "------",
    },
    {
      name: "denied: card closed, the connected view",
      type: "pause",
      events: [["status-update", "denied"]],
      after: { ok: pairedStatus() },
      sections: ["connectedSection"],
      statusText: "Connected and monitoring",
      dot: "status-dot connected",
    },
    {
      name: "decided without an event reaching the page: the next status poll closes the card",
      type: "unpair",
      events: [],
      after: { ok: pairedStatus() },
      sections: ["connectedSection"],
      statusText: "Connected and monitoring",
      dot: "status-dot connected",
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      await withWaitingCard(c.type, {}, async (opened) => {
        await opened.script("get_status", c.after);
        for (const [event, payload] of c.events) await opened.emit(event, payload);
        if (c.events.length === 0) await opened.page.clock.runFor(3000);
        await eventually(async () => assert.equal(await opened.text("#statusText"), c.statusText));
        assert.deepEqual(await sectionsShown(opened), c.sections);
        assert.equal(await opened.dotClass(), c.dot);
        if (c.code) assert.equal(await opened.text("#pairingCode"), c.code);
        assert.equal((await opened.calls("check_pending_action")).length, 0);
      });
    });
  }

  test("while the request is pending the card stays open and the page asks nothing of its own", async () => {
    await withWaitingCard("pause", {}, async (opened) => {
      for (let round = 2; round <= 4; round += 1) {
        await opened.page.clock.runFor(5000);
        await eventually(async () => assert.ok((await opened.calls("get_status")).length >= round));
        assert.deepEqual(await sectionsShown(opened), ["pendingSection"]);
        assert.equal(await opened.text("#statusText"), "Waiting for parent approval…");
      }
      assert.equal((await opened.calls("check_pending_action")).length, 0);
      assert.deepEqual(consoleTexts(opened, "error"), []);
      await opened.script("get_status", { ok: pairedStatus({ isPaused: true }) });
      await opened.emit("status-update", "paused");
      await eventually(async () => assert.deepEqual(await sectionsShown(opened), ["connectedSection"]));
    });
  });

  test("a status poll during the wait keeps the card and the status line", async () => {
    await withWaitingCard("pause", {}, async (opened) => {
      await opened.page.clock.runFor(3000);
      await eventually(async () => assert.equal((await opened.calls("get_status")).length, 2));
      assert.deepEqual(await sectionsShown(opened), ["pendingSection"]);
      assert.equal(await opened.text("#statusText"), "Waiting for parent approval…");
      // A status without the pending action closes the card.
      await opened.script("get_status", { ok: pairedStatus() });
      await opened.page.clock.runFor(3000);
      await eventually(async () => assert.deepEqual(await sectionsShown(opened), ["connectedSection"]));
    });
  });
});

describe("cancel", () => {
  test("tells the backend, closes the card and refreshes", async () => {
    const commands = {
      cancel_pending_action: { ok: { status: "cancelled" } },
    };
    await withWaitingCard("unpair", commands, async (opened) => {
      await opened.script("get_status", { ok: pairedStatus() });
      await opened.page.click("#btnCancelAction");
      await eventually(async () => assert.deepEqual(await sectionsShown(opened), ["connectedSection"]));
      assert.equal((await opened.calls("cancel_pending_action")).length, 1);
      assert.equal(await opened.text("#statusText"), "Connected and monitoring");
      await opened.page.clock.runFor(20000);
      assert.equal((await opened.calls("check_pending_action")).length, 0);
    });
  });

  test("a failed cancel leaves the card open", async () => {
    const commands = {
      cancel_pending_action: { error: "lost" },
    };
    await withWaitingCard("pause", commands, async (opened) => {
      await opened.page.click("#btnCancelAction");
      await eventually(async () => assert.deepEqual(consoleTexts(opened, "error"), ["Cancel action failed: lost"]));
      assert.deepEqual(await sectionsShown(opened), ["pendingSection"]);
      await opened.page.clock.runFor(20000);
      assert.equal((await opened.calls("check_pending_action")).length, 0);
    });
  });
});

describe("toggle pause", () => {
  test("a request that needs approval opens the waiting card for pause", async () => {
    const commands = pairedCommands({
      toggle_pause: { ok: { actionId: "act-5", status: "pending_approval" } },
    });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.deepEqual(await sectionsShown(opened), ["connectedSection"]));
      await opened.page.click("#btnTogglePause");
      await eventually(async () => assert.deepEqual(await sectionsShown(opened), ["pendingSection"]));
      assert.equal(await opened.text("#pendingMessage"), "Request to pause monitoring has been sent to the parent.");
      assert.equal(await opened.text("#statusText"), "Waiting for parent approval…");
      // The backend asks for the decision; the page only shows the card.
      await opened.page.clock.runFor(5000);
      await eventually(async () => assert.equal((await opened.calls("get_status")).length, 2));
      assert.equal((await opened.calls("check_pending_action")).length, 0);
    });
  });

  test("a direct toggle refreshes the status", async () => {
    const commands = pairedCommands({
      get_status: [{ ok: pairedStatus({ isPaused: true }) }, { ok: pairedStatus() }],
      toggle_pause: { ok: { isPaused: false, status: "toggled" } },
    });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#btnTogglePause"), "Resume monitoring"));
      await opened.page.click("#btnTogglePause");
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Connected and monitoring"));
      assert.equal(await opened.text("#btnTogglePause"), "Pause monitoring");
      assert.equal(await opened.text("#monitoringStatus"), "Active");
    });
  });

  test("a failing toggle is only written to the console", async () => {
    const commands = pairedCommands({ toggle_pause: { error: "Failed to request action: timeout" } });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.deepEqual(await sectionsShown(opened), ["connectedSection"]));
      await opened.page.click("#btnTogglePause");
      await eventually(async () =>
        assert.deepEqual(consoleTexts(opened, "error"), ["Toggle pause failed: Failed to request action: timeout"]),
      );
      assert.deepEqual(await sectionsShown(opened), ["connectedSection"]);
      assert.equal(await opened.text("#statusText"), "Connected and monitoring");
    });
  });
});

describe("unpair and the confirm sheet", () => {
  test("the sheet asks with the unpair texts; Cancel answers no and sends nothing", async () => {
    await withPage(suite, { commands: pairedCommands({ reset_pairing: { ok: { status: "reset" } } }) }, async (opened) => {
      await eventually(async () => assert.deepEqual(await sectionsShown(opened), ["connectedSection"]));
      await opened.page.click("#btnReset");
      assert.equal(await opened.display("#confirmOverlay"), "flex");
      assert.equal(await opened.text("#confirmTitle"), "Unpair this device?");
      assert.equal(
        await opened.text("#confirmMessage"),
        "This will disconnect the device from the parent account. You will need to pair again.",
      );
      assert.equal(await opened.text("#btnConfirmOk"), "Confirm");
      assert.equal(await opened.text("#btnConfirmCancel"), "Cancel");

      await opened.page.click("#btnConfirmCancel");
      assert.equal(await opened.display("#confirmOverlay"), "none");
      assert.equal((await opened.calls("reset_pairing")).length, 0);
    });
  });

  test("a click inside the sheet keeps it; a click on the dimmed area answers no", async () => {
    await withPage(suite, { commands: pairedCommands({ reset_pairing: { ok: { status: "reset" } } }) }, async (opened) => {
      await eventually(async () => assert.deepEqual(await sectionsShown(opened), ["connectedSection"]));
      await opened.page.click("#btnReset");
      await opened.page.click("#confirmMessage");
      assert.equal(await opened.display("#confirmOverlay"), "flex");
      await opened.page.mouse.click(200, 60);
      assert.equal(await opened.display("#confirmOverlay"), "none");
      assert.equal((await opened.calls("reset_pairing")).length, 0);

      // The handlers of the answered sheet are gone: the next sheet asks afresh and its Cancel sends nothing.
      await opened.page.click("#btnReset");
      await opened.page.click("#btnConfirmCancel");
      assert.equal((await opened.calls("reset_pairing")).length, 0);
    });
  });

  test("confirming while paired opens the waiting card for unpair", async () => {
    const commands = pairedCommands({
      reset_pairing: { ok: { actionId: "act-3", status: "pending_approval" } },
    });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.deepEqual(await sectionsShown(opened), ["connectedSection"]));
      await opened.page.click("#btnReset");
      await opened.page.click("#btnConfirmOk");
      await eventually(async () => assert.deepEqual(await sectionsShown(opened), ["pendingSection"]));
      assert.equal(await opened.display("#confirmOverlay"), "none");
      assert.equal((await opened.calls("reset_pairing")).length, 1);
      assert.equal(await opened.text("#pendingMessage"), "Request to unpair this device has been sent to the parent.");
      await opened.page.clock.runFor(5000);
      await eventually(async () => assert.equal((await opened.calls("get_status")).length, 2));
      assert.equal((await opened.calls("check_pending_action")).length, 0);
    });
  });

  test("confirming while unpaired shows the new code", async () => {
    const commands = pairedCommands({
      get_status: { ok: status({ pairingCode: "111222" }) },
      register_agent: { ok: "111222" },
      reset_pairing: { ok: { pairingCode: "333444", status: "reset" } },
    });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#pairingCode"), "111222"));
      // Unpair is on the connected view; a poll that reports the device paired brings it up first.
      await opened.script("get_status", { ok: pairedStatus() });
      await opened.page.clock.runFor(3000);
      await eventually(async () => assert.deepEqual(await sectionsShown(opened), ["connectedSection"]));
      await opened.script("get_status", { ok: status({ pairingCode: "333444" }) });
      await opened.page.click("#btnReset");
      await opened.page.click("#btnConfirmOk");
      await eventually(async () => assert.equal(await opened.text("#pairingCode"), "333444"));
      assert.deepEqual(await sectionsShown(opened), ["pairingSection"]);
      assert.equal(await opened.text("#statusText"), "Waiting for pairing…");
    });
  });

  test("a failed unpair shows the error after the prefix", async () => {
    const commands = pairedCommands({ reset_pairing: { error: "Failed to request action: HTTP error: timeout" } });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.deepEqual(await sectionsShown(opened), ["connectedSection"]));
      await opened.page.click("#btnReset");
      await opened.page.click("#btnConfirmOk");
      await eventually(async () =>
        assert.equal(await opened.text("#statusText"), "Reset failed: Failed to request action: HTTP error: timeout"),
      );
      assert.equal(await opened.dotClass(), "status-dot disconnected");
      assert.deepEqual(consoleTexts(opened, "error"), ["Reset failed: Failed to request action: HTTP error: timeout"]);
      assert.deepEqual(await sectionsShown(opened), ["connectedSection"]);
    });
  });
});

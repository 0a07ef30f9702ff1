// The notice card: what it shows, the message to the parent and its result line, and dismissal.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import {
  consoleTexts,
  eventually,
  notice,
  pageSuite,
  pairedCommands,
  pairedStatus,
  status,
  unpairedCommands,
  withPage,
} from "./support/harness.mjs";

const suite = pageSuite({ before, after });

function withNotices(list, overrides, body) {
  return withPage(suite, { commands: pairedCommands({ get_notices: { ok: list }, ...overrides }) }, async (opened) => {
    await eventually(async () => assert.equal(await opened.display("#noticeSection"), list.length ? "block" : "none"));
    await body(opened);
  });
}

async function steps(opened) {
  return opened.page.locator("#noticeTodo li").allTextContents();
}

async function result(opened) {
  const line = opened.page.locator("#noticeResult");
  return {
    shown: await line.isVisible(),
    text: await line.textContent(),
    className: await line.getAttribute("class"),
  };
}

describe("notice card", () => {
  test("shows the newest notice with its texts and numbered, trimmed steps", async () => {
    const newest = notice({
      id: "n-2",
      title: "Bedtime in 10 minutes",
      body: "Your device locks at 21:00.",
      why: "It is a school night.",
      todo: "  Finish what you are doing  \n\n\t Say good night \n",
    });
    await withNotices([newest, notice()], {}, async (opened) => {
      assert.equal(await opened.text("#noticeTitle"), "Bedtime in 10 minutes");
      assert.equal(await opened.text("#noticeBody"), "Your device locks at 21:00.");
      assert.equal(await opened.text("#noticeWhyLabel"), "Why");
      assert.equal(await opened.text("#noticeWhy"), "It is a school night.");
      assert.equal(await opened.text("#noticeTodoLabel"), "What you can do");
      assert.deepEqual(await steps(opened), ["Finish what you are doing", "Say good night"]);
      assert.equal(await opened.page.locator("#noticeTodo").evaluate((list) => list.tagName), "OL");
      assert.equal(await opened.text("#btnNoticeMessage"), "Let my parent know");
      assert.equal(await opened.page.getAttribute("#btnNoticeDismiss", "aria-label"), "Close");
      assert.equal(await opened.page.isEnabled("#btnNoticeMessage"), true);
      assert.equal((await result(opened)).shown, false);
    });
  });

  test("empty body, why and steps leave their parts out", async () => {
    await withNotices([notice({ body: "", why: "", todo: " \n\t\n  " })], {}, async (opened) => {
      assert.equal(await opened.display("#noticeBody"), "none");
      assert.equal(await opened.display("#noticeWhyBlock"), "none");
      assert.equal(await opened.display("#noticeTodoBlock"), "none");
      assert.deepEqual(await steps(opened), []);
      assert.equal(await opened.display("#btnNoticeMessage"), "flex");
    });
  });

  test("texts of a notice are shown as text, never as markup", async () => {
    const hostile = notice({ title: "<img src=x onerror=alert(1)>", todo: "<b>bold</b>" });
    await withNotices([hostile], {}, async (opened) => {
      assert.equal(await opened.text("#noticeTitle"), "<img src=x onerror=alert(1)>");
      assert.equal(await opened.page.locator("#noticeSection img, #noticeSection b").count(), 0);
      assert.deepEqual(await steps(opened), ["<b>bold</b>"]);
    });
  });

  test("a notice already sent shows the sent line and a disabled button", async () => {
    await withNotices([notice({ sent: true })], {}, async (opened) => {
      assert.equal(await opened.page.isEnabled("#btnNoticeMessage"), false);
      assert.deepEqual(await result(opened), {
        shown: true,
        text: "Your message was sent to your parent.",
        className: "notice-result ok",
      });
    });
  });

  test("the card is hidden while unpaired, even with notices stored", async () => {
    const commands = unpairedCommands({ get_notices: { ok: [notice()] } });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.equal((await opened.calls("get_notices")).length, 1));
      assert.equal(await opened.display("#noticeSection"), "none");

      // Paired by the parent: the next status poll brings the card.
      await opened.script("get_status", { ok: pairedStatus() });
      await opened.page.clock.runFor(3000);
      await eventually(async () => assert.equal(await opened.display("#noticeSection"), "block"));

      // Unpaired again: the card goes with the next drawing.
      await opened.script("get_status", { ok: status({ pairingCode: "123123" }) });
      await opened.page.clock.runFor(3000);
      await eventually(async () => assert.equal(await opened.display("#noticeSection"), "none"));
    });
  });

  test("notices that cannot be loaded give no card", async () => {
    await withPage(suite, { commands: pairedCommands({ get_notices: { error: "boom" } }) }, async (opened) => {
      await eventually(async () => assert.deepEqual(consoleTexts(opened, "error"), ["Notices load failed: boom"]));
      assert.equal(await opened.display("#noticeSection"), "none");
      assert.equal(await opened.text("#statusText"), "Connected and monitoring");
    });
  });
});

describe("message to the parent", () => {
  test("the button is disabled while the message is on its way, then the sent line shows", async () => {
    await withNotices([notice({ id: "n-7" })], { send_child_message: { hold: true } }, async (opened) => {
      await opened.page.click("#btnNoticeMessage");
      await eventually(async () => assert.equal(await opened.page.isEnabled("#btnNoticeMessage"), false));
      assert.deepEqual((await opened.calls("send_child_message")).map((call) => call.args), [{ noticeId: "n-7" }]);
      assert.equal((await result(opened)).shown, false);

      // A status poll while it is busy redraws the card and keeps the button disabled.
      await opened.page.clock.runFor(3000);
      await eventually(async () => assert.equal((await opened.calls("get_status")).length, 2));
      assert.equal(await opened.page.isEnabled("#btnNoticeMessage"), false);

      await opened.release("send_child_message", { ok: { status: "sent" } });
      await eventually(async () =>
        assert.deepEqual(await result(opened), {
          shown: true,
          text: "Your message was sent to your parent.",
          className: "notice-result ok",
        }),
      );
      assert.equal(await opened.page.isEnabled("#btnNoticeMessage"), false);
    });
  });

  const laterCases = [
    { name: "rate limited", answer: { ok: { retryAfterSec: 120, status: "rate_limited" } }, console: [] },
    { name: "an unexpected answer", answer: { ok: null }, console: [] },
    {
      name: "an error",
      answer: { error: "HTTP error: Could not resolve host" },
      console: ["Child message failed: HTTP error: Could not resolve host"],
    },
  ];
  for (const c of laterCases) {
    test(`${c.name}: the try-later line and the button enabled again`, async () => {
      await withNotices([notice()], { send_child_message: c.answer }, async (opened) => {
        await opened.page.click("#btnNoticeMessage");
        await eventually(async () =>
          assert.deepEqual(await result(opened), {
            shown: true,
            text: "You can try again in a little while.",
            className: "notice-result",
          }),
        );
        assert.equal(await opened.page.isEnabled("#btnNoticeMessage"), true);
        assert.deepEqual(consoleTexts(opened, "error"), c.console);
      });
    });
  }

  test("the outcome stays with its notice while another notice is shown", async () => {
    const commands = { send_child_message: { ok: { retryAfterSec: 600, status: "rate_limited" } } };
    await withNotices([notice({ id: "a" })], commands, async (opened) => {
      await opened.page.click("#btnNoticeMessage");
      await eventually(async () => assert.equal((await result(opened)).text, "You can try again in a little while."));

      await opened.script("get_notices", { ok: [notice({ id: "b", title: "Another" }), notice({ id: "a" })] });
      await opened.emit("child-notice", notice({ id: "b" }));
      await eventually(async () => assert.equal(await opened.text("#noticeTitle"), "Another"));
      assert.equal((await result(opened)).shown, false);
      assert.equal(await opened.page.isEnabled("#btnNoticeMessage"), true);
    });
  });
});

describe("dismiss", () => {
  test("dismissing the only notice hides the card", async () => {
    await withNotices([notice({ id: "only" })], { dismiss_notice: { ok: null } }, async (opened) => {
      await opened.page.click("#btnNoticeDismiss");
      await eventually(async () => assert.equal(await opened.display("#noticeSection"), "none"));
      assert.deepEqual((await opened.calls("dismiss_notice")).map((call) => call.args), [{ id: "only" }]);
    });
  });

  test("dismissing shows the next notice, also when the backend fails", async () => {
    const list = [notice({ id: "first", title: "First" }), notice({ id: "second", title: "Second" })];
    await withNotices(list, { dismiss_notice: { error: "store locked" } }, async (opened) => {
      await opened.page.click("#btnNoticeDismiss");
      await eventually(async () => assert.equal(await opened.text("#noticeTitle"), "Second"));
      assert.deepEqual(consoleTexts(opened, "error"), ["Dismiss failed: store locked"]);
      await opened.page.click("#btnNoticeDismiss");
      await eventually(async () => assert.equal(await opened.display("#noticeSection"), "none"));
    });
  });
});

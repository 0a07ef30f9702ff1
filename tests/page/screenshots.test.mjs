// Screenshots of the page's views at the window's size (400 x 700), for a person to look at. Each view
// is also checked for content that spills out of the window sideways. Every view is a load of its own in
// one page that the whole file shares: a new context for each would cost more than the view itself.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import {
  eventually,
  notice,
  pageSuite,
  pairedCommands,
  pairedStatus,
  screenshotPath,
  status,
  unpairedCommands,
} from "./support/harness.mjs";

const suite = pageSuite({ before, after });

async function assertNoSidewaysOverflow(opened) {
  const overflow = await opened.page.evaluate(() => {
    const app = document.getElementById("app");
    const spilled = [...app.querySelectorAll("*")]
      .filter((element) => element.getClientRects().length > 0)
      .filter((element) => {
        const box = element.getBoundingClientRect();
        return box.left < -0.5 || box.right > document.documentElement.clientWidth + 0.5;
      })
      .map((element) => element.id || element.className || element.tagName);
    return { scroll: app.scrollWidth - app.clientWidth, spilled };
  });
  assert.deepEqual(overflow, { scroll: 0, spilled: [] });
}

async function capture(opened, name) {
  await assertNoSidewaysOverflow(opened);
  await opened.page.screenshot({ path: screenshotPath(name), animations: "disabled", caret: "hide" });
}

const views = [
  {
    name: "en-pairing.png",
    commands: unpairedCommands(),
    ready: async (opened) => assert.equal(await opened.text("#pairingCode"), "482913"),
  },
  {
    name: "en-pairing-bottom.png",
    commands: unpairedCommands(),
    ready: async (opened) => {
      assert.equal(await opened.text("#pairingCode"), "482913");
      await opened.page.locator("#app").evaluate((app) => app.scrollTo(0, app.scrollHeight));
    },
  },
  {
    name: "en-connected.png",
    commands: pairedCommands(),
    ready: async (opened) => assert.equal(await opened.text("#statusText"), "Connected and monitoring"),
  },
  {
    name: "en-waiting.png",
    commands: pairedCommands({
      get_status: { ok: pairedStatus({ pendingActionId: "act-7", pendingActionType: "pause" }) },
    }),
    ready: async (opened) => assert.equal(await opened.display("#pendingSection"), "block"),
  },
  {
    name: "en-notice.png",
    commands: pairedCommands({
      get_notices: {
        ok: [
          notice({
            title: "Time for a break",
            body: "You have been playing Minecraft for 2 hours today.",
            why: "Your parent set a daily limit of 2 hours for games.",
            todo: "Save your game\nTake a short break\nAsk your parent for more time",
          }),
        ],
      },
    }),
    ready: async (opened) => assert.equal(await opened.display("#noticeSection"), "block"),
  },
  {
    name: "en-notice-sent.png",
    commands: pairedCommands({ get_notices: { ok: [notice({ sent: true, why: "", body: "" })] } }),
    ready: async (opened) => assert.equal(await opened.display("#noticeResult"), "block"),
  },
  {
    name: "de-pairing.png",
    commands: unpairedCommands({ get_status: { ok: status({ language: "de" }) } }),
    ready: async (opened) => assert.equal(await opened.text("#appTitle"), "Kindermodus"),
  },
  {
    name: "en-confirm.png",
    commands: pairedCommands(),
    ready: async (opened) => {
      assert.equal(await opened.text("#statusText"), "Connected and monitoring");
      await opened.page.click("#btnReset");
      assert.equal(await opened.display("#confirmOverlay"), "flex");
    },
  },
  {
    name: "en-error.png",
    commands: unpairedCommands({
      register_agent: { error: "Failed to register agent: HTTP error: Could not resolve host" },
    }),
    ready: async (opened) => assert.match(await opened.text("#statusText"), /^Registration failed: /),
  },
  {
    name: "en-paused.png",
    commands: pairedCommands({ get_status: { ok: pairedStatus({ isPaused: true }) } }),
    ready: async (opened) => assert.equal(await opened.text("#statusText"), "Monitoring paused"),
  },
  {
    name: "ar-connected.png",
    commands: pairedCommands({ get_status: { ok: pairedStatus({ language: "ar", childName: "ليلى" }) } }),
    ready: async (opened) => assert.equal(await opened.text("#appTitle"), "وضع الطفل"),
  },
  {
    name: "ar-pairing.png",
    commands: unpairedCommands({ get_status: { ok: status({ language: "ar" }) } }),
    ready: async (opened) => assert.equal(await opened.text("#pairingCode"), "482913"),
  },
  {
    name: "ar-pairing-bottom.png",
    commands: unpairedCommands({ get_status: { ok: status({ language: "ar" }) } }),
    ready: async (opened) => {
      assert.equal(await opened.text("#pairingCode"), "482913");
      await opened.page.locator("#app").evaluate((app) => app.scrollTo(0, app.scrollHeight));
    },
  },
  {
    name: "ar-waiting.png",
    commands: pairedCommands({
      get_status: {
        ok: pairedStatus({ language: "ar", pendingActionId: "act-7", pendingActionType: "unpair" }),
      },
    }),
    ready: async (opened) => assert.equal(await opened.display("#pendingSection"), "block"),
  },
  {
    name: "ar-notice.png",
    commands: pairedCommands({
      get_status: { ok: pairedStatus({ language: "ar", childName: "ليلى" }) },
      get_notices: {
        ok: [
          notice({
            title: "وقت الاستراحة",
            body: "لقد لعبت Minecraft لمدة ساعتين اليوم.",
            why: "حدد والدك ساعتين يوميًا للألعاب.",
            todo: "احفظ لعبتك\nخذ استراحة قصيرة",
          }),
        ],
      },
    }),
    ready: async (opened) => assert.equal(await opened.display("#noticeSection"), "block"),
  },
  {
    name: "ar-confirm.png",
    commands: pairedCommands({ get_status: { ok: pairedStatus({ language: "ar" }) } }),
    ready: async (opened) => {
      assert.equal(await opened.text("#appTitle"), "وضع الطفل");
      await opened.page.click("#btnReset");
      assert.equal(await opened.display("#confirmOverlay"), "flex");
    },
  },
  {
    name: "ar-error.png",
    commands: unpairedCommands({
      get_status: { ok: status({ language: "ar" }) },
      register_agent: { error: "Failed to register agent: HTTP error: Could not resolve host" },
    }),
    ready: async (opened) => assert.match(await opened.text("#statusText"), /^فشل التسجيل: /),
  },
  {
    name: "ja-connected.png",
    commands: pairedCommands({ get_status: { ok: pairedStatus({ language: "ja", childName: "さくら" }) } }),
    ready: async (opened) => assert.equal(await opened.text("#appTitle"), "キッズモード"),
  },
];

describe("screenshots of the views at 400 x 700", () => {
  for (const view of views) {
    test(view.name, async () => {
      const opened = await suite.load({ commands: view.commands });
      await eventually(() => view.ready(opened));
      await capture(opened, view.name);
    });
  }
});

// Every language at the window's width: no text spills out sideways in the pairing or connected view.
const LANGUAGES = ["en", "tr", "ar", "de", "es", "fr", "hi", "ja", "ko", "nl", "no", "pt", "ru", "sv", "zh"];

describe("every language fits the window", () => {
  for (const language of LANGUAGES) {
    test(language, async () => {
      for (const commands of [
        unpairedCommands({ get_status: { ok: status({ language }) } }),
        pairedCommands({
          get_status: { ok: pairedStatus({ language, pendingActionId: null }) },
          get_notices: { ok: [notice()] },
        }),
      ]) {
        const opened = await suite.load({ commands });
        await eventually(async () => assert.notEqual(await opened.text("#statusText"), "Initializing…"));
        await assertNoSidewaysOverflow(opened);
      }
    });
  }
});

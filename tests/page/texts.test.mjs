// The text table, the look-up with its fallbacks, and the page in other languages.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import {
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

const LANGUAGES = ["en", "tr", "ar", "de", "es", "fr", "hi", "ja", "ko", "nl", "no", "pt", "ru", "sv", "zh"];

const KEYS = [
  "legalNote", "linkPrivacy", "linkTerms", "appTitle", "initializing", "registering", "waitingForPairing",
  "connectedAndMonitoring", "monitoringPaused", "registrationFailed", "failedToInitialize", "waitingForApproval",
  "pairingCode", "pairingSubtitle", "pairingHint", "parentHelpTitle", "parentHelpText", "parentHelpQr",
  "createAccount", "howItWorks", "connectedTo", "deviceId", "monitoring", "lastReport", "active", "paused",
  "pauseMonitoring", "resumeMonitoring", "unpairDevice", "pendingTitle", "pendingMessage", "pendingHint",
  "pendingParentLabel", "actionPause", "actionUnpair", "actionQuit", "shuttingDown", "resetting", "resetFailed",
  "confirmUnpair", "confirmUnpairMessage", "cancelRequest", "confirmAction", "noticeWhy", "noticeTodo",
  "noticeMessageParent", "noticeSent", "noticeTryLater", "noticeDismiss",
];

const ENGLISH = {
  legalNote: "Pairing is subject to the Terms of Use the parent accepted when creating their account.",
  linkPrivacy: "Privacy",
  linkTerms: "Terms",
  appTitle: "Child Mode",
  initializing: "Initializing…",
  registering: "Registering device…",
  waitingForPairing: "Waiting for pairing…",
  connectedAndMonitoring: "Connected and monitoring",
  monitoringPaused: "Monitoring paused",
  registrationFailed: "Registration failed: ",
  failedToInitialize: "Failed to initialize",
  waitingForApproval: "Waiting for parent approval…",
  pairingCode: "Pairing code",
  pairingSubtitle: "Enter this code in the Kestrimond app to pair this device",
  pairingHint: "Waiting for parent to enter the code…",
  parentHelpTitle: "Are you a parent?",
  parentHelpText: "Install this app on your child's computer. You use Kestrimond on your phone.",
  parentHelpQr: "Scan with your phone to get the Kestrimond app",
  createAccount: "Create account",
  howItWorks: "How it works",
  connectedTo: "Connected to",
  deviceId: "Device ID",
  monitoring: "Monitoring",
  lastReport: "Last report",
  active: "Active",
  paused: "Paused",
  pauseMonitoring: "Pause monitoring",
  resumeMonitoring: "Resume monitoring",
  unpairDevice: "Unpair device",
  pendingTitle: "Waiting for parent approval",
  pendingMessage: "Request to {action} has been sent to the parent.",
  pendingHint: "The parent will receive a notification to approve or deny this request.",
  pendingParentLabel: "Approval requested from",
  actionPause: "pause monitoring",
  actionUnpair: "unpair this device",
  actionQuit: "close the agent",
  shuttingDown: "Shutting down…",
  resetting: "Resetting…",
  resetFailed: "Reset failed: ",
  confirmUnpair: "Unpair this device?",
  confirmUnpairMessage: "This will disconnect the device from the parent account. You will need to pair again.",
  cancelRequest: "Cancel",
  confirmAction: "Confirm",
  noticeWhy: "Why",
  noticeTodo: "What you can do",
  noticeMessageParent: "Let my parent know",
  noticeSent: "Your message was sent to your parent.",
  noticeTryLater: "You can try again in a little while.",
  noticeDismiss: "Close",
};

// The rows that are the same in every build: title, waiting message and registration prefix.
const FIXED_ROWS = {
  en: ["Child Mode", "Request to {action} has been sent to the parent.", "Registration failed: "],
  tr: ["Çocuk Modu", "{action} isteği ebeveyne gönderildi.", "Kayıt başarısız: "],
  ar: ["وضع الطفل", "تم إرسال طلب {action} إلى الوالد.", "فشل التسجيل: "],
  de: ["Kindermodus", "Anfrage zum {action} wurde an die Eltern gesendet.", "Registrierung fehlgeschlagen: "],
  es: ["Modo Infantil", "La solicitud de {action} ha sido enviada al padre.", "Error de registro: "],
  fr: ["Mode Enfant", "La demande de {action} a été envoyée au parent.", "Échec de l'enregistrement : "],
  hi: ["बच्चा मोड", "{action} का अनुरोध माता-पिता को भेजा गया है।", "पंजीकरण विफल: "],
  ja: ["キッズモード", "{action}のリクエストが保護者に送信されました。", "登録に失敗: "],
  ko: ["어린이 모드", "{action} 요청이 부모에게 전송되었습니다.", "등록 실패: "],
  nl: ["Kindmodus", "Verzoek om {action} is naar de ouder verzonden.", "Registratie mislukt: "],
  no: ["Barnemodus", "Forespørsel om {action} er sendt til forelder.", "Registrering mislyktes: "],
  pt: ["Modo Infantil", "Solicitação de {action} foi enviada ao pai.", "Falha no registro: "],
  ru: ["Детский режим", "Запрос на {action} отправлен родителю.", "Ошибка регистрации: "],
  sv: ["Barnläge", "Begäran om {action} har skickats till föräldern.", "Registrering misslyckades: "],
  zh: ["儿童模式", "{action}的请求已发送给家长。", "注册失败："],
};

describe("text table", () => {
  let table;
  before(async () => {
    table = await withPage(suite, { commands: pairedCommands() }, (opened) => opened.page.evaluate(() => i18n));
  });

  test("has the 15 languages in order, each with the 49 keys in order", () => {
    assert.deepEqual(Object.keys(table), LANGUAGES);
    for (const language of LANGUAGES) {
      assert.deepEqual(Object.keys(table[language]), KEYS, language);
      for (const key of KEYS) {
        assert.equal(typeof table[language][key], "string", `${language}.${key}`);
        assert.notEqual(table[language][key].trim(), "", `${language}.${key}`);
      }
    }
  });

  test("English is word for word, and the fixed rows of every language too", () => {
    assert.deepEqual(table.en, ENGLISH);
    for (const language of LANGUAGES) {
      const texts = table[language];
      assert.deepEqual([texts.appTitle, texts.pendingMessage, texts.registrationFailed], FIXED_ROWS[language], language);
    }
  });

  test("every other language is translated", () => {
    // Texts that rightly read as in English: the same word in that language.
    const sameAsEnglish = ["fr.active", "nl.linkPrivacy", "nl.monitoring"];
    const untranslated = [];
    for (const language of LANGUAGES.filter((code) => code !== "en")) {
      for (const key of KEYS) {
        if (table[language][key] === ENGLISH[key]) untranslated.push(`${language}.${key}`);
      }
    }
    assert.deepEqual(untranslated, sameAsEnglish);
  });

  test("follows the writing rules: ellipsis, placeholder, prefixes and the product name", () => {
    for (const language of LANGUAGES) {
      const texts = table[language];
      for (const key of KEYS) {
        const where = `${language}.${key}`;
        assert.ok(!texts[key].includes("..."), `${where} uses three full stops`);
        assert.equal(texts[key].includes("{action}"), key === "pendingMessage", `${where} placeholder`);
        assert.ok(!/[<>]/.test(texts[key]), `${where} looks like markup`);
      }
      assert.equal(texts.pendingMessage.split("{action}").length, 2, `${language} has one placeholder`);
      for (const key of ["initializing", "registering", "waitingForPairing", "waitingForApproval", "pairingHint",
        "shuttingDown", "resetting"]) {
        assert.ok(texts[key].endsWith("…"), `${language}.${key} ends with the ellipsis`);
      }
      for (const key of ["pairingSubtitle", "parentHelpText", "parentHelpQr"]) {
        assert.ok(texts[key].includes("Kestrimond"), `${language}.${key} names the app`);
      }
      for (const key of ["registrationFailed", "resetFailed"]) {
        const ending = language === "zh" ? /[^\s]：$/u : language === "fr" ? /[^\s] : $/u : /[^\s]: $/u;
        assert.match(texts[key], ending, `${language}.${key}`);
      }
    }
  });
});

describe("look-up", () => {
  test("falls back to English text by text, then to the key", async () => {
    await withPage(suite, { commands: pairedCommands() }, async (opened) => {
      const answers = await opened.page.evaluate(() => {
        i18n.de.noticeWhy = "";
        return ["de", "pt-BR", "__proto__", "constructor", ""].map((language) => {
          currentLang = language;
          return [language, t("noticeWhy"), t("appTitle"), t("noSuchKey"), t("toString"), t("restart")];
        });
      });
      const fallback = ["Why", "Child Mode", "noSuchKey", "toString", "restart"];
      assert.deepEqual(answers, [
        ["de", "Why", "Kindermodus", "noSuchKey", "toString", "restart"],
        ["pt-BR", ...fallback],
        ["__proto__", ...fallback],
        ["constructor", ...fallback],
        ["", ...fallback],
      ]);
    });
  });
});

// Every fixed text of the page as the user sees it, for comparing whole pages between languages.
async function visibleTexts(opened) {
  return opened.page.evaluate(() => {
    const pairing = document.getElementById("pairingSection");
    const texts = {
      title: document.title,
      appTitle: document.getElementById("appTitle").textContent,
      status: document.getElementById("statusText").textContent,
      pairingHeading: pairing.querySelector("h2").textContent,
      pairingSubtitle: pairing.querySelector(".subtitle").textContent,
      pairingHint: pairing.querySelector(".pairing-hint-text").textContent,
      labels: [...document.querySelectorAll(".label")].map((label) => label.textContent),
    };
    for (const id of ["parentHelpTitle", "parentHelpText", "parentHelpQr", "legalNote", "linkPrivacy", "linkTerms",
      "btnRegister", "btnHowto", "btnTogglePause", "btnReset", "btnCancelAction", "monitoringStatus"]) {
      texts[id] = document.getElementById(id).textContent;
    }
    return texts;
  });
}

describe("languages", () => {
  test("German: every text of the page in German", async () => {
    const commands = pairedCommands({
      get_status: { ok: pairedStatus({ language: "de" }) },
      get_notices: { ok: [notice({ sent: true })] },
    });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Verbunden, Überwachung aktiv"));
      const de = await opened.page.evaluate(() => i18n.de);
      assert.deepEqual(await visibleTexts(opened), {
        title: "Kindermodus - Kestrimond",
        appTitle: de.appTitle,
        status: de.connectedAndMonitoring,
        pairingHeading: de.pairingCode,
        pairingSubtitle: de.pairingSubtitle,
        pairingHint: de.pairingHint,
        labels: [de.connectedTo, de.deviceId, de.monitoring, de.lastReport],
        parentHelpTitle: de.parentHelpTitle,
        parentHelpText: de.parentHelpText,
        parentHelpQr: de.parentHelpQr,
        legalNote: de.legalNote,
        linkPrivacy: de.linkPrivacy,
        linkTerms: de.linkTerms,
        btnRegister: de.createAccount,
        btnHowto: de.howItWorks,
        btnTogglePause: de.pauseMonitoring,
        btnReset: de.unpairDevice,
        btnCancelAction: de.cancelRequest,
        monitoringStatus: de.active,
      });
      assert.equal(await opened.text("#noticeWhyLabel"), "Warum");
      assert.equal(await opened.text("#noticeTodoLabel"), "Was du tun kannst");
      assert.equal(await opened.text("#btnNoticeMessage"), "Meinen Eltern Bescheid geben");
      assert.equal(await opened.text("#noticeResult"), "Deine Nachricht wurde an deine Eltern gesendet.");
      assert.equal(await opened.page.getAttribute("#btnNoticeDismiss", "aria-label"), "Schließen");

      await opened.page.click("#btnReset");
      assert.equal(await opened.text("#confirmTitle"), "Dieses Gerät entkoppeln?");
      assert.equal(await opened.text("#btnConfirmOk"), "Bestätigen");
      assert.equal(await opened.text("#btnConfirmCancel"), "Abbrechen");
      await opened.page.click("#btnConfirmCancel");

      await opened.emit("action-pending", { actionId: "a", actionType: "pause" });
      await eventually(async () =>
        assert.equal(
          await opened.text("#pendingMessage"),
          "Anfrage zum Pausieren der Überwachung wurde an die Eltern gesendet.",
        ),
      );
      assert.equal(await opened.text("#pendingTitle"), "Warten auf Zustimmung der Eltern");
      assert.equal(await opened.text("#pendingParentLabel"), "Zustimmung angefragt bei");
      assert.equal(await opened.text("#statusText"), "Warten auf Zustimmung der Eltern…");
    });
  });

  test("a language outside the 15 gives every text in English", async () => {
    await withSession(suite, {}, async (session) => {
      for (const language of ["pt-BR", "EN", "xx"]) {
        const opened = await session.load({ commands: pairedCommands({ get_status: { ok: pairedStatus({ language }) } }) });
        await eventually(async () => assert.equal(await opened.text("#statusText"), "Connected and monitoring"));
        const texts = await visibleTexts(opened);
        assert.equal(texts.title, "Child Mode - Kestrimond", language);
        assert.deepEqual(texts.labels, ["Connected to", "Device ID", "Monitoring", "Last report"], language);
        assert.equal(texts.parentHelpQr, ENGLISH.parentHelpQr, language);
        assert.equal(texts.btnTogglePause, "Pause monitoring", language);
      }
    });
  });

  test("a language change in a status poll switches the fixed labels at once", async () => {
    await withPage(suite, { commands: unpairedCommands() }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Waiting for pairing…"));
      await opened.script("get_status", { ok: status({ language: "de" }) });
      await opened.page.clock.runFor(3000);
      await eventually(async () => assert.equal(await opened.page.title(), "Kindermodus - Kestrimond"));
      assert.equal(await opened.text("#btnRegister"), "Konto erstellen");
      // The status line follows at its next drawing, which this status (no code) does not bring.
      assert.equal(await opened.text("#statusText"), "Waiting for pairing…");
      await opened.emit("pairing-code", "777000");
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Warten auf Kopplung…"));
    });
  });

  test("Chinese: the error follows the full-width colon directly", async () => {
    const commands = unpairedCommands({
      get_status: { ok: status({ language: "zh" }) },
      register_agent: { error: "Failed to register agent: timeout" },
    });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () =>
        assert.equal(await opened.text("#statusText"), "注册失败：Failed to register agent: timeout"),
      );
    });
  });

  test("Arabic sentences read right to left inside a left-to-right page", async () => {
    const commands = unpairedCommands({ get_status: { ok: status({ language: "ar" }) } });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#statusText"), "في انتظار الإقران…"));
      const drawn = await opened.page.evaluate(() => {
        const direction = (selector) => getComputedStyle(document.querySelector(selector)).direction;
        // The box of the characters from..to of the element's text node.
        const box = (selector, from, to) => {
          const range = document.createRange();
          const text = document.querySelector(selector).firstChild;
          range.setStart(text, from);
          range.setEnd(text, to);
          return range.getBoundingClientRect();
        };
        const status = document.querySelector("#statusText").textContent;
        const subtitle = document.querySelector("#pairingSection .subtitle").textContent;
        const product = subtitle.indexOf("Kestrimond");
        const ellipsis = box("#statusText", status.length - 1, status.length);
        const firstLetter = box("#statusText", 0, 1);
        const firstWord = box("#pairingSection .subtitle", 0, 1);
        const productWord = box("#pairingSection .subtitle", product, product + "Kestrimond".length);
        const left = (selector) => document.querySelector(selector).getBoundingClientRect().left;
        return {
          page: [document.documentElement.getAttribute("dir"), getComputedStyle(document.body).direction],
          texts: ["#appTitle", "#statusText", "#pairingSection .subtitle", "#parentHelpText"].map(direction),
          digits: direction("#pairingCode"),
          ellipsisAtTheLeftEnd: ellipsis.right <= firstLetter.left,
          sentenceStartsRightOfProduct:
            Math.abs(firstWord.bottom - productWord.bottom) < 8 && firstWord.left > productWord.right,
          tileLeftOfStatus: left("#statusDot") < left("#statusText"),
          buttonsAtTheRight: left("#btnClose") > 300,
        };
      });
      assert.deepEqual(drawn, {
        page: ["ltr", "ltr"],
        texts: ["rtl", "rtl", "rtl", "rtl"],
        digits: "ltr",
        ellipsisAtTheLeftEnd: true,
        sentenceStartsRightOfProduct: true,
        tileLeftOfStatus: true,
        buttonsAtTheRight: true,
      });
    });
  });

  test("every element with words of its own takes its direction from them", async () => {
    const commands = pairedCommands({
      get_status: { ok: pairedStatus({ language: "ar" }) },
      get_notices: { ok: [notice({ todo: "احفظ لعبتك\nSave your game" })] },
    });
    await withPage(suite, { commands }, async (opened) => {
      await eventually(async () => assert.equal(await opened.display("#noticeSection"), "block"));
      const found = await opened.page.evaluate(() => {
        const withoutAuto = [...document.querySelectorAll("#app *")]
          .filter((element) =>
            [...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && /\p{L}/u.test(node.data)),
          )
          .filter((element) => element.getAttribute("dir") !== "auto")
          .map((element) => element.id || element.className || element.tagName);
        const steps = [...document.querySelectorAll("#noticeTodo li")].map((item) => getComputedStyle(item).direction);
        return { withoutAuto, steps };
      });
      // Each step of a notice has its own direction: an English step in an Arabic list stays left to right.
      assert.deepEqual(found, { withoutAuto: [], steps: ["rtl", "ltr"] });
    });
  });

  test("the document's language is the language the texts are shown in", async () => {
    const cases = [
      ["ar", "ar"],
      ["de", "de"],
      ["zh", "zh"],
      ["pt-BR", "en"],
      ["", "en"],
    ];
    await withSession(suite, {}, async (session) => {
      for (const [language, lang] of cases) {
        const opened = await session.load({ commands: pairedCommands({ get_status: { ok: pairedStatus({ language }) } }) });
        await eventually(async () => assert.equal((await opened.calls("get_notices")).length, 1));
        await eventually(async () =>
          assert.equal(await opened.page.evaluate(() => document.documentElement.lang), lang, language),
        );
      }
    });
  });

  test("a language change in a status poll changes the document's language", async () => {
    await withPage(suite, { commands: unpairedCommands() }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Waiting for pairing…"));
      assert.equal(await opened.page.evaluate(() => document.documentElement.lang), "en");
      await opened.script("get_status", { ok: status({ language: "ar" }) });
      await opened.page.clock.runFor(3000);
      await eventually(async () =>
        assert.equal(await opened.page.evaluate(() => document.documentElement.lang), "ar"),
      );
    });
  });

  test("an action type outside pause, unpair and quit is named as it comes", async () => {
    await withPage(suite, { commands: pairedCommands() }, async (opened) => {
      await eventually(async () => assert.equal(await opened.text("#statusText"), "Connected and monitoring"));
      await opened.emit("action-pending", { actionId: "a", actionType: "restart" });
      await eventually(async () =>
        assert.equal(await opened.text("#pendingMessage"), "Request to restart has been sent to the parent."),
      );
      // A replacement pattern in the type stays plain text.
      await opened.emit("action-pending", { actionId: "b", actionType: "$& $1 $$" });
      await eventually(async () =>
        assert.equal(await opened.text("#pendingMessage"), "Request to $& $1 $$ has been sent to the parent."),
      );
    });
  });

  test("the device id is cut after 20 characters and always gets the ellipsis", async () => {
    const cases = [
      ["win_3f2c9a7e-51b4-4c1e-9d0a-6b8e2f41c7d5", "win_3f2c9a7e-51b4-4c…"],
      ["abcde", "abcde…"],
      ["01234567890123456789", "01234567890123456789…"],
    ];
    await withSession(suite, {}, async (session) => {
      for (const [deviceId, shown] of cases) {
        const opened = await session.load({ commands: pairedCommands({ get_status: { ok: pairedStatus({ deviceId }) } }) });
        await eventually(async () => assert.equal(await opened.text("#deviceId"), shown));
      }
    });
  });

  test("Unknown stands for a missing child name in every language", async () => {
    await withSession(suite, {}, async (session) => {
      for (const language of ["ja", "ru"]) {
        const commands = pairedCommands({ get_status: { ok: pairedStatus({ language, childName: null }) } });
        const opened = await session.load({ commands });
        await eventually(async () => assert.equal(await opened.text("#childName"), "Unknown"));
      }
    });
  });
});

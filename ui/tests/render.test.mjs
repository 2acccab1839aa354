// What the card says and does for each status, in both languages and on both platform words.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { catalog, pageSession, status, uiDir } from "./support/harness.mjs";

const { withPage } = pageSession();

const STATES = {
  off: status(),
  turningOn: status({ turningOn: true }),
  on: status({ running: true }),
  restart: status({ running: true, turningOn: true }),
  permissionDenied: status({ issue: "permissionDenied" }),
  virtualMicMissing: status({ issue: "virtualMicMissing" }),
  microphoneMissing: status({ issue: "microphoneMissing" }),
  deviceFailure: status({ issue: "deviceFailure" }),
  // An issue decides the texts even while the engine also reports running and turning on.
  issueWhileRunning: status({ issue: "deviceFailure", running: true, turningOn: true }),
  unknownIssueOff: status({ issue: "somethingNew" }),
  unknownIssueOn: status({ issue: "somethingNew", running: true }),
};

// Texts per language; `platform` rows override the plain ones for that platform word.
const TEXTS = {
  en: {
    off: ["Off", "Turn on to send your voice without noise to Vornix Microphone."],
    turningOn: ["Turning on", "Loading the cleaning model."],
    on: ["On", "Vornix Microphone receives your voice without background noise."],
    permissionDenied: {
      macos: ["No permission", "Allow the microphone in Privacy & Security.", "Open Settings"],
      linux: ["No permission", "Check microphone access in your system settings.", null],
    },
    virtualMicMissing: {
      macos: ["Driver missing", "Reinstall Vornix to restore Vornix Microphone.", "Download"],
      linux: ["No sound server", "Vornix needs PulseAudio or PipeWire running.", null],
    },
    microphoneMissing: ["No microphone", "Connect a microphone. Cleaning starts on its own."],
    deviceFailure: ["Audio error", "Turn it off and on again. If it persists, restart Vornix."],
    turnOn: "Turn on cleaning",
    turnOff: "Turn off cleaning",
    micLabel: "Microphone: USB Audio Mic. Change",
  },
  es: {
    off: ["Apagado", "Enciende para enviar tu voz sin ruido a Micrófono Vornix."],
    turningOn: ["Encendiendo", "Cargando el modelo de limpieza."],
    on: ["Encendido", "Micrófono Vornix recibe tu voz sin ruido de fondo."],
    permissionDenied: {
      macos: ["Sin permiso", "Permite el micrófono en Privacidad y seguridad.", "Abrir Ajustes"],
      linux: ["Sin permiso", "Revisa el acceso al micrófono en tu sistema.", null],
    },
    virtualMicMissing: {
      macos: ["Falta el driver", "Reinstala Vornix para recuperar Micrófono Vornix.", "Descargar"],
      linux: ["Sin servidor de audio", "Vornix necesita PulseAudio o PipeWire activo.", null],
    },
    microphoneMissing: ["Sin micrófono", "Conecta un micrófono. La limpieza arranca sola."],
    deviceFailure: ["Error de audio", "Apaga y enciende de nuevo. Si sigue, reinicia Vornix."],
    turnOn: "Encender limpieza",
    turnOff: "Apagar limpieza",
    micLabel: "Micrófono: USB Audio Mic. Cambiar",
  },
};

// state name -> [text row, classes, action command on macos]
const EXPECTED = {
  off: ["off", [], null],
  turningOn: ["turningOn", ["turning"], null],
  on: ["on", ["on"], null],
  restart: ["turningOn", ["on", "turning"], null],
  permissionDenied: ["permissionDenied", ["issue"], "open_privacy_settings"],
  virtualMicMissing: ["virtualMicMissing", ["issue"], "open_driver_download"],
  microphoneMissing: ["microphoneMissing", ["issue"], null],
  deviceFailure: ["deviceFailure", ["issue"], null],
  issueWhileRunning: ["deviceFailure", ["on", "turning", "issue"], null],
  unknownIssueOff: ["off", ["issue"], null],
  unknownIssueOn: ["on", ["on", "issue"], null],
};

function expectedCopy(language, platform, name) {
  const [row, classes, command] = EXPECTED[name];
  let texts = TEXTS[language][row];
  if (!Array.isArray(texts)) texts = texts[platform];
  const [title, body, action = null] = texts;
  return { title, body, action, classes, command: action === null ? null : command };
}

const CASES = [];
for (const language of ["en", "es"]) {
  for (const platform of ["linux", "macos"]) CASES.push({ language, platform });
}

describe("start", () => {
  for (const { language, platform } of CASES) {
    test(`${language}/${platform}: listens to status, then level, then asks for the status`, async () => {
      await withPage({ language, platform, listenDelayMs: 30 }, async (page) => {
        const log = await page.mock(() => window.__mock.log);
        assert.deepEqual(log, ["listen status", "listening status", "listen level", "listening level", "invoke status"]);
        assert.deepEqual(await page.calls(), [{ command: "status", args: {} }]);
        const root = await page.page.evaluate(() => ({
          lang: document.documentElement.lang,
          platform: document.documentElement.dataset.platform,
          meter: document.getElementById("meter").getAttribute("aria-label"),
          picker: document.getElementById("picker").getAttribute("aria-label"),
        }));
        const messages = catalog(language);
        assert.deepEqual(root, {
          lang: language,
          platform,
          meter: messages["meter.label"],
          picker: messages["picker.label"],
        });
      });
    });
  }

  test("a status event before the reply is rendered, then the reply replaces it", async () => {
    await withPage({ hold: ["status"], waitForStatus: false }, async (page) => {
      await page.page.waitForFunction(() => window.__mock.held.length === 1);
      assert.equal(await page.text("#state"), "", "nothing rendered before any status");
      await page.emit("status", status({ turningOn: true }));
      assert.equal(await page.text("#state"), "Turning on");
      await page.release("status", status({ running: true }));
      await page.page.waitForFunction(() => document.getElementById("state").textContent === "On");
      assert.deepEqual((await page.view()).classes, ["on"]);
    });
  });

  test("a failing status request leaves the card to the events", async () => {
    await withPage({ fail: ["status"], waitForStatus: false }, async (page) => {
      await page.page.waitForFunction(() => window.__mock.log.includes("invoke status"));
      await page.settle();
      assert.equal(await page.text("#state"), "");
      await page.emit("status", status({ issue: "deviceFailure" }));
      assert.equal(await page.text("#state"), "Audio error");
    });
  });
});

describe("states", () => {
  for (const { language, platform } of CASES) {
    test(`${language}/${platform}: titles, bodies, actions and the power button`, async () => {
      await withPage({ language, platform }, async (page) => {
        for (const [name, record] of Object.entries(STATES)) {
          await page.emit("status", record);
          const view = await page.view();
          const want = expectedCopy(language, platform, name);
          const where = `${language}/${platform} ${name}`;
          assert.equal(view.title, want.title, where);
          assert.equal(view.body, want.body, where);
          assert.equal(view.action, want.action, where);
          assert.deepEqual(view.classes, want.classes, where);
          assert.equal(view.powerDisabled, record.turningOn, where);
          assert.equal(view.powerLabel, record.running ? TEXTS[language].turnOff : TEXTS[language].turnOn, where);
          assert.equal(view.powerPressed, String(record.running), where);
          assert.equal(view.meterHidden, !record.running, where);
          assert.equal(view.micName, "USB Audio Mic", where);
          assert.equal(view.micTitle, "USB Audio Mic", where);
          assert.equal(view.micLabel, TEXTS[language].micLabel, where);

          if (want.action !== null) {
            await page.page.click("#action");
            assert.equal((await page.calls()).at(-1).command, want.command, where);
          }
        }
      });
    });
  }

  test("the action link follows the status: it runs nothing once the issue is gone", async () => {
    await withPage({ platform: "macos", status: status({ issue: "virtualMicMissing" }) }, async (page) => {
      await page.page.click("#action");
      await page.emit("status", status());
      assert.equal(await page.page.locator("#action").isHidden(), true);
      await page.page.evaluate(() => document.getElementById("action").click());
      assert.deepEqual(await page.commands(), ["status", "open_driver_download"]);
    });
  });

  test("the power button sends toggle and nothing else; disabled while turning on", async () => {
    await withPage({}, async (page) => {
      await page.page.click("#power");
      assert.deepEqual(await page.calls(), [{ command: "status", args: {} }, { command: "toggle", args: {} }]);
      await page.emit("status", status({ turningOn: true }));
      await page.page.click("#power", { force: true });
      assert.deepEqual(await page.commands(), ["status", "toggle"]);
    });
  });

  test("microphone label: the name, or the catalog text when there is none", async () => {
    for (const [language, none, label] of [
      ["en", "No microphone", "Microphone: No microphone. Change"],
      ["es", "Sin micrófono", "Micrófono: Sin micrófono. Cambiar"],
    ]) {
      await withPage({ language, status: status({ microphone: null }) }, async (page) => {
        let view = await page.view();
        assert.deepEqual([view.micName, view.micTitle, view.micLabel], [none, none, label]);
        await page.emit("status", status({ microphone: 'Mic "A" {name} \\ 2' }));
        view = await page.view();
        assert.equal(view.micName, 'Mic "A" {name} \\ 2');
        assert.ok(view.micLabel.includes('Mic "A" {name} \\ 2'), view.micLabel);
      });
    }
  });
});

describe("text lookup", () => {
  // A catalog where keys are missing, placeholders have no value and a platform variant
  // shadows the plain key.
  const messages = {
    "state.off": "Off {unknown} {mic}",
    "body.off": "Send to {mic} and {mic}, not {name}.",
    "body.off.linux": "Linux: {mic} {mic_2}",
    "issue.permission.title": "No permission",
    "issue.permission.action": "Plain action",
    "issue.driver.action.linux": "Get it",
    constructor: "not a prototype",
  };
  const rows = [
    // [platform, status, title, body, action]
    ["linux", status(), "Off {unknown} {mic}", "Linux: Virtual {mic_2}", null],
    ["macos", status(), "Off {unknown} {mic}", "Send to Virtual and Virtual, not {name}.", null],
    ["macos", status({ issue: "permissionDenied" }), "No permission", "issue.permission.body", "Plain action"],
    ["linux", status({ issue: "virtualMicMissing" }), "issue.driver.title", "issue.driver.body", "Get it"],
    ["macos", status({ issue: "virtualMicMissing" }), "issue.driver.title", "issue.driver.body", null],
    ["linux", status({ running: true }), "state.on", "body.on", null],
  ];
  for (const [platform, record, title, body, action] of rows) {
    test(`${platform} ${record.issue ?? (record.running ? "on" : "off")}: ${title} / ${body}`, async () => {
      await withPage({ platform, messages, virtualMic: "Virtual", status: record }, async (page) => {
        const view = await page.view();
        assert.deepEqual([view.title, view.body, view.action], [title, body, action]);
        assert.equal(await page.attribute("#meter", "aria-label"), "meter.label");
      });
    });
  }
});

describe("markup", () => {
  test("holds no inline script, style or handler; loads only main.js and style.css", () => {
    const html = readFileSync(path.join(uiDir, "index.html"), "utf8");
    assert.deepEqual(html.match(/<script\b[^>]*>/g), ['<script src="main.js">']);
    assert.match(html, /<script src="main.js"><\/script>\s*<\/body>/);
    assert.doesNotMatch(html, /<style\b/);
    assert.doesNotMatch(html, /\sstyle=/);
    assert.doesNotMatch(html, /\son[a-z]+=/);
    assert.doesNotMatch(html, /(src|href)="(https?:)?\/\//);
  });

  test("elements, roles and accessible attributes in document order", async () => {
    await withPage({}, async (page) => {
      const nodes = await page.page.evaluate(() => Array.from(document.querySelectorAll("[id]"), (node) => {
        const attributes = {};
        for (const name of ["class", "role", "type", "aria-haspopup", "aria-expanded", "aria-controls",
          "aria-valuemin", "aria-valuemax", "tabindex", "data-i18n-aria-label"]) {
          if (node.hasAttribute(name)) attributes[name] = node.getAttribute(name);
        }
        return [node.localName, node.id, attributes];
      }));
      assert.deepEqual(nodes, [
        ["main", "card", { class: "card" }],
        ["button", "mic", { class: "mic", type: "button", "aria-haspopup": "listbox", "aria-expanded": "false", "aria-controls": "picker" }],
        ["span", "mic-name", { class: "mic-name" }],
        ["button", "power", { class: "power", type: "button" }],
        ["h1", "state", { class: "state" }],
        ["span", "state-dot", { class: "state-dot" }],
        ["div", "meter", { class: "meter", role: "meter", "aria-valuemin": "-60", "aria-valuemax": "0", "data-i18n-aria-label": "meter.label" }],
        ["span", "body-text", {}],
        ["button", "action", { class: "action", type: "button" }],
        ["div", "picker", { class: "picker", role: "listbox", tabindex: "-1", "data-i18n-aria-label": "picker.label" }],
      ]);
      const parts = await page.page.evaluate(() => ({
        logo: [document.querySelector(".logo").getAttribute("role"), document.querySelector(".logo").getAttribute("aria-label"),
          document.querySelector(".glyph").getAttribute("aria-hidden"), document.querySelectorAll(".glyph > span").length,
          document.querySelector(".signal").getAttribute("aria-hidden"), document.querySelector(".wordmark").textContent],
        bars: document.querySelectorAll("#meter .bars > span").length,
        icons: Array.from(document.querySelectorAll("svg"), (svg) => [svg.getAttribute("class"),
          Array.from(svg.children, (shape) => shape.getAttribute("d") ?? `rect ${shape.getAttribute("x")} ${shape.getAttribute("y")} ${shape.getAttribute("width")} ${shape.getAttribute("height")} ${shape.getAttribute("rx")}`)]),
        dotHidden: document.querySelector(".state-dot-wrap").getAttribute("aria-hidden"),
      }));
      assert.deepEqual(parts, {
        logo: ["img", "Vornix", "true", 4, "true", "vornix"],
        bars: 11,
        icons: [
          ["mic-icon", ["M12 19v3", "M19 10v2a7 7 0 0 1-14 0v-2", "rect 9 2 6 13 3"]],
          ["chevron", ["m7 15 5 5 5-5", "m7 9 5-5 5 5"]],
          [null, ["M12 2v10", "M18.4 6.6a9 9 0 1 1-12.77.04"]],
        ],
        dotHidden: "true",
      });
    });
  });
});

// How the card looks: fonts, geometry, fitting texts, reduced motion, and screenshots of every
// state in both languages for a person to look at.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { pageSession, screenshotDir, status } from "./support/harness.mjs";

const session = pageSession();
const { withPage } = session;

const STATES = {
  off: status(),
  "turning-on": status({ turningOn: true }),
  on: status({ running: true }),
  // A restart keeps the meter beside the turning-on title.
  restarting: status({ running: true, turningOn: true }),
  "permission-denied": status({ issue: "permissionDenied" }),
  "virtual-mic-missing": status({ issue: "virtualMicMissing" }),
  "microphone-missing": status({ issue: "microphoneMissing", microphone: null }),
  "device-failure": status({ issue: "deviceFailure" }),
};

// Boxes once the element's own animations (the picker's slide-in) have ended, to 1/100 px.
const box = (page, selector) => page.page.locator(selector).evaluate(async (node) => {
  await Promise.all(node.getAnimations().map((animation) => animation.finished));
  const round = (value) => Math.round(value * 100) / 100;
  const { x, y, width, height } = node.getBoundingClientRect();
  return { x: round(x), y: round(y), width: round(width), height: round(height) };
});

describe("fonts", () => {
  for (const platform of ["linux", "macos"]) {
    test(`${platform}: both faces preloaded, fetched once each, blocking display, in use`, async () => {
      session.server.requested.length = 0;
      await withPage({ platform }, async (page) => {
        const faces = await page.page.evaluate(async () => {
          await document.fonts.ready;
          return Array.from(document.fonts, (face) => [face.family, face.weight, face.display, face.status]);
        });
        assert.deepEqual(faces.sort(), [
          ["Inter Tight", "400", "block", "loaded"],
          ["Inter Tight", "600", "block", "loaded"],
        ].sort());
        const fetched = session.server.requested.filter((url) => url.startsWith("/fonts/")).sort();
        assert.deepEqual(fetched, ["/fonts/inter-tight-latin-400.woff2", "/fonts/inter-tight-latin-600.woff2"]);
        assert.deepEqual(
          session.server.requested.filter((url) => url !== "/favicon.ico").sort(),
          ["/fonts/inter-tight-latin-400.woff2", "/fonts/inter-tight-latin-600.woff2", "/index.html", "/main.js", "/style.css"],
        );
        const family = await page.page.locator("#state").evaluate((node) => getComputedStyle(node).fontFamily);
        assert.match(family, /^"Inter Tight", system-ui, sans-serif$/);
      });
    });
  }
});

describe("geometry", () => {
  // [form, platform, window size (null: the platform's), card position in the window, body
  // background, card corners and shadow]
  const rows = [
    ["linux", "linux", null, { x: 40, y: 24 }, "rgba(0, 0, 0, 0)", ["12px", "rgba(0, 0, 0, 0.5) 0px 16px 40px 0px"]],
    // A Linux desktop without a compositor: the window is the card, square, without a shadow.
    ["linux without a compositor", "linux", { width: 360, height: 156 }, { x: 0, y: 0 }, "rgb(20, 20, 19)", ["0px", "none"]],
    ["macos", "macos", null, { x: 0, y: 0 }, "rgb(20, 20, 19)", ["12px", "none"]],
  ];
  for (const [form, platform, viewport, at, background, edges] of rows) {
    test(`${form}: card, header, hero, meter and picker boxes`, async () => {
      await withPage({ platform, viewport: viewport ?? undefined, status: status({ running: true }), microphones: ["A", "B", "C", "D", "E"] }, async (page) => {
        const card = await box(page, "#card");
        assert.deepEqual(card, { ...at, width: 360, height: 156 });
        assert.deepEqual(await page.page.locator("#card").evaluate((node) =>
          [getComputedStyle(node).borderTopLeftRadius, getComputedStyle(node).boxShadow]), edges);
        const relative = async (selector) => {
          const b = await box(page, selector);
          return { x: b.x - card.x, y: b.y - card.y, width: b.width, height: b.height };
        };
        assert.equal(await page.page.evaluate(() => getComputedStyle(document.body).backgroundColor), background);
        assert.equal(await page.page.evaluate(() => document.documentElement.scrollHeight), page.page.viewportSize().height);
        assert.deepEqual(await relative(".header"), { x: 0, y: 0, width: 360, height: 38 });
        assert.deepEqual(await relative(".ring"), { x: 16, y: 50, width: 88, height: 88 });
        assert.deepEqual(await relative("#power"), { x: 28, y: 62, width: 64, height: 64 });
        const bars = await page.page.locator("#meter .bars > span").evaluateAll((nodes) =>
          nodes.map((node) => [node.offsetWidth, node.offsetHeight, node.offsetLeft]));
        assert.equal(bars.length, 11);
        for (const [index, [width, height, left]] of bars.entries()) {
          assert.deepEqual([width, height, left - bars[0][2]], [5, 14, index * 7]);
        }
        const meter = await relative("#meter .bars");
        assert.equal(meter.x + meter.width, 360 - 16, "bars end at the hero's right padding");

        await page.page.click("#mic");
        await page.page.waitForFunction(() => document.querySelector("#picker .option") !== null);
        const picker = await relative("#picker");
        assert.deepEqual(picker, { x: 8, y: 38, width: 344, height: 110 });
        const scroll = await page.page.locator("#picker").evaluate((node) => [node.scrollHeight > node.clientHeight, getComputedStyle(node).overflowY]);
        assert.deepEqual(scroll, [true, "auto"], "six options scroll inside the picker");
        assert.deepEqual(await relative("#picker .option:first-child"), { x: 12, y: 42, width: 336, height: 30 });
      });
    });
  }

  test("a long microphone name is cut inside the header and leaves the logo whole", async () => {
    const name = "Very Long Microphone Name From A USB Audio Interface With Many Channels";
    await withPage({ status: status({ microphone: name }) }, async (page) => {
      const card = await box(page, "#card");
      const logo = await box(page, ".logo");
      const mic = await box(page, "#mic");
      const label = await page.page.locator("#mic-name").evaluate((node) =>
        [node.scrollWidth > node.clientWidth, getComputedStyle(node).textOverflow]);
      assert.deepEqual(label, [true, "ellipsis"]);
      assert.ok(logo.x + logo.width + 16 <= mic.x + 0.5, "16 px between logo and button");
      assert.ok(mic.x + mic.width <= card.x + card.width - 16 + 0.5);
      assert.ok(logo.width > 50, `logo kept its width (${logo.width})`);
    });
  });
});

describe("motion", () => {
  // [reduced motion, dot animation, power transition durations, picker animation]
  const rows = [
    ["no-preference", "state-pulse 0.9s", "0.2s, 0.2s, 0.2s, 0.16s", "picker-in"],
    ["reduce", "none 0s", "0s", "none"],
  ];
  for (const [reducedMotion, dot, transitions, picker] of rows) {
    test(`reduced motion ${reducedMotion}`, async () => {
      await withPage({ reducedMotion, status: status({ turningOn: true }), microphones: [] }, async (page) => {
        const styles = await page.page.evaluate(() => {
          const dotStyle = getComputedStyle(document.getElementById("state-dot"));
          return {
            dot: `${dotStyle.animationName} ${dotStyle.animationDuration}`,
            direction: dotStyle.animationDirection,
            transitions: getComputedStyle(document.getElementById("power")).transitionDuration,
          };
        });
        assert.equal(styles.dot, dot);
        assert.equal(styles.transitions, transitions);
        if (reducedMotion === "no-preference") assert.equal(styles.direction, "alternate");
        await page.page.click("#mic");
        assert.equal(await page.page.locator("#picker").evaluate((node) => getComputedStyle(node).animationName), picker);
      });
    });
  }
});

// The body may take at most two lines and the title one, in every state, language and
// platform word; the title must not be cut either.
async function fit(page) {
  return page.page.evaluate(() => {
    const title = document.getElementById("state");
    const body = document.querySelector(".body");
    const lineHeight = parseFloat(getComputedStyle(body).lineHeight);
    const clamp = body.style.cssText;
    body.style.cssText = "display: block; -webkit-line-clamp: none; overflow: visible";
    const lines = Math.round(body.getBoundingClientRect().height / lineHeight);
    body.style.cssText = clamp;
    const card = document.getElementById("card").getBoundingClientRect();
    const status = document.querySelector(".status").getBoundingClientRect();
    return {
      titleCut: title.scrollWidth > title.clientWidth,
      lines,
      inside: status.bottom <= card.bottom - 18 && status.right <= card.right - 16,
    };
  });
}

describe("texts fit the card", () => {
  for (const language of ["en", "es"]) {
    for (const platform of ["linux", "macos"]) {
      test(`${language}/${platform}`, async () => {
        await withPage({ language, platform }, async (page) => {
          for (const [name, record] of Object.entries(STATES)) {
            await page.emit("status", record);
            const result = await fit(page);
            assert.equal(result.titleCut, false, `${name}: title cut`);
            assert.ok(result.lines >= 1 && result.lines <= 2, `${name}: body takes ${result.lines} lines`);
            assert.equal(result.inside, true, `${name}: status column leaves the hero`);
          }
        });
      });
    }
  }
});

describe("screenshots", () => {
  const levels = [-60, -48, -35, -22, -12, -6, -18, -9, -3, -14, -26];
  for (const language of ["en", "es"]) {
    test(`${language}: every state`, async () => {
      const folder = path.join(screenshotDir, language);
      mkdirSync(folder, { recursive: true });
      const shots = [];
      const shoot = async (page, name) => {
        const file = path.join(folder, `${name}.png`);
        await page.page.locator("#card").screenshot({ path: file, animations: "disabled" });
        shots.push(name);
      };
      await withPage({ language, deviceScaleFactor: 2, microphones: ["USB Audio Mic", "MacBook Pro Microphone", "Webcam C920"] }, async (page) => {
        await page.page.evaluate(() => document.fonts.ready);
        for (const [name, record] of Object.entries(STATES)) {
          await page.emit("status", record);
          if (record.running) for (const level of levels) await page.emit("level", level);
          await shoot(page, name);
        }
        await page.emit("status", status({ preferred: "USB Audio Mic" }));
        await page.page.click("#mic");
        await page.page.waitForFunction(() => document.querySelector("#picker .option") !== null);
        await shoot(page, "picker-open");
        await page.page.keyboard.press("Escape");
        // The whole window on Linux: the card in its transparent margin, with its shadow, and the
        // keyboard focus back on the microphone button.
        await page.page.screenshot({ path: path.join(folder, "window-keyboard-focus.png"), omitBackground: true, animations: "disabled" });
      });
      // Without a compositor the window is the card.
      await withPage({ language, deviceScaleFactor: 2, viewport: { width: 360, height: 156 } }, async (page) => {
        await page.page.evaluate(() => document.fonts.ready);
        await page.page.screenshot({ path: path.join(folder, "window-no-compositor.png"), animations: "disabled" });
      });
      // The action links exist only where a catalog has them (the "macos" variants).
      await withPage({ language, platform: "macos", deviceScaleFactor: 2 }, async (page) => {
        await page.page.evaluate(() => document.fonts.ready);
        for (const name of ["permission-denied", "virtual-mic-missing"]) {
          await page.emit("status", STATES[name]);
          await shoot(page, `macos-${name}`);
        }
      });
      assert.equal(shots.length, 11);
    });
  }
});

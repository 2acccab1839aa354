// The level meter: bar heights, which bars are written, the throttled accessible value and
// when the history is cleared.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { pageSession, status } from "./support/harness.mjs";

const { withPage } = pageSession();

const SILENT = "scaleY(0.1429)";
const scale = (pixels) => `scaleY(${(pixels / 14).toFixed(4)})`;

describe("bar heights", () => {
  // [level pushed, pixels, transform written]
  const rows = [
    [0, 14, "scaleY(1.0000)"],
    [6.5, 14, "scaleY(1.0000)"],
    [-5, 13, "scaleY(0.9286)"],
    [-15, 11, "scaleY(0.7857)"],
    [-30, 8, "scaleY(0.5714)"],
    [-52.5, 4, "scaleY(0.2857)"], // 3.5 px: halves go up
    [-59, 2, "scaleY(0.1429)"],
    [-60, 2, "scaleY(0.1429)"],
    [-80, 2, "scaleY(0.1429)"],
    [Number.NaN, 2, "scaleY(0.1429)"],
    [Number.POSITIVE_INFINITY, 2, "scaleY(0.1429)"],
    [Number.NEGATIVE_INFINITY, 2, "scaleY(0.1429)"],
    [null, 2, "scaleY(0.1429)"],
    ["-10", 2, "scaleY(0.1429)"],
  ];
  test("each level gives its height on the newest bar, and the history moves left", async () => {
    await withPage({ status: status({ running: true }) }, async (page) => {
      for (const [level, pixels, transform] of rows) {
        // A loud level first, so that every row changes the newest bar.
        await page.emit("level", pixels === 14 ? -60 : 0);
        const before = await page.barScales();
        await page.takeStyleWrites();
        await page.emit("level", level);
        const writes = await page.takeStyleWrites();
        assert.deepEqual(writes.at(-1), { bar: 10, property: "transform", value: transform }, `level ${level}`);
        assert.equal(transform, scale(pixels));
        const after = await page.barScales();
        assert.equal(after[10], pixels / 14, `level ${level}`);
        assert.deepEqual(after.slice(0, 10), before.slice(1), `level ${level}: history shifted`);
      }
    });
  });
});

describe("writes", () => {
  test("the first draw writes all 11 bars; later draws only the bars whose height changed", async () => {
    await withPage({ status: status() }, async (page) => {
      assert.deepEqual(await page.takeStyleWrites(), [], "a hidden meter is not drawn");
      await page.emit("status", status({ running: true }));
      const first = await page.takeStyleWrites();
      assert.deepEqual(first, Array.from({ length: 11 }, (_, bar) => ({ bar, property: "transform", value: SILENT })));

      // [level pushed, bars written with their new transform]
      const steps = [
        [-60, []],
        [-30, [[10, scale(8)]]],
        [-30, [[9, scale(8)]]],
        [-29.9, [[8, scale(8)]]], // same pixel height as -30: bar 10 is left alone
        [0, [[7, scale(8)], [10, scale(14)]]],
        [Number.NaN, [[6, scale(8)], [9, scale(14)], [10, SILENT]]],
      ];
      for (const [level, written] of steps) {
        await page.emit("level", level);
        const writes = await page.takeStyleWrites();
        assert.deepEqual(
          writes,
          written.map(([bar, value]) => ({ bar, property: "transform", value })),
          `after level ${level}`,
        );
      }
      assert.deepEqual(await page.barScales(), [2, 2, 2, 2, 2, 2, 8, 8, 8, 14, 2].map((pixels) => pixels / 14));
    });
  });

  test("silence writes nothing", async () => {
    await withPage({ status: status({ running: true }) }, async (page) => {
      await page.takeStyleWrites();
      for (let i = 0; i < 30; i++) await page.emit("level", -60 - i);
      assert.deepEqual(await page.takeStyleWrites(), []);
    });
  });
});

describe("accessible value", () => {
  for (const [language, text] of [["en", "-30 dB"], ["es", "-30 dB"]]) {
    test(`${language}: not in the first second, then at most once a second`, async () => {
      await withPage({ language, status: status({ running: true }), pageTime: 0 }, async (page) => {
        const aria = () => page.page.evaluate(() => {
          const meter = document.getElementById("meter");
          return [meter.getAttribute("aria-valuenow"), meter.getAttribute("aria-valuetext")];
        });
        // [page time in ms, level pushed, accessible value and text afterwards]
        const steps = [
          [0, -30.4, ["-60", null]],
          [999, -30.4, ["-60", null]],
          [1000, -30.4, ["-30", text]],
          [1000, -12, ["-30", text]],
          [1999, -12, ["-30", text]],
          [2000, -0.4, ["0", "0 dB"]],
          [2500, -59.6, ["0", "0 dB"]],
          [3100, -59.6, ["-60", "-60 dB"]],
        ];
        for (const [time, level, want] of steps) {
          await page.setPageTime(time);
          await page.emit("level", level);
          assert.deepEqual(await aria(), want, `${time} ms, level ${level}`);
        }
      });
    });
  }
});

describe("reset", () => {
  const loud = [0, -10, -20, 0, -5];
  const pushLoud = async (page) => {
    for (const level of loud) await page.emit("level", level);
    assert.notDeepEqual(await page.barTransforms(), Array(11).fill(SILENT));
  };

  test("a status that keeps running leaves the history alone", async () => {
    await withPage({ status: status({ running: true }) }, async (page) => {
      await pushLoud(page);
      const bars = await page.barTransforms();
      for (const record of [
        status({ running: true, microphone: "Other" }),
        status({ running: true, turningOn: true }),
        status({ running: true, issue: "deviceFailure" }),
      ]) {
        await page.emit("status", record);
        assert.deepEqual(await page.barTransforms(), bars);
        assert.equal(await page.page.locator("#meter").isVisible(), true);
      }
    });
  });

  test("stopping hides and clears the meter; starting shows it silent", async () => {
    await withPage({ status: status({ running: true }) }, async (page) => {
      await pushLoud(page);
      await page.emit("status", status());
      assert.equal(await page.page.locator("#meter").isHidden(), true);
      assert.deepEqual(await page.barTransforms(), Array(11).fill(SILENT));
      await page.emit("level", 0); // a late level while off still lands in the history
      await page.emit("status", status({ running: true }));
      assert.equal(await page.page.locator("#meter").isVisible(), true);
      assert.deepEqual(await page.barTransforms(), Array(11).fill(SILENT));
    });
  });

  test("the window gaining focus clears the bars", async () => {
    await withPage({ status: status({ running: true }) }, async (page) => {
      await pushLoud(page);
      await page.page.evaluate(() => window.dispatchEvent(new FocusEvent("focus")));
      assert.deepEqual(await page.barTransforms(), Array(11).fill(SILENT));
      await page.emit("level", -30);
      assert.deepEqual(await page.barScales(), [...Array(10).fill(2 / 14), 8 / 14]);
    });
  });
});

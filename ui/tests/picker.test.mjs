// The microphone picker and the ways the card is dismissed, with keyboard and pointer.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { pageSession, status } from "./support/harness.mjs";

const { withPage } = pageSession();

const TEXTS = {
  en: { searching: "Looking for microphones", systemDefault: "System default", empty: "No microphones connected." },
  es: { searching: "Buscando micrófonos", systemDefault: "Predeterminado del sistema", empty: "No hay micrófonos conectados." },
};

const DEVICES = ["USB Audio Mic", "Built-in <b>Microphone</b>", "Headset \"Pro\""];

// The picker as the user meets it: notes, options with their data and selection, and focus.
function pickerView(page) {
  return page.page.evaluate(() => {
    const picker = document.getElementById("picker");
    const focused = document.activeElement;
    return {
      hidden: picker.hidden,
      expanded: document.getElementById("mic").getAttribute("aria-expanded"),
      notes: Array.from(picker.querySelectorAll(".picker-note"), (node) => node.textContent),
      options: Array.from(picker.querySelectorAll(".option"), (node) => ({
        label: node.querySelector("span").textContent,
        value: node.getAttribute("data-value"),
        isDefault: node.getAttribute("data-default"),
        role: node.getAttribute("role"),
        selected: node.getAttribute("aria-selected"),
        check: node.querySelector("svg path")?.getAttribute("d") ?? null,
      })),
      order: Array.from(picker.children, (node) => node.className),
      focused: focused.classList.contains("option") ? Array.from(picker.children).indexOf(focused) : focused.id || focused.localName,
    };
  });
}

async function openWithReply(page, names) {
  await page.page.click("#mic");
  await page.release("microphones", names);
  await page.page.waitForFunction(() => document.querySelector("#picker .option") !== null);
}

const focusedIndex = async (page) => (await pickerView(page)).focused;

describe("listing", () => {
  for (const language of ["en", "es"]) {
    const texts = TEXTS[language];
    test(`${language}: searching note, then the default and the devices in order`, async () => {
      await withPage({ language, hold: ["microphones"] }, async (page) => {
        assert.deepEqual(await pickerView(page), {
          hidden: true, expanded: "false", notes: [], options: [], order: [], focused: "body",
        });
        await page.page.click("#mic");
        assert.deepEqual(await pickerView(page), {
          hidden: false, expanded: "true", notes: [texts.searching], options: [], order: ["picker-note"], focused: "mic",
        });
        assert.deepEqual((await page.calls()).at(-1), { command: "microphones", args: {} });
        await page.release("microphones", DEVICES);
        await page.page.waitForFunction(() => document.querySelector("#picker .option") !== null);
        const view = await pickerView(page);
        const option = (label, value, isDefault, selected) =>
          ({ label, value, isDefault, role: "option", selected, check: "M20 6 9 17l-5-5" });
        assert.deepEqual(view.options, [
          option(texts.systemDefault, "", "true", "true"),
          ...DEVICES.map((name) => option(name, name, "false", "false")),
        ]);
        assert.deepEqual(view.notes, []);
        assert.equal(view.focused, 0);
      });
    });

    test(`${language}: no devices: the default option and the empty note`, async () => {
      await withPage({ language, hold: ["microphones"] }, async (page) => {
        await openWithReply(page, []);
        const view = await pickerView(page);
        assert.deepEqual(view.order, ["option", "picker-note"]);
        assert.deepEqual(view.notes, [texts.empty]);
        assert.deepEqual(view.options.map((o) => [o.label, o.selected]), [[texts.systemDefault, "true"]]);
      });
    });
  }

  test("a failing list keeps the searching note until the picker closes", async () => {
    await withPage({ hold: ["microphones"] }, async (page) => {
      await page.page.click("#mic");
      await page.release("microphones", null, true);
      await page.settle();
      assert.deepEqual((await pickerView(page)).notes, [TEXTS.en.searching]);
      await page.page.click("#mic");
      assert.deepEqual(await pickerView(page), {
        hidden: true, expanded: "false", notes: [], options: [], order: [], focused: "mic",
      });
    });
  });

  test("a list that arrives after closing is dropped, even when the picker was opened again", async () => {
    await withPage({ hold: ["microphones"] }, async (page) => {
      await page.page.click("#mic");
      await page.page.click("#mic");
      await page.release("microphones", ["Late"]);
      await page.settle();
      assert.deepEqual((await pickerView(page)).hidden, true);
      assert.equal(await page.page.locator("#picker").innerHTML(), "");

      await page.page.click("#mic");
      await page.page.click("#mic");
      await page.page.click("#mic");
      await page.release("microphones", ["Stale"]); // answer to the closed second opening
      await page.settle();
      assert.deepEqual((await pickerView(page)).notes, [TEXTS.en.searching]);
      await page.release("microphones", ["Fresh"]);
      await page.page.waitForFunction(() => document.querySelector("#picker .option") !== null);
      assert.deepEqual((await pickerView(page)).options.map((o) => o.label), ["System default", "Fresh"]);
    });
  });
});

describe("selection", () => {
  // [preferred, selected option labels, focused option index]
  const rows = [
    [null, ["System default"], 0],
    ["Headset \"Pro\"", ["Headset \"Pro\""], 3],
    ["Unplugged Mic", [], 0],
    ["usb audio mic", [], 0],
  ];
  for (const [preferred, selected, focused] of rows) {
    test(`preferred ${JSON.stringify(preferred)}`, async () => {
      await withPage({ status: status({ preferred }), microphones: DEVICES }, async (page) => {
        await page.page.click("#mic");
        await page.page.waitForFunction(() => document.querySelector("#picker .option") !== null);
        const view = await pickerView(page);
        assert.deepEqual(view.options.filter((o) => o.selected === "true").map((o) => o.label), selected);
        assert.ok(view.options.every((o) => o.selected === "true" || o.selected === "false"));
        assert.equal(view.focused, focused);
      });
    });
  }

  test("a status while open moves the selection", async () => {
    await withPage({ microphones: DEVICES }, async (page) => {
      await page.page.click("#mic");
      await page.page.waitForFunction(() => document.querySelector("#picker .option") !== null);
      await page.emit("status", status({ preferred: "USB Audio Mic" }));
      const view = await pickerView(page);
      assert.deepEqual(view.options.map((o) => o.selected), ["false", "true", "false", "false"]);
    });
  });

  // [option clicked, name sent]
  const clicks = [
    [0, null],
    [1, "USB Audio Mic"],
    [2, "Built-in <b>Microphone</b>"],
  ];
  for (const [index, name] of clicks) {
    test(`clicking option ${index} sends ${JSON.stringify(name)}, closes and focuses the button`, async () => {
      await withPage({ microphones: DEVICES, status: status({ preferred: "USB Audio Mic" }) }, async (page) => {
        await page.page.click("#mic");
        await page.page.waitForFunction(() => document.querySelector("#picker .option") !== null);
        // On the label, not the button itself: the click lands on an element inside the option.
        await page.page.locator("#picker .option span").nth(index).click();
        assert.deepEqual((await page.calls()).at(-1), { command: "select_microphone", args: { name } });
        const view = await pickerView(page);
        assert.deepEqual([view.hidden, view.expanded, view.order, view.focused], [true, "false", [], "mic"]);
      });
    });
  }

  test("a click on a note or the picker's padding selects nothing", async () => {
    await withPage({ microphones: [] }, async (page) => {
      await page.page.click("#mic");
      await page.page.waitForFunction(() => document.querySelector("#picker .picker-note") !== null);
      await page.page.click("#picker .picker-note");
      await page.page.click("#picker", { position: { x: 2, y: 2 } });
      assert.deepEqual(await page.commands(), ["status", "microphones"]);
      assert.equal((await pickerView(page)).hidden, false);
    });
  });
});

describe("keyboard", () => {
  // [preferred (sets the first focus), keys, focused option index after them]
  const rows = [
    [null, ["ArrowDown"], 1],
    [null, ["ArrowUp"], 3],
    ["Headset \"Pro\"", ["ArrowDown"], 0],
    ["Headset \"Pro\"", ["ArrowUp", "ArrowUp", "ArrowUp"], 0],
    [null, ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowDown", "ArrowDown"], 1],
    [null, ["ArrowLeft", "Tab"], null],
  ];
  for (const [preferred, keys, focused] of rows) {
    test(`from ${JSON.stringify(preferred)}: ${keys.join(" ")}`, async () => {
      await withPage({ microphones: DEVICES, status: status({ preferred }) }, async (page) => {
        await page.page.click("#mic");
        await page.page.waitForFunction(() => document.activeElement?.classList.contains("option"));
        await page.page.evaluate(() => {
          window.__prevented = [];
          document.addEventListener("keydown", (event) => window.__prevented.push(event.defaultPrevented));
        });
        for (const key of keys) await page.page.keyboard.press(key);
        if (focused !== null) {
          assert.equal(await focusedIndex(page), focused);
          assert.deepEqual(await page.page.evaluate(() => window.__prevented), keys.map(() => true));
        } else {
          assert.deepEqual(await page.page.evaluate(() => window.__prevented), [false, false]);
        }
      });
    });
  }

  test("Escape closes the picker and returns focus, a second Escape hides the popover", async () => {
    await withPage({ microphones: DEVICES }, async (page) => {
      await page.page.click("#mic");
      await page.page.waitForFunction(() => document.activeElement?.classList.contains("option"));
      await page.page.keyboard.press("Escape");
      const view = await pickerView(page);
      assert.deepEqual([view.hidden, view.order, view.focused], [true, [], "mic"]);
      assert.deepEqual(await page.commands(), ["status", "microphones"]);
      await page.page.keyboard.press("Escape");
      assert.deepEqual((await page.calls()).at(-1), { command: "hide", args: {} });
      await page.page.keyboard.press("a");
      assert.deepEqual(await page.commands(), ["status", "microphones", "hide"]);
    });
  });

  test("the keyboard opens the picker and picks a device", async () => {
    await withPage({ microphones: DEVICES }, async (page) => {
      await page.page.focus("#mic");
      await page.page.keyboard.press("Enter");
      await page.page.waitForFunction(() => document.activeElement?.classList.contains("option"));
      await page.page.keyboard.press("ArrowDown");
      await page.page.keyboard.press("ArrowDown");
      await page.page.keyboard.press("Enter");
      assert.deepEqual((await page.calls()).at(-1), {
        command: "select_microphone", args: { name: "Built-in <b>Microphone</b>" },
      });
    });
  });
});

describe("dismissal", () => {
  // [press position in the window, closes the picker, hides the popover]; the card sits at
  // (40, 24) to (400, 180) inside the window's transparent margin.
  const rows = [
    ["outside the card", { x: 10, y: 10 }, true, true],
    ["below the card", { x: 220, y: 220 }, true, true],
    ["on the card's header", { x: 80, y: 44 }, true, false],
    ["on the card below the picker", { x: 200, y: 176 }, true, false],
    ["inside the picker", { x: 100, y: 120 }, false, false],
  ];
  for (const [name, position, closes, hides] of rows) {
    test(`a press ${name}`, async () => {
      await withPage({ microphones: DEVICES }, async (page) => {
        await page.page.click("#mic");
        await page.page.waitForFunction(() => document.querySelector("#picker .option") !== null);
        await page.page.mouse.move(position.x, position.y);
        await page.page.mouse.down();
        const view = await pickerView(page);
        await page.page.mouse.up();
        assert.equal(view.hidden, closes);
        assert.equal((await page.commands()).includes("hide"), hides);
      });
    });
  }

  test("a press on the microphone button toggles the picker without closing it first", async () => {
    await withPage({ microphones: DEVICES }, async (page) => {
      await page.page.click("#mic");
      await page.page.waitForFunction(() => document.querySelector("#picker .option") !== null);
      await page.page.click("#mic-name");
      assert.equal((await pickerView(page)).hidden, true);
      assert.deepEqual(await page.commands(), ["status", "microphones"]);
    });
  });

  test("the window losing focus closes the picker", async () => {
    await withPage({ microphones: DEVICES }, async (page) => {
      await page.page.click("#mic");
      await page.page.waitForFunction(() => document.querySelector("#picker .option") !== null);
      await page.page.evaluate(() => window.dispatchEvent(new FocusEvent("blur")));
      const view = await pickerView(page);
      assert.deepEqual([view.hidden, view.expanded, view.order], [true, "false", []]);
      assert.deepEqual(await page.commands(), ["status", "microphones"]);
    });
  });
});

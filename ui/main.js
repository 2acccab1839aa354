"use strict";

// The popover card. It keeps no state of its own beyond the last status it rendered, the
// meter's history and the open picker: every action is a command to the native side, and every
// change comes back as a "status" event.
(() => {
  const bridge = window.__SHELL__;
  const invoke = bridge.core.invoke.bind(bridge.core);
  const listen = bridge.event.listen.bind(bridge.event);
  const { platform, language, virtualMic, messages } = window.__VORNIX__;

  const SILENCE_DB = -60;
  const BAR_HEIGHT = 14;
  const BAR_MIN = 2;
  const BAR_COUNT = 11;
  const ARIA_PERIOD_MS = 1000;
  const CHECK =
    '<svg class="check" viewBox="0 0 24 24" fill="none" stroke="currentColor" ' +
    'stroke-linecap="round" stroke-linejoin="round"><path d="M20 6 9 17l-5-5"/></svg>';

  // Issue value -> base catalog key and the command its action link runs (null: no action).
  const ISSUES = new Map([
    ["permissionDenied", { base: "issue.permission", command: "open_privacy_settings" }],
    ["virtualMicMissing", { base: "issue.driver", command: "open_driver_download" }],
    ["microphoneMissing", { base: "issue.noMicrophone", command: null }],
    ["deviceFailure", { base: "issue.failure", command: null }],
  ]);

  let current = null;
  let actionCommand = null;
  const levels = new Array(BAR_COUNT).fill(SILENCE_DB);
  const drawn = new Array(BAR_COUNT).fill(-1);
  let ariaAt = 0;
  // Bumped on every open and close, so a device list that arrives for an earlier opening is
  // recognised as stale even when the picker has been opened again since.
  let pickerSession = 0;

  const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

  function t(key, values) {
    const variant = key + "." + platform;
    let text = has(messages, variant) ? messages[variant] : has(messages, key) ? messages[key] : key;
    if (values !== undefined) {
      text = text.replace(/\{(\w+)\}/g, (placeholder, name) =>
        has(values, name) ? String(values[name]) : placeholder);
    }
    return text;
  }

  function translateStatic(root) {
    for (const node of root.querySelectorAll("[data-i18n]")) {
      node.textContent = t(node.getAttribute("data-i18n"));
    }
    for (const node of root.querySelectorAll("[data-i18n-aria-label]")) {
      node.setAttribute("aria-label", t(node.getAttribute("data-i18n-aria-label")));
    }
  }

  document.documentElement.setAttribute("data-platform", platform);
  document.documentElement.lang = language;
  translateStatic(document);

  const element = (id) => document.getElementById(id);
  const card = element("card");
  const mic = element("mic");
  const micName = element("mic-name");
  const power = element("power");
  const state = element("state");
  const bodyText = element("body-text");
  const action = element("action");
  const meter = element("meter");
  const bars = meter.querySelectorAll(".bars > span");
  const picker = element("picker");

  // Replies are not examined: the outcome arrives as the next "status" event, and a failed
  // request shows nothing on the page.
  function send(command, args) {
    invoke(command, args ?? {}).catch(() => {});
  }

  function copyFor(status) {
    const row = ISSUES.get(status.issue);
    if (row !== undefined) {
      const actionKey = row.base + ".action";
      const hasAction =
        row.command !== null && (has(messages, actionKey + "." + platform) || has(messages, actionKey));
      return {
        title: t(row.base + ".title"),
        body: t(row.base + ".body", { mic: virtualMic }),
        action: hasAction ? t(actionKey) : null,
        command: hasAction ? row.command : null,
      };
    }
    if (status.turningOn === true) {
      return { title: t("state.turningOn"), body: t("body.turningOn"), action: null, command: null };
    }
    const on = status.running === true;
    return {
      title: t(on ? "state.on" : "state.off"),
      body: t(on ? "body.on" : "body.off", { mic: virtualMic }),
      action: null,
      command: null,
    };
  }

  function render(status) {
    current = status;
    const copy = copyFor(status);
    state.textContent = copy.title;
    bodyText.textContent = copy.body;
    if (copy.action === null) {
      action.hidden = true;
    } else {
      action.textContent = copy.action;
      action.hidden = false;
    }
    actionCommand = copy.command;

    const running = status.running === true;
    const turningOn = status.turningOn === true;
    card.classList.toggle("on", running);
    card.classList.toggle("turning", turningOn);
    card.classList.toggle("issue", status.issue != null);

    power.disabled = turningOn;
    power.setAttribute("aria-label", t(running ? "power.turnOff" : "power.turnOn"));
    power.setAttribute("aria-pressed", running ? "true" : "false");

    // A restart keeps the bars moving; only starting or stopping clears them.
    if (meter.hidden === running) {
      meter.hidden = !running;
      resetMeter();
    }

    const name = status.microphone ?? t("mic.none");
    micName.textContent = name;
    mic.title = name;
    mic.setAttribute("aria-label", t("mic.change", { name }));

    if (!picker.hidden) markSelected();
  }

  function pixelsFor(db) {
    const fraction = Math.min(Math.max((db - SILENCE_DB) / -SILENCE_DB, 0), 1);
    return Math.round(BAR_MIN + (BAR_HEIGHT - BAR_MIN) * fraction);
  }

  // Levels arrive about 15 times a second: touch only the bars whose pixel height changed, and
  // only their (composited) transform, so that silence costs nothing and nothing relayouts.
  function drawMeter() {
    for (let i = 0; i < BAR_COUNT; i++) {
      const height = pixelsFor(levels[i]);
      if (height !== drawn[i]) {
        drawn[i] = height;
        bars[i].style.transform = "scaleY(" + (height / BAR_HEIGHT).toFixed(4) + ")";
      }
    }
    // Screen readers would announce every change: give them the level once a second at most.
    const now = performance.now();
    if (now - ariaAt >= ARIA_PERIOD_MS) {
      ariaAt = now;
      const db = Math.round(levels[BAR_COUNT - 1]);
      meter.setAttribute("aria-valuenow", String(db));
      meter.setAttribute("aria-valuetext", t("meter.value", { db }));
    }
  }

  function resetMeter() {
    levels.fill(SILENCE_DB);
    drawMeter();
  }

  function pushLevel(db) {
    levels.shift();
    levels.push(Number.isFinite(db) ? db : SILENCE_DB);
    drawMeter();
  }

  function option(label, value) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "option";
    button.setAttribute("role", "option");
    button.setAttribute("data-value", value ?? "");
    button.setAttribute("data-default", value === null ? "true" : "false");
    const text = document.createElement("span");
    text.textContent = label;
    button.append(text);
    button.insertAdjacentHTML("beforeend", CHECK);
    return button;
  }

  function markSelected() {
    const preferred = current?.preferred ?? null;
    for (const choice of picker.querySelectorAll(".option")) {
      const selected =
        (choice.getAttribute("data-default") === "true" && preferred === null) ||
        choice.getAttribute("data-value") === preferred;
      choice.setAttribute("aria-selected", selected ? "true" : "false");
    }
  }

  function note(text) {
    const paragraph = document.createElement("p");
    paragraph.className = "picker-note";
    paragraph.textContent = text;
    return paragraph;
  }

  async function openPicker() {
    const session = ++pickerSession;
    picker.replaceChildren(note(t("picker.searching")));
    picker.hidden = false;
    mic.setAttribute("aria-expanded", "true");

    let names;
    try {
      names = await invoke("microphones", {});
    } catch {
      return; // the searching note stays until the picker closes
    }
    if (session !== pickerSession || picker.hidden || !Array.isArray(names)) return;

    const options = [option(t("picker.systemDefault"), null)];
    for (const name of names) options.push(option(String(name), String(name)));
    picker.replaceChildren(...options);
    if (names.length === 0) picker.append(note(t("picker.empty")));
    markSelected();
    (options.find((choice) => choice.getAttribute("aria-selected") === "true") ?? options[0]).focus();
  }

  function closePicker() {
    if (picker.hidden) return;
    pickerSession++;
    picker.hidden = true;
    picker.replaceChildren();
    mic.setAttribute("aria-expanded", "false");
  }

  mic.addEventListener("click", () => {
    if (picker.hidden) openPicker();
    else closePicker();
  });

  picker.addEventListener("click", (event) => {
    const choice = event.target instanceof Element ? event.target.closest(".option") : null;
    if (choice === null || !picker.contains(choice)) return;
    const name = choice.getAttribute("data-default") === "true" ? null : choice.getAttribute("data-value");
    send("select_microphone", { name });
    closePicker();
    mic.focus();
  });

  picker.addEventListener("keydown", (event) => {
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    event.preventDefault();
    const options = Array.from(picker.querySelectorAll(".option"));
    if (options.length === 0) return;
    const index = options.indexOf(document.activeElement) + (event.key === "ArrowDown" ? 1 : -1);
    options[(index + options.length) % options.length].focus();
  });

  document.addEventListener("pointerdown", (event) => {
    const target = event.target;
    if (!picker.hidden && !picker.contains(target) && !mic.contains(target)) closePicker();
    // Where the window has a transparent margin around the card, a press there dismisses it.
    if (!card.contains(target)) send("hide");
  });

  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    if (picker.hidden) {
      send("hide");
    } else {
      closePicker();
      mic.focus();
    }
  });

  power.addEventListener("click", () => send("toggle"));

  action.addEventListener("click", () => {
    if (actionCommand !== null) send(actionCommand);
  });

  // Each time the card opens it starts with silent bars and a closed picker.
  window.addEventListener("focus", resetMeter);
  window.addEventListener("blur", closePicker);

  async function start() {
    await listen("status", (event) => render(event.payload));
    await listen("level", (event) => pushLevel(event.payload));
    render(await invoke("status", {}));
  }

  start().catch(() => {});
})();

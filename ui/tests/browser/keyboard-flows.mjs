// Keyboard-only walks (no mouse events), right-to-left reading and the system language.
import assert from "node:assert/strict";
import { answers, fail, install_fake_bridge, ok } from "./fake-bridge.js";

const PHONE = { name: "Mia's iPhone 15", id: 7, udid: "00008110-AAA", connectionType: "USB", version: "17.4" };
const DAY = 86_400;

const fake = (page, body, arg) => page.evaluate(body, arg);
const calls = (page, name) => page.evaluate((n) => window.__fake.calls(n), name);

async function open(page, base, extra, path = "") {
  await page.addInitScript(install_fake_bridge, answers(extra));
  await page.goto(base + path);
  await page.locator(".top-bar button.icon-button").waitFor();
}

/** What has the focus: its role-ish description, for messages and checks. */
function focused(page) {
  return page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return { tag: "body" };
    const names = (element.getAttribute("aria-labelledby") ?? "")
      .split(" ")
      .filter(Boolean)
      .map((id) => document.getElementById(id)?.textContent ?? "")
      .join(" ");
    return {
      tag: element.tagName.toLowerCase(),
      role: element.getAttribute("role") ?? "",
      name: names || element.getAttribute("aria-label") || element.getAttribute("placeholder") || element.textContent?.trim() || "",
      in_dialog: element.closest("[role=dialog]")?.querySelector("h2")?.textContent ?? null,
    };
  });
}

/** Presses Tab (or Shift+Tab) until `wanted` holds for the focused element. */
async function tab_to(page, wanted, { back = false, most = 60 } = {}) {
  for (let press = 0; press < most; press++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    const now = await focused(page);
    if (wanted(now)) return now;
  }
  throw new Error(`Tab never reached the element; last: ${JSON.stringify(await focused(page))}`);
}

/** Tab `count` times and return where the focus was after each press. */
async function tab_walk(page, count) {
  const seen = [];
  for (let press = 0; press < count; press++) {
    await page.keyboard.press("Tab");
    seen.push(await focused(page));
  }
  return seen;
}

/** Horizontal positions of the first and last visible character of an element's text. */
function ends(locator) {
  return locator.evaluate((element) => {
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    const boxes = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let index = 0; index < node.data.length; index++) {
        if (!node.data[index].trim()) continue;
        const range = document.createRange();
        range.setStart(node, index);
        range.setEnd(node, index + 1);
        const box = range.getBoundingClientRect();
        if (box.width > 0) boxes.push({ char: node.data[index], left: box.left, right: box.right, top: box.top });
      }
    }
    return { first: boxes[0], last: boxes[boxes.length - 1], count: boxes.length };
  });
}

async function reads_left_to_right(locator, what) {
  const { first, last } = await ends(locator);
  assert.ok(first && last, `${what}: has text`);
  assert.ok(Math.abs(first.top - last.top) < 4, `${what}: on one line`);
  assert.ok(first.left < last.left, `${what}: "${first.char}" (${first.left}) comes before "${last.char}" (${last.left})`);
}

/** The number of line boxes an element's text takes. */
function line_count(locator) {
  return locator.evaluate((element) => {
    const range = document.createRange();
    range.selectNodeContents(element);
    const tops = new Set([...range.getClientRects()].filter((box) => box.width > 0).map((box) => Math.round(box.top)));
    return tops.size;
  });
}

/** The words of the element's texts that are split over two lines (identifiers excepted). */
function split_words(locator) {
  return locator.evaluate((root) => {
    const split = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement?.closest(".identifier")) continue;
      // A hyphen is a place to wrap, as a space is.
      for (const match of node.data.matchAll(/[^\s\-‐]+/g)) {
        const range = document.createRange();
        range.setStart(node, match.index);
        range.setEnd(node, match.index + match[0].length);
        const tops = new Set([...range.getClientRects()].filter((box) => box.width > 0).map((box) => Math.round(box.top)));
        if (tops.size > 1) split.push(match[0]);
      }
    }
    return split;
  });
}

const CERTIFICATES = [
  { name: "iPhone Developer", certificateId: "C1", serialNumber: "5A1B2C3D4E5F60718293A4B5C6D7E8F9", machineName: "Office desk", machineId: "8F3E-77AA-1C2D-4B5E-9F00-1234ABCD5678" },
  { name: "iPhone Developer", certificateId: "C2", serialNumber: "6B2C3D4E5F60718293A4B5C6D7E8F9A0", machineName: "Laptop", machineId: "AB12-CD34" },
];

export const flows = {
  async "keyboard only: signs in with a phone-number Apple ID and a two-factor code"({ page, base, shot }) {
    await open(page, base, { login_new: "defer" });
    await tab_to(page, (now) => now.name === "Apple ID email");
    await page.keyboard.type("+49 151 23456789");
    await page.keyboard.press("Tab");
    assert.equal((await focused(page)).name, "Password");
    await page.keyboard.type("hunter2");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__fake.pending("login_new") > 0);
    assert.deepEqual((await calls(page, "login_new"))[0], {
      email: "+49 151 23456789",
      password: "hunter2",
      saveCredentials: true,
      anisetteServer: "ani.palomire.app",
    });

    const before = await focused(page);
    await fake(page, () => window.__fake.event("2fa-required", {}));
    await page.getByText("Two-Factor Authentication").waitFor();
    // The code field has the focus at once; Tab stays in the window.
    assert.equal((await focused(page)).name, "Verification Code...");
    for (const now of await tab_walk(page, 4)) assert.equal(now.in_dialog, "Two-Factor Authentication", JSON.stringify(now));
    // Escape does not close it.
    await page.keyboard.press("Escape");
    assert.equal(await page.getByText("Two-Factor Authentication").isVisible(), true);
    await tab_to(page, (now) => now.name === "Verification Code...");
    await page.keyboard.type("123456");
    await shot("keyboard-two-factor");
    await page.keyboard.press("Enter");
    await page.getByText("Two-Factor Authentication").waitFor({ state: "hidden" });
    assert.deepEqual(await fake(page, () => window.__fake.emitted("2fa-recieved")), ['"123456"']);
    // The focus is back where it was before the window opened.
    assert.deepEqual(await focused(page), before);
  },

  async "keyboard only: the drop-downs choose the language, the anisette server and the log level"({ page, base, shot }) {
    await open(page, base, {});
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    await tab_to(page, (now) => now.name === "Settings");
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Settings" }).waitFor();
    assert.equal((await focused(page)).in_dialog, "Settings");

    const language = page.getByRole("button", { name: "Language English" });
    await tab_to(page, (now) => now.name === "Language English");
    assert.equal(await language.getAttribute("aria-haspopup"), "listbox");
    assert.equal(await language.getAttribute("aria-expanded"), "false");
    await page.keyboard.press("ArrowDown");
    const list = page.getByRole("listbox", { name: "Language" });
    await list.waitFor();
    assert.equal(await language.getAttribute("aria-expanded"), "true");
    assert.equal((await focused(page)).role, "listbox");
    const active = async () =>
      list.evaluate((element) => document.getElementById(element.getAttribute("aria-activedescendant"))?.textContent);
    assert.equal(await active(), "English✓");
    assert.equal(await page.getByRole("option", { name: "English" }).getAttribute("aria-selected"), "true");
    await page.keyboard.press("End");
    assert.equal(await active(), "Traditional Chinese （繁體中文)");
    await page.keyboard.press("Home");
    assert.equal(await active(), "Հայերեն");
    // Escape closes the list only; the settings sheet stays.
    await page.keyboard.press("Escape");
    await list.waitFor({ state: "hidden" });
    assert.equal(await page.getByRole("dialog", { name: "Settings" }).isVisible(), true);
    assert.equal((await focused(page)).name, "Language English");
    await page.keyboard.press("Enter");
    await list.waitFor();
    await page.keyboard.press("Home");
    for (let step = 0; step < 4; step++) await page.keyboard.press("ArrowDown");
    assert.equal(await active(), "Deutsch");
    await shot("keyboard-language-list");
    await page.keyboard.press("Enter");
    await list.waitFor({ state: "hidden" });
    await page.getByText("Sprache").first().waitFor();
    assert.equal(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir].join()), "de,ltr");
    assert.deepEqual((await calls(page, "store.set")).at(-1), { file: "preferences.json", key: "lang", value: "de" });
    assert.equal((await focused(page)).name, "Sprache Deutsch");

    // The anisette server: Space opens, the arrows move, Enter chooses.
    await tab_to(page, (now) => now.name.startsWith("Anisette-Server") || now.name.startsWith("Anisette"), { back: true });
    await page.keyboard.press(" ");
    await page.getByRole("listbox").waitFor();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.getByRole("listbox").waitFor({ state: "hidden" });
    assert.deepEqual((await calls(page, "store.set")).at(-1), { file: "preferences.json", key: "anisetteServer3-1", value: "ani.tobrin.dev" });

    // The log level, in the log viewer above the sheet.
    await page.keyboard.press("Control+l");
    await page.getByRole("dialog", { name: "Protokolle" }).waitFor();
    await fake(page, () => {
      window.__fake.event("log-record", { level: 3, message: "info line", target: "t", timestamp: "2026-12-27 18:31:23.697" });
      window.__fake.event("log-record", { level: 5, message: "error line", target: "t", timestamp: "2026-12-27 18:31:24.001" });
    });
    await page.getByText("info line").waitFor();
    await tab_to(page, (now) => now.role === "" && now.tag === "button" && now.name.includes("Info"));
    await page.keyboard.press("ArrowUp");
    await page.getByRole("listbox").waitFor();
    await page.keyboard.press("End");
    await page.keyboard.press("Enter");
    await page.getByText("info line").waitFor({ state: "hidden" });
    await page.getByText("error line").waitFor();
    // Escape closes the viewer, then the sheet, one at a time.
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Protokolle" }).waitFor({ state: "hidden" });
    assert.equal((await focused(page)).in_dialog, "Einstellungen");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    assert.equal((await focused(page)).name, "Einstellungen");
  },

  async "keyboard only: the confirmation dialog confirms once with Enter and cancels with Escape"({ page, base, shot }) {
    await open(page, base, { reset_anisette_state: ok(true) });
    await tab_to(page, (now) => now.name === "Settings");
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Settings" }).waitFor();
    await tab_to(page, (now) => now.name === "Reset Anisette State");
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Reset Anisette State" });
    await dialog.waitFor();
    assert.equal((await focused(page)).in_dialog, "Reset Anisette State");
    // Tab cycles through the dialog's own controls only.
    const walk = await tab_walk(page, 7);
    for (const now of walk) assert.equal(now.in_dialog, "Reset Anisette State", JSON.stringify(walk));
    assert.ok(walk.some((now) => now.name === "Confirm") && walk.some((now) => now.name === "Cancel"));
    await shot("keyboard-confirm");

    // Escape acts as Cancel; the focus goes back to the button that opened it.
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    assert.equal((await focused(page)).name, "Reset Anisette State");
    assert.equal((await calls(page, "reset_anisette_state")).length, 0);
    assert.equal(await page.getByRole("dialog", { name: "Settings" }).isVisible(), true);

    // Opened again: Enter on the dialog presses its own default button, once.
    await page.keyboard.press("Enter");
    await dialog.waitFor();
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "hidden" });
    await page.getByText("Anisette state reset successfully").waitFor();
    assert.equal((await calls(page, "reset_anisette_state")).length, 1);
    assert.equal(await dialog.count(), 0);
    assert.equal((await focused(page)).name, "Reset Anisette State");
  },

  async "keyboard only: the error window keeps the focus, copies and closes"({ page, base, shot }) {
    const message = "\n ● Failed to list devices\n ● Connection refused (os error 111)";
    await open(page, base, { list_devices: fail("usbmuxd", message) });
    const window_ = page.locator(".error-window");
    await window_.waitFor();
    await page.waitForFunction(() => document.activeElement?.closest(".error-window") !== null);
    const walk = await tab_walk(page, 8);
    for (const now of walk) assert.equal(now.in_dialog, "An Error Occured: Unable to load devices", JSON.stringify(walk));

    // "Copy to clipboard" sits in the heading's row.
    const heading = await window_.locator("h2").boundingBox();
    const copy = window_.getByRole("button", { name: "Copy to clipboard" });
    const button = await copy.boundingBox();
    assert.ok(button.y < heading.y + heading.height && button.y + button.height > heading.y, JSON.stringify({ heading, button }));
    await shot("keyboard-error-window");

    await tab_to(page, (now) => now.name === "Copy to clipboard");
    await page.keyboard.press("Enter");
    await page.getByText("Copied to clipboard").waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "```\n" + message.slice(1) + "\n```");
    await tab_to(page, (now) => now.name === "More Details ▼");
    await page.keyboard.press("Enter");
    await window_.getByRole("button", { name: "More Details ▲" }).waitFor();
    await page.keyboard.press("Escape");
    await window_.waitFor({ state: "hidden" });

    // The page behind takes the keyboard again.
    const now = await tab_to(page, (here) => here.name === "Help");
    assert.equal(now.in_dialog, null);
  },

  async "keyboard only: the tool windows' row actions are buttons named by their rows"({ page, base, shot }) {
    await open(page, base, {
      "store.load": ok({ allowAppIdDeletion: true }),
      logged_in_as: ok("me@example.com"),
      list_devices: ok([{ Ok: PHONE }]),
      has_stored_rppairing: ok(true),
      get_certificates: ok(CERTIFICATES),
      revoke_certificate: ok(),
      list_app_ids: ok({
        appIds: [
          { name: "Palomire", appIdId: "QX7D2", identifier: "com.venrick.palomire.QX7D2ABCDE.averyveryverylongidentifierpart", expirationDate: null },
        ],
        maxQuantity: 10,
        availableQuantity: 9,
      }),
      delete_app_id: ok(),
      installed_pairing_apps: ok([
        { name: "SideStore", bundleId: "com.SideStore.SideStore", path: "/Documents/ALTPairingFile.mobiledevicepairing" },
        { name: "LiveContainer", bundleId: "com.kdt.livecontainer", path: "/Documents/SideStore/ALTPairingFile.mobiledevicepairing" },
      ]),
      place_pairing_cmd: ok(),
    });
    await page.getByText("Mia's iPhone 15 · iOS 17.4").waitFor();
    await page.getByText("me@example.com").first().waitFor();

    await page.keyboard.press("Control+Shift+c");
    await page.getByRole("dialog", { name: "Manage Certificates" }).waitFor();
    await page.getByRole("button", { name: "Revoke iPhone Developer 6B2C3D4E5F60718293A4B5C6D7E8F9A0" }).waitFor();
    await tab_to(page, (now) => now.name === "Revoke iPhone Developer 5A1B2C3D4E5F60718293A4B5C6D7E8F9");
    await page.keyboard.press("Tab");
    assert.equal((await focused(page)).name, "Revoke iPhone Developer 6B2C3D4E5F60718293A4B5C6D7E8F9A0");
    await page.keyboard.press("Enter");
    await page.getByText("Certificate revoked successfully!").waitFor();
    assert.deepEqual(await calls(page, "revoke_certificate"), [{ serialNumber: "6B2C3D4E5F60718293A4B5C6D7E8F9A0" }]);
    // Words wrap between words, never inside one; the header and the actions stay whole.
    assert.equal(await line_count(page.getByRole("columnheader", { name: "Revoke" })), 1);
    for (const action of await page.locator(".row-action").all()) assert.equal(await line_count(action), 1);
    await shot("keyboard-certificates");
    await page.setViewportSize({ width: 400, height: 300 });
    assert.equal(await line_count(page.getByRole("columnheader", { name: "Revoke" })), 1);
    for (const action of await page.locator(".row-action").all()) assert.equal(await line_count(action), 1);
    await shot("certificates-400x300");
    await page.setViewportSize({ width: 900, height: 660 });
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Manage Certificates" }).waitFor({ state: "hidden" });

    await page.keyboard.press("Control+Shift+a");
    await page.getByRole("dialog", { name: "Manage App IDs" }).waitFor();
    await tab_to(page, (now) => now.name === "Delete com.venrick.palomire.QX7D2ABCDE.averyveryverylongidentifierpart");
    await page.keyboard.press("Enter");
    await page.getByText("App ID deleted successfully!").waitFor();
    assert.deepEqual(await calls(page, "delete_app_id"), [{ appIdId: "QX7D2" }]);
    await page.keyboard.press("Escape");

    await page.keyboard.press("Control+p");
    await page.getByRole("dialog", { name: "Manage Pairing File" }).waitFor();
    await tab_to(page, (now) => now.name === "Place LiveContainer com.kdt.livecontainer");
    await page.keyboard.press(" ");
    await page.getByText("Pairing file placed successfully!").waitFor();
    assert.deepEqual(await calls(page, "place_pairing_cmd"), [
      { bundleId: "com.kdt.livecontainer", path: "/Documents/SideStore/ALTPairingFile.mobiledevicepairing" },
    ]);
    await shot("keyboard-pairing-window");
  },

  async "keyboard only: the progress window holds the focus until it may be dismissed"({ page, base, shot }) {
    await open(page, base, {
      logged_in_as: ok("me@example.com"),
      list_devices: ok([{ Ok: PHONE }]),
      has_stored_rppairing: ok(true),
      install_palomire_operation: "defer",
    });
    await page.getByText("Ready to install").waitFor();
    const install = await tab_to(page, (now) => now.name === "Install on Mia's iPhone 15");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__fake.pending("install_palomire_operation") > 0);
    const progress = page.getByRole("dialog", { name: "Installing Palomire" });
    await progress.waitFor();
    assert.equal((await focused(page)).in_dialog, "Installing Palomire");
    // While it runs, Tab finds nothing behind it and Escape does not close it.
    for (const now of await tab_walk(page, 3)) assert.equal(now.in_dialog, "Installing Palomire", JSON.stringify(now));
    await page.keyboard.press("Escape");
    assert.equal(await progress.isVisible(), true);
    await fake(page, () => {
      window.__fake.event("operation_install_palomire", { updateType: "started", stepId: "download", extraDetails: null });
      window.__fake.event("operation_install_palomire", {
        updateType: "failed",
        stepId: "download",
        extraDetails: { type: "download", message: " ● Failed to download Palomire" },
      });
      window.__fake.answer("install_palomire_operation", false, { type: "download", message: "failed" });
    });
    await page.getByText("Operation failed.").waitFor();
    await shot("keyboard-progress-failed");
    const walk = await tab_walk(page, 12);
    for (const now of walk) assert.equal(now.in_dialog, "Installing Palomire", JSON.stringify(walk));
    assert.ok(walk.some((now) => now.name === "Copy error to clipboard") && walk.some((now) => now.name === "Dismiss"));
    // Finished: Escape dismisses it and the focus goes back to the install button.
    await page.keyboard.press("Escape");
    await progress.waitFor({ state: "hidden" });
    assert.deepEqual(await focused(page), install);
  },

  async "tables wrap between words in German and Arabic, at the window's size and its minimum"({ page, base, shot }) {
    for (const language of ["de", "ar"]) {
      await page.setViewportSize({ width: 900, height: 660 });
      await open(page, base, { logged_in_as: ok("me@example.com"), get_certificates: ok(CERTIFICATES) }, `?lng=${language}`);
      // The tool needs the sign-in to be known.
      await page.getByText("me@example.com").first().waitFor();
      await page.keyboard.press("Control+Shift+c");
      const table = page.locator(".modal table");
      await table.waitFor();
      for (const size of [{ width: 900, height: 660 }, { width: 400, height: 300 }]) {
        await page.setViewportSize(size);
        assert.deepEqual(await split_words(table), [], `${language} at ${size.width} × ${size.height}`);
        await table.screenshot({ path: shot.path(`certificates-${language}-${size.width}x${size.height}`) });
      }
    }
  },

  "starts in the system's language and keeps it when Settings opens": {
    context: { locale: "de-DE" },
    async run({ page, base, shot }) {
      const now_s = Math.floor(Date.now() / 1000);
      await open(page, base, {
        logged_in_as: ok("me@example.com"),
        list_devices: ok([{ Ok: PHONE }]),
        has_stored_rppairing: ok(true),
        // Expired: 0 days, an empty ring in the warning colour.
        signing_records: ok([
          { udid: PHONE.udid, deviceName: PHONE.name, appleId: "me@example.com", signedAt: now_s - 8 * DAY, expiresAt: now_s - DAY, refreshDueAt: now_s - 3 * DAY },
        ]),
        refresh_palomire_operation: "defer",
      });
      await page.getByText("Jetzt aktualisieren").waitFor();
      // The phone is selected once its stored pairing is seen.
      await page.getByText(/automatisch aktualisiert/).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), "de");
      const text = await page.getByTestId("status-text").textContent();
      assert.match(text, /^Signiert bis .+\. Wird am .+ automatisch aktualisiert, solange diese App geöffnet ist\.$/);
      assert.doesNotMatch(text, /\.\./);
      const ring = page.locator("svg.ring");
      assert.equal(await ring.getAttribute("aria-label"), "Noch 0 Tage");
      assert.match((await ring.getAttribute("class")) ?? "", /warning/);
      const colours = await ring.evaluate((svg) => ({
        number: getComputedStyle(svg.querySelector(".ring-number")).fill,
        track: getComputedStyle(svg.querySelector(".ring-track")).stroke,
        line: getComputedStyle(document.documentElement).getPropertyValue("--line"),
      }));
      assert.equal(colours.number, "rgb(255, 159, 67)");
      assert.notEqual(colours.track, "rgb(44, 49, 60)", JSON.stringify(colours));
      await shot("german-status-card");

      await page.getByRole("button", { name: "Einstellungen" }).press("Enter");
      await page.getByRole("dialog", { name: "Einstellungen" }).waitFor();
      await page.getByRole("button", { name: "Sprache Deutsch" }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), "de");
      assert.ok(!(await calls(page, "store.set")).some((args) => args.key === "lang"));
    },
  },

  async "Arabic reads right to left with its left-to-right runs in order"({ page, base, shot }) {
    const now_s = Math.floor(Date.now() / 1000);
    await open(
      page,
      base,
      {
        logged_in_as: ok("me@example.com"),
        list_devices: ok([{ Ok: PHONE }, { Ok: { name: "iPad Pro (M4)", id: 9, udid: "00008110-BBB", connectionType: "Network", version: "18.2" } }]),
        has_stored_rppairing: ok(true),
        signing_records: ok([
          { udid: PHONE.udid, deviceName: PHONE.name, appleId: "me@example.com", signedAt: now_s - DAY, expiresAt: now_s + 6 * DAY, refreshDueAt: now_s + 4 * DAY },
        ]),
      },
      "?lng=ar",
    );
    await page.getByText("جدّد الآن").waitFor();
    await page.getByText(/يتجدد تلقائيًا/).waitFor();
    assert.equal(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir].join()), "ar,rtl");

    // The status card: the device name and the dates read left to right inside the Arabic text.
    const card = page.getByTestId("status-card");
    await reads_left_to_right(card.locator("h1"), "device name");
    const dates = card.getByTestId("status-text").locator("bdi");
    assert.equal(await dates.count(), 2);
    for (const date of await dates.all()) await reads_left_to_right(date, "date");
    // The Arabic text starts at the right: the first date is left of the words before it.
    const sentence = await ends(card.getByTestId("status-text"));
    const first_date = await dates.first().boundingBox();
    assert.ok(sentence.first.left > first_date.x, "the sentence starts on the right");
    await card.screenshot({ path: shot.path("arabic-status-card") });

    // The device list: names with parentheses stay in order.
    await page.getByTestId("step-2").locator(".step-head").press("Enter");
    const ipad = page.locator(".device-card bdi", { hasText: "iPad Pro (M4)" });
    await ipad.waitFor();
    await reads_left_to_right(ipad, "device name");
    const box = await ipad.evaluate((element) => element.textContent);
    assert.equal(box, "iPad Pro (M4)");
    await page.locator(".device-list").screenshot({ path: shot.path("arabic-device-list") });

    // The log viewer: every line reads left to right from the left edge.
    await page.getByRole("button", { name: "الإعدادات" }).press("Enter");
    await page.getByRole("dialog", { name: "الإعدادات" }).waitFor();
    await page.keyboard.press("Control+l");
    await fake(page, () =>
      window.__fake.event("log-record", {
        level: 3,
        message: "Connected to 2 devices",
        target: "palomire_setup_lib::device",
        timestamp: "2026-12-27 18:31:23.697",
      }),
    );
    const row = page.locator(".log-row").first();
    await row.waitFor();
    await reads_left_to_right(row.locator(".log-time"), "timestamp");
    await reads_left_to_right(row, "log line");
    const line = await ends(row);
    assert.equal(line.first.char, "[");
    const list = await page.getByTestId("log-list").boundingBox();
    assert.ok(line.first.left - list.x < 20, "the line starts at the left edge");
    await page.getByTestId("log-list").screenshot({ path: shot.path("arabic-log-viewer") });
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");

    // The error window: the report reads left to right; "Copy to clipboard" beside the heading.
    await fake(page, () =>
      window.__fake.set("list_devices", {
        ok: false,
        value: { type: "usbmuxd", message: "\n ● Failed to list devices\n ● Connection refused (os error 111)" },
      }),
    );
    await page.keyboard.press("Control+r");
    const error = page.locator(".error-window");
    await error.waitFor();
    const summary = error.locator("pre").first();
    await reads_left_to_right(summary, "error summary");
    assert.equal((await ends(summary)).first.char, "C");
    const heading = await error.locator("h2").boundingBox();
    const copy = await error.locator(".head-action").boundingBox();
    assert.ok(copy.y < heading.y + heading.height && copy.y + copy.height > heading.y);
    // Right to left: the heading is on the right, the copy button to its left.
    assert.ok(copy.x < heading.x);
    await error.screenshot({ path: shot.path("arabic-error-window") });
  },
};

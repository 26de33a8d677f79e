import assert from "node:assert/strict";
import { answers, fail, install_fake_bridge, ok } from "./fake-bridge.js";

// A device name with markup: the page must show it as text.
const PHONE = { name: "<b>Mia</b>", id: 7, udid: "00008110-AAA", connectionType: "USB", version: "17.4" };
const OTHER = { name: "Work phone", id: 9, udid: "00008110-BBB", connectionType: "Network", version: "18.1" };

const fake = (page, body) => page.evaluate(body);
const count = (page, name) => page.evaluate((n) => window.__fake.calls(n).length, name);
const pending = (page, name) => page.waitForFunction((n) => window.__fake.pending(n) > 0, name);

async function open(page, base, extra) {
  await page.addInitScript(install_fake_bridge, answers(extra));
  await page.goto(base);
  await page.getByRole("button", { name: "Settings" }).waitFor();
}

async function no_markup_from_peer(page) {
  assert.equal(await page.locator("main b, .modal b, .modal img").count(), 0);
}

export const flows = {
  async "signs in with a two-factor code, then selects a phone behind the pairing notice"({ page, base, shot }) {
    await open(page, base, {
      list_devices: ok([{ Ok: PHONE }, { Err: { type: "device_coms", message: "Failed to read DeviceName" } }]),
      login_new: "defer",
      set_selected_device: "defer",
    });
    // One listing entry failed: one toast, the other phone is still listed.
    await page.getByText("Unable to load devices", { exact: true }).first().waitFor();
    await page.getByRole("button", { name: "Dismiss" }).click();
    await page.getByText("0 of 2 done").waitFor();

    await page.getByPlaceholder("Apple ID email").fill("me@example.com");
    await page.getByRole("button", { name: "Sign In" }).click();
    await page.getByText("Please enter both email and password.").waitFor();
    assert.equal(await count(page, "login_new"), 0);

    await page.getByPlaceholder("Password").fill("hunter2");
    await page.getByRole("button", { name: "Sign In" }).click();
    await pending(page, "login_new");
    const [args] = await fake(page, () => window.__fake.calls("login_new"));
    assert.deepEqual(args, { email: "me@example.com", password: "hunter2", saveCredentials: true, anisetteServer: "ani.palomire.app" });

    await fake(page, () => window.__fake.event("2fa-required", { trustedDevice: true }));
    await page.getByText("Two-Factor Authentication").waitFor();
    await page.getByPlaceholder("Verification Code...").fill("12345");
    await page.getByRole("button", { name: "Submit" }).click();
    await page.getByText("Please enter a valid 6-digit code.").waitFor();
    assert.equal(await page.getByText("Two-Factor Authentication").isVisible(), true);
    await shot("two-factor");
    await page.getByPlaceholder("Verification Code...").fill("123456");
    await page.getByRole("button", { name: "Submit" }).click();
    await page.getByText("Two-Factor Authentication").waitFor({ state: "hidden" });
    assert.deepEqual(await fake(page, () => window.__fake.emitted("2fa-recieved")), ['"123456"']);

    await fake(page, () => {
      window.__fake.set("logged_in_as", { ok: true, value: "me@example.com" });
      window.__fake.answer("login_new", true, null);
    });
    await page.getByText("Logged in successfully!").waitFor();
    await page.getByText("1 of 2 done").waitFor();

    await page.getByRole("button", { name: /<b>Mia<\/b>/ }).click();
    await pending(page, "set_selected_device");
    await page.getByText("Pairing with <b>Mia</b>...").waitFor();
    await no_markup_from_peer(page);
    await shot("pairing-notice");
    await fake(page, () => window.__fake.answer("set_selected_device", true, null));
    await page.getByText("Pairing with <b>Mia</b>...").waitFor({ state: "hidden" });
    await page.getByText("<b>Mia</b> · iOS 17.4").waitFor();
    await page.getByRole("button", { name: "Install on <b>Mia</b>" }).waitFor();
    assert.deepEqual((await fake(page, () => window.__fake.calls("set_selected_device")))[0], { device: PHONE });
    await shot("ready-to-install");

    // Unplugged: the listing fails, the selection is cleared and the error window explains.
    await fake(page, () =>
      window.__fake.set("list_devices", {
        ok: false,
        value: { type: "usbmuxd", message: "\n ● Failed to list devices\n ● Connection refused (os error 111)" },
      }),
    );
    await page.keyboard.press("Control+r");
    await page.getByText("An Error Occured: Unable to load devices").waitFor();
    await page.getByText("Make sure usbmuxd is installed and running.").waitFor();
    assert.equal(await page.getByText("Uninstall iTunes", { exact: false }).count(), 0);
    await page.locator(".error-window pre").first().getByText("Connection refused (os error 111)", { exact: true }).waitFor();
    await shot("error-window");
    await page.keyboard.press("Escape");
    await page.getByText("An Error Occured: Unable to load devices").waitFor({ state: "hidden" });
    await pending(page, "set_selected_device");
    await fake(page, () => window.__fake.answer("set_selected_device", true, null));
    await page.getByText("1 of 2 done").waitFor();
    assert.deepEqual((await fake(page, () => window.__fake.calls("set_selected_device"))).at(-1), { device: null });
  },

  async "runs an install whose second step fails, with the certificate-limit prompt on the way"({ page, base, shot }) {
    await open(page, base, {
      "store.load": ok({ ids: ["me@example.com"] }),
      logged_in_as: ok("me@example.com"),
      list_devices: ok([{ Ok: OTHER }, { Ok: PHONE }]),
      has_stored_rppairing: ok(true),
      install_palomire_operation: "defer",
    });
    // Both phones have a stored pairing: the first one in list order is selected.
    await page.getByRole("button", { name: "Install on Work phone" }).click();
    await pending(page, "install_palomire_operation");
    const order = await fake(page, () => {
      const messages = window.__fake.messages;
      return {
        listen: messages.findIndex((m) => m.kind === "listen" && m.name === "operation_install_palomire"),
        invoke: messages.findIndex((m) => m.kind === "invoke" && m.name === "install_palomire_operation"),
      };
    });
    assert.ok(order.listen >= 0 && order.listen < order.invoke, JSON.stringify(order));

    await fake(page, () => {
      const step = (updateType, stepId, extraDetails = null) =>
        window.__fake.event("operation_install_palomire", { updateType, stepId, extraDetails });
      step("started", "download");
      step("finished", "download");
      step("started", "install");
      window.__fake.event("max-certs-reached", [
        { name: "iPhone Developer", certificateId: "C1", serialNumber: "S1", machineName: "Desk", machineId: "M1" },
        { name: "iPhone Developer", certificateId: "C2", serialNumber: "S2", machineName: null, machineId: null },
      ]);
    });
    await page.getByText("Maximum certificates reached").waitFor();
    await page.getByRole("button", { name: "Choose what to revoke" }).click();
    await page.getByText("iPhone Developer - Desk").click();
    await page.getByText("iPhone Developer -", { exact: true }).click();
    await shot("certificate-limit");
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByText("Maximum certificates reached").waitFor({ state: "hidden" });
    assert.deepEqual(await fake(page, () => window.__fake.emitted("max-certs-response")), ["null"]);

    const message = "\n ● Failed to sign and install\n ● <img src=x onerror=\"window.__owned=1\">Connection to usbmuxd lost";
    await fake(page, () => {
      window.__fake.event("operation_install_palomire", {
        updateType: "failed",
        stepId: "install",
        extraDetails: { type: "usbmuxd", message: "\n ● Failed to sign and install\n ● <img src=x onerror=\"window.__owned=1\">Connection to usbmuxd lost" },
      });
    });
    await page.getByText("Operation failed.").waitFor();
    assert.equal(await page.locator(".progress-window [data-status]").evaluateAll((rows) => rows.map((row) => row.dataset.status).join()), "completed,failed,skipped,skipped");
    await page.getByText('<img src=x onerror="window.__owned=1">Connection to usbmuxd lost', { exact: true }).waitFor();
    await page.getByRole("button", { name: "More Details ▼" }).click();
    await page.getByRole("button", { name: "More Details ▲" }).waitFor();
    await page.getByText("Suggestions").waitFor();
    await page.getByText("Make sure usbmuxd is installed and running.").waitFor();
    await page.getByText("GitHub issue").waitFor();
    await page.getByRole("button", { name: "Copy error to clipboard" }).click();
    await page.getByText("Copied to clipboard").waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "```\n" + message.slice(1) + "\n```");
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    await no_markup_from_peer(page);
    await shot("install-failed");

    await fake(page, () => window.__fake.answer("install_palomire_operation", false, { type: "usbmuxd", message: "lost" }));
    await page.waitForFunction(() => !window.__fake.listening.has("operation_install_palomire"));
    await page.getByRole("button", { name: "Dismiss" }).click();
    await page.getByText("Operation failed.").waitFor({ state: "hidden" });
  },

  async "switches the language in settings and follows new log records"({ page, base, shot }) {
    await open(page, base, {});
    await page.getByRole("button", { name: "Settings" }).click();
    await page.waitForFunction(() => window.__fake.calls("force_disable_keyring").length === 1);
    assert.deepEqual((await fake(page, () => window.__fake.calls("force_disable_keyring")))[0], { force: false });

    await page.getByRole("button", { name: "English" }).click();
    await page.getByRole("option", { name: "Deutsch", exact: true }).click();
    await page.getByText("Sprache").waitFor();
    await page.getByText("Protokolle anzeigen").waitFor();
    const sets = await fake(page, () => window.__fake.calls("store.set"));
    assert.deepEqual(sets.at(-1), { file: "preferences.json", key: "lang", value: "de" });
    assert.ok((await fake(page, () => window.__fake.calls("store.save"))).some((args) => args.file === "preferences.json"));
    await shot("settings-german");

    await page.keyboard.press("Control+l");
    await page.getByText("Noch keine Protokolle.").waitFor();
    await fake(page, () => {
      for (let index = 0; index < 300; index++)
        window.__fake.event("log-record", {
          level: index % 2 ? 3 : 2,
          message: `record ${index}`,
          target: "palomire_setup_lib::sideload",
          timestamp: "2026-12-27 15:00:00.000",
        });
    });
    await page.getByText("record 299", { exact: true }).waitFor();
    // Virtualised: the first records are not in the page.
    assert.equal(await page.getByText("record 1", { exact: true }).count(), 0);
    await fake(page, () =>
      window.__fake.event("log-record", { level: 5, message: "<i>new</i> failure", target: "", timestamp: "2026-12-27 15:00:01.000" }),
    );
    await page.getByText("<i>new</i> failure", { exact: true }).waitFor();
    await page.waitForFunction(() => {
      const list = document.querySelector("[data-testid=log-list]");
      const row = [...document.querySelectorAll(".log-row")].find((element) => element.textContent.includes("new</i> failure"));
      if (!list || !row) return false;
      const box = list.getBoundingClientRect();
      const line = row.getBoundingClientRect();
      return line.top >= box.top && line.bottom <= box.bottom + 1;
    });
    await shot("log-viewer");
  },
};

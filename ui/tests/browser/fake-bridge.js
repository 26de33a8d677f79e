// A scripted window shell for the browser tests: it speaks the page's bridge wire
// (postMessage in, __PALOMIRE_DELIVER__ / __PALOMIRE_EVENT__ out) and records every message.
// `answers` maps a command or plugin name to {ok, value} (answered at once) or "defer"
// (answered later by the test through window.__fake.answer).
export function install_fake_bridge(answers) {
  const fake = {
    messages: [],
    listening: new Set(),
    answers: { ...answers },
    deferred: new Map(),
    store_sets: [],
    set(name, answer) {
      fake.answers[name] = answer;
    },
    deliver(id, ok, value) {
      setTimeout(() => window.__PALOMIRE_DELIVER__({ id, ok, value }), 0);
    },
    answer(name, ok, value) {
      const waiting = fake.deferred.get(name) ?? [];
      const id = waiting.shift();
      if (id === undefined) throw new Error(`no deferred call of ${name}`);
      fake.deliver(id, ok, value);
    },
    pending(name) {
      return (fake.deferred.get(name) ?? []).length;
    },
    event(event, payload) {
      if (!fake.listening.has(event)) throw new Error(`the page does not listen to ${event}`);
      window.__PALOMIRE_EVENT__({ event, payload });
    },
    calls(name) {
      return fake.messages.filter((message) => message.kind === "invoke" && message.name === name).map((message) => message.args);
    },
    emitted(name) {
      return fake.messages.filter((message) => message.kind === "emit" && message.name === name).map((message) => message.payload);
    },
  };
  window.__fake = fake;
  window.webkit = {
    messageHandlers: {
      palomire: {
        postMessage(message) {
          const { id, kind, name, payload } = message;
          const record = { kind, name, payload, args: kind === "invoke" ? JSON.parse(payload) : undefined, order: fake.messages.length };
          fake.messages.push(record);
          if (kind === "listen") {
            fake.listening.add(name);
            return fake.deliver(id, true, null);
          }
          if (kind === "unlisten") {
            fake.listening.delete(name);
            return fake.deliver(id, true, null);
          }
          if (kind === "emit") return fake.deliver(id, true, null);
          const answer = fake.answers[name];
          if (answer === "defer") {
            if (!fake.deferred.has(name)) fake.deferred.set(name, []);
            fake.deferred.get(name).push(id);
            return;
          }
          if (!answer) return fake.deliver(id, false, `Command ${name} not found`);
          fake.deliver(id, answer.ok, answer.value);
        },
      },
    },
  };
}

// Answers of a scripted bridge.
export const ok = (value = null) => ({ ok: true, value });
export const fail = (type, message) => ({ ok: false, value: { type, message } });

// What a page at rest is answered, with `extra` on top.
export function answers(extra) {
  return {
    "store.load": ok({}),
    "store.set": ok(),
    "store.save": ok(),
    "app.version": ok("1.0.5"),
    "updater.check": ok(null),
    keyring_available: ok(true),
    signing_records: ok([]),
    logged_in_as: ok(null),
    list_devices: ok([]),
    has_stored_rppairing: ok(false),
    set_selected_device: ok(),
    force_disable_keyring: ok(),
    ...extra,
  };
}

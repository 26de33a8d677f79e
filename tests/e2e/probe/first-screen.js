// Added to a copy of the real page for the whole-program test: once the first screen has
// rendered, it stores what the user sees in "e2e-probe.json" through the store plugin.
(function () {
  const FIRST_ID = 1000000000;
  let nextId = FIRST_ID;
  const pending = new Map();

  function send(kind, name, payload) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      window.__PALOMIRE__.post({ id, kind, name, payload });
    });
  }
  const invoke = (name, args) => send("invoke", name, JSON.stringify(args));

  // The page's bridge owns the answers; ours are passed over to us.
  function take_answers() {
    const page = window.__PALOMIRE_DELIVER__;
    window.__PALOMIRE_DELIVER__ = (delivery) => {
      const entry = pending.get(delivery.id);
      if (!entry) return page && page(delivery);
      pending.delete(delivery.id);
      delivery.ok ? entry.resolve(delivery.value) : entry.reject(delivery.value);
    };
  }

  const rendered = () => document.querySelector(".top-bar") && document.querySelector("[data-testid=step-1]");

  async function report() {
    for (let tries = 0; tries < 300 && !(rendered() && window.__PALOMIRE_DELIVER__); tries++)
      await new Promise((done) => setTimeout(done, 100));
    // Let the first answers (version, sign-in state, devices) arrive.
    await new Promise((done) => setTimeout(done, 1500));
    take_answers();
    const screen = {
      rendered: Boolean(rendered()),
      lang: document.documentElement.lang,
      dir: document.documentElement.dir,
      languages: Array.from(navigator.languages || []),
      language: navigator.language,
      text: document.body.innerText,
    };
    await invoke("store.set", { file: "e2e-probe.json", key: "firstScreen", value: screen });
    await invoke("store.save", { file: "e2e-probe.json" });
  }
  report().catch((error) => console.error("first-screen report failed", error));
})();

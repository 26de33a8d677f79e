// Served by the harness before the page's own scripts: gives the page the window shell's
// transport (window.__PALOMIRE__.post) over a WebSocket to the harness. The harness answers with
// data only ({call: "deliver" | "event", message}); this script calls the page's own two entry
// points with it and runs nothing else it receives. The session token travels as the
// HttpOnly cookie, so no script of the page can read it.
(() => {
  "use strict";
  const entry = {
    deliver: (message) => window.__PALOMIRE_DELIVER__ && window.__PALOMIRE_DELIVER__(message),
    event: (message) => window.__PALOMIRE_EVENT__ && window.__PALOMIRE_EVENT__(message),
  };
  const waiting = [];
  const socket = new WebSocket(`ws://${location.host}/__bridge`);
  socket.addEventListener("open", () => {
    for (const text of waiting.splice(0)) socket.send(text);
  });
  socket.addEventListener("message", (event) => {
    let wire;
    try {
      wire = JSON.parse(event.data);
    } catch {
      console.error("bridge: unreadable message from the harness");
      return;
    }
    const call = Object.prototype.hasOwnProperty.call(entry, wire.call) ? entry[wire.call] : null;
    if (call) call(wire.message);
  });
  socket.addEventListener("close", () => console.error("bridge: the harness closed the connection"));
  Object.defineProperty(window, "__PALOMIRE__", {
    value: Object.freeze({
      post(message) {
        const text = JSON.stringify(message);
        if (socket.readyState === WebSocket.OPEN) socket.send(text);
        else if (socket.readyState === WebSocket.CONNECTING) waiting.push(text);
        else throw new Error("The window shell is not available");
      },
    }),
    writable: false,
    configurable: false,
  });
})();

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { emit, invoke, listen } from "./bridge";

interface Sent {
  id: number;
  kind: string;
  name: string;
  payload: string | null;
}

let sent: Sent[] = [];

beforeEach(() => {
  sent = [];
  window.webkit = { messageHandlers: { palomire: { postMessage: (message: Sent) => void sent.push(message) } } };
});

afterEach(() => {
  delete window.webkit;
});

const deliver = (id: number, ok: boolean, value: unknown) => window.__PALOMIRE_DELIVER__?.({ id, ok, value });
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("bridge", () => {
  it("sends arguments as JSON text and passes answers and rejections through", async () => {
    const answer = invoke<number>("list_devices", { device: null });
    const refusal = invoke("nope");
    expect(sent.map(({ kind, name, payload }) => [kind, name, payload])).toEqual([
      ["invoke", "list_devices", '{"device":null}'],
      ["invoke", "nope", "{}"],
    ]);
    deliver(sent[1].id, false, "Command nope not found");
    deliver(sent[0].id, true, 42);
    await expect(answer).resolves.toBe(42);
    await expect(refusal).rejects.toBe("Command nope not found");
  });

  it("resolves a listen only once the shell has registered it, and shares one registration", async () => {
    const received: unknown[] = [];
    let registered = false;
    const first = listen("operation_sideload", (payload) => received.push(["a", payload])).then((unlisten) => {
      registered = true;
      return unlisten;
    });
    const second = listen("operation_sideload", (payload) => received.push(["b", payload]));
    await settle();
    expect(registered).toBe(false);
    expect(sent.filter((message) => message.kind === "listen")).toHaveLength(1);
    deliver(sent[0].id, true, null);
    const [remove_first, remove_second] = await Promise.all([first, second]);
    window.__PALOMIRE_EVENT__?.({ event: "operation_sideload", payload: { updateType: "started" } });
    window.__PALOMIRE_EVENT__?.({ event: "other", payload: 1 });
    expect(received).toEqual([
      ["a", { updateType: "started" }],
      ["b", { updateType: "started" }],
    ]);
    remove_first();
    expect(sent.some((message) => message.kind === "unlisten")).toBe(false);
    remove_second();
    expect(sent.at(-1)).toMatchObject({ kind: "unlisten", name: "operation_sideload", payload: null });
  });

  it("sends an event payload as JSON text", async () => {
    const done = emit("2fa-recieved", "123456");
    expect(sent[0]).toMatchObject({ kind: "emit", name: "2fa-recieved", payload: '"123456"' });
    deliver(sent[0].id, true, null);
    await expect(done).resolves.toBeUndefined();
  });
});

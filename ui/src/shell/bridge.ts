/*
 * The wire between this page and the window shell. This folder is the only code that talks to it.
 *
 * Page -> shell: window.webkit.messageHandlers.palomire.postMessage({id, kind, name, payload})
 *   id       number, unique within one page load
 *   kind     "invoke" | "emit" | "listen" | "unlisten"
 *   name     invoke: the command or plugin operation ("list_devices", "store.load", ...);
 *            emit, listen, unlisten: the event name ("2fa-recieved", "log-record", ...)
 *   payload  invoke: the arguments as JSON text of an object ("{}" when there are none);
 *            emit: the event's payload as JSON text; listen, unlisten: null
 *
 * Shell -> page, answers: every message is answered exactly once with
 *   window.__PALOMIRE_DELIVER__({id, ok, value})
 *   invoke: ok true with value = the result (a JSON value), or ok false with value = the rejection
 *           (the {type, message} object of a failed command, or a plain text such as
 *           "Command x not found");
 *   emit, listen, unlisten: ok true, value null, once done (a listen is answered once registered).
 *
 * Shell -> page, events: window.__PALOMIRE_EVENT__({event, payload}), payload a JSON value,
 *   delivered once per emitted event while the page holds a listen for that event name.
 *   The page sends "listen" when its first handler for a name is added and "unlisten" when the
 *   last one is removed, and fans events out to its handlers itself.
 *
 * The shell may instead inject window.__PALOMIRE__ = {post(message)} before the page loads;
 * when it is present it is used in place of the message handler, with the same messages.
 *
 * Plugin operations (invoke, answered by the shell, never by the program's dispatcher):
 *   store.load {file}                     -> object with every key of the store ({} when absent)
 *   store.set {file, key, value}          -> null
 *   store.save {file}                     -> null
 *   dialog.open {multiple, filters}       -> path text or null (filters: [{name, extensions}])
 *   dialog.save {defaultPath, filters}    -> path text or null
 *   dialog.ask {title, message}           -> true for "Yes", false for "No"
 *   dialog.message {title, message}       -> null
 *   opener.open_url {url}                 -> null
 *   opener.reveal {path}                  -> null
 *   updater.check {}                      -> null, or {version} when an update is available
 *   updater.download_and_install {}       -> null once installed
 *   process.restart {}                    -> does not answer when it succeeds
 *   app.version {}                        -> version text
 */

type Kind = "invoke" | "emit" | "listen" | "unlisten";

interface Message {
  id: number;
  kind: Kind;
  name: string;
  payload: string | null;
}

interface Delivery {
  id: number;
  ok: boolean;
  value: unknown;
}

interface EventDelivery {
  event: string;
  payload: unknown;
}

declare global {
  interface Window {
    __PALOMIRE__?: { post(message: Message): void };
    __PALOMIRE_DELIVER__?: (delivery: Delivery) => void;
    __PALOMIRE_EVENT__?: (delivery: EventDelivery) => void;
    webkit?: { messageHandlers?: { palomire?: { postMessage(message: Message): void } } };
  }
}

export type Handler<T> = (payload: T) => void;
export type Unlisten = () => void;

const pending = new Map<number, { resolve: (value: unknown) => void; reject: (reason: unknown) => void }>();
const handlers = new Map<string, Set<Handler<unknown>>>();
// One registration with the shell per event name; later listeners wait for the same one.
const registrations = new Map<string, Promise<void>>();
let next_id = 1;

function post(message: Message): void {
  if (window.__PALOMIRE__) {
    window.__PALOMIRE__.post(message);
    return;
  }
  const handler = window.webkit?.messageHandlers?.palomire;
  if (!handler) throw new Error("The window shell is not available");
  handler.postMessage(message);
}

function send(kind: Kind, name: string, payload: string | null): Promise<unknown> {
  const id = next_id++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      post({ id, kind, name, payload });
    } catch (error) {
      pending.delete(id);
      reject(error instanceof Error ? error.message : String(error));
    }
  });
}

window.__PALOMIRE_DELIVER__ = (delivery: Delivery) => {
  const entry = pending.get(delivery.id);
  if (!entry) return;
  pending.delete(delivery.id);
  if (delivery.ok) entry.resolve(delivery.value);
  else entry.reject(delivery.value);
};

window.__PALOMIRE_EVENT__ = (delivery: EventDelivery) => {
  const set = handlers.get(delivery.event);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(delivery.payload);
    } catch (error) {
      console.error(`Handler of ${delivery.event} failed:`, error);
    }
  }
};

/** Calls a command or plugin operation; rejects with the shell's or the program's rejection value. */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return send("invoke", command, JSON.stringify(args)) as Promise<T>;
}

/** Registers a handler; the promise resolves once the shell delivers the event to the page. */
export async function listen<T = unknown>(event: string, handler: Handler<T>): Promise<Unlisten> {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  set.add(handler as Handler<unknown>);
  let registration = registrations.get(event);
  if (!registration) {
    registration = send("listen", event, null).then(() => undefined);
    registrations.set(event, registration);
    registration.catch(() => registrations.delete(event));
  }
  try {
    await registration;
  } catch (error) {
    set.delete(handler as Handler<unknown>);
    throw error;
  }
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    const current = handlers.get(event);
    if (!current) return;
    current.delete(handler as Handler<unknown>);
    if (current.size === 0) {
      handlers.delete(event);
      registrations.delete(event);
      send("unlisten", event, null).catch((error) => console.error(`Unable to unlisten ${event}:`, error));
    }
  };
}

/** Sends an event to the program. */
export function emit(event: string, payload: unknown): Promise<void> {
  return send("emit", event, JSON.stringify(payload ?? null)).then(() => undefined);
}

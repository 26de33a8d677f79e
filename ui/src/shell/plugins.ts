// Plugin operations of the window shell, by their names (see bridge.ts for the wire).
import { invoke } from "./bridge";

export type StoreValues = Record<string, unknown>;

export interface FileFilter {
  name: string;
  extensions: string[];
}

export const store = {
  load: (file: string) => invoke<StoreValues | null>("store.load", { file }).then((values) => values ?? {}),
  set: (file: string, key: string, value: unknown) => invoke<null>("store.set", { file, key, value }),
  save: (file: string) => invoke<null>("store.save", { file }),
};

export const dialog = {
  open: (filters: FileFilter[], multiple = false) =>
    invoke<string | string[] | null>("dialog.open", { multiple, filters }),
  save: (defaultPath: string, filters: FileFilter[]) => invoke<string | null>("dialog.save", { defaultPath, filters }),
  ask: (message: string, title = "") => invoke<boolean>("dialog.ask", { title, message }),
  message: (message: string, title = "") => invoke<null>("dialog.message", { title, message }),
};

export const opener = {
  open_url: (url: string) => invoke<null>("opener.open_url", { url }),
  reveal: (path: string) => invoke<null>("opener.reveal", { path }),
};

export interface Update {
  version: string;
}

export const updater = {
  check: () => invoke<Update | null>("updater.check"),
  download_and_install: () => invoke<null>("updater.download_and_install"),
};

export const process = {
  restart: () => invoke<null>("process.restart"),
};

export const app = {
  version: () => invoke<string>("app.version"),
};

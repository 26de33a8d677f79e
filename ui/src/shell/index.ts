export { invoke, listen, emit } from "./bridge";
export type { Handler, Unlisten } from "./bridge";
export { store, dialog, opener, updater, process, app } from "./plugins";
export type { FileFilter, StoreValues, Update } from "./plugins";

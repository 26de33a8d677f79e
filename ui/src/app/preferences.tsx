import { createContext, useCallback, useContext, useState, type ReactNode } from "react";
import { store, type StoreValues } from "../shell";
import { ANISETTE_PRESETS } from "./anisette";

export const PREFERENCES_FILE = "preferences.json";
export const DATA_FILE = "data.json";

export interface Preferences {
  "anisetteServer3-1": string;
  overrideKeyring: boolean;
  lang: string;
  allowAppIdDeletion: boolean;
}

const DEFAULTS: Preferences = {
  "anisetteServer3-1": ANISETTE_PRESETS[0].value,
  overrideKeyring: false,
  lang: "en",
  allowAppIdDeletion: false,
};

/** The stored values over the defaults; a value of the wrong type keeps the default. */
export function read_preferences(values: StoreValues): Preferences {
  const result = { ...DEFAULTS };
  for (const key of Object.keys(DEFAULTS) as (keyof Preferences)[]) {
    const value = values[key];
    if (typeof value === typeof DEFAULTS[key]) (result as Record<string, unknown>)[key] = value;
  }
  return result;
}

/** The keys the store holds with a usable value: settings the user has made, not defaults. */
export function stored_keys(values: StoreValues): (keyof Preferences)[] {
  return (Object.keys(DEFAULTS) as (keyof Preferences)[]).filter((key) => typeof values[key] === typeof DEFAULTS[key]);
}

interface PreferencesApi {
  values: Preferences;
  /** True once the key has a stored value (read at start or written since). */
  stored(key: keyof Preferences): boolean;
  set<K extends keyof Preferences>(key: K, value: Preferences[K]): void;
}

const PreferencesContext = createContext<PreferencesApi | null>(null);

interface ProviderProps {
  initial: Preferences;
  initialStored?: (keyof Preferences)[];
  children: ReactNode;
}

export function PreferencesProvider({ initial, initialStored = [], children }: ProviderProps) {
  const [values, setValues] = useState(initial);
  const [keys, setKeys] = useState<ReadonlySet<keyof Preferences>>(() => new Set(initialStored));
  const stored = useCallback((key: keyof Preferences) => keys.has(key), [keys]);
  const set = useCallback(<K extends keyof Preferences>(key: K, value: Preferences[K]) => {
    setValues((current) => ({ ...current, [key]: value }));
    setKeys((current) => (current.has(key) ? current : new Set([...current, key])));
    store
      .set(PREFERENCES_FILE, key, value)
      .then(() => store.save(PREFERENCES_FILE))
      .catch((error) => console.error(`Unable to save setting ${key}:`, error));
  }, []);
  return <PreferencesContext.Provider value={{ values, stored, set }}>{children}</PreferencesContext.Provider>;
}

export function usePreferences(): PreferencesApi {
  const api = useContext(PreferencesContext);
  if (!api) throw new Error("usePreferences outside PreferencesProvider");
  return api;
}

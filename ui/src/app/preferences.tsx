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

interface PreferencesApi {
  values: Preferences;
  set<K extends keyof Preferences>(key: K, value: Preferences[K]): void;
}

const PreferencesContext = createContext<PreferencesApi | null>(null);

export function PreferencesProvider({ initial, children }: { initial: Preferences; children: ReactNode }) {
  const [values, setValues] = useState(initial);
  const set = useCallback(<K extends keyof Preferences>(key: K, value: Preferences[K]) => {
    setValues((current) => ({ ...current, [key]: value }));
    store
      .set(PREFERENCES_FILE, key, value)
      .then(() => store.save(PREFERENCES_FILE))
      .catch((error) => console.error(`Unable to save setting ${key}:`, error));
  }, []);
  return <PreferencesContext.Provider value={{ values, set }}>{children}</PreferencesContext.Provider>;
}

export function usePreferences(): PreferencesApi {
  const api = useContext(PreferencesContext);
  if (!api) throw new Error("usePreferences outside PreferencesProvider");
  return api;
}

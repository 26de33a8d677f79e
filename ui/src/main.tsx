import { createRoot } from "react-dom/client";
import { App } from "./App";
import { PREFERENCES_FILE, read_preferences, stored_keys } from "./app/preferences";
import { setup_i18n } from "./i18n";
import { detect_platform } from "./logic/platform";
import { store } from "./shell";
import "./styles.css";

async function start() {
  const platform = detect_platform(navigator.userAgent);
  await setup_i18n();
  // Nothing renders until every setting is in memory.
  let stored = {};
  try {
    stored = await store.load(PREFERENCES_FILE);
  } catch (error) {
    console.error("Unable to load preferences:", error);
  }
  const root = document.getElementById("root");
  if (!root) return;
  createRoot(root).render(<App platform={platform} preferences={read_preferences(stored)} stored={stored_keys(stored)} />);
}

void start();

import { Toaster } from "sonner";
import { PlatformContext } from "./app/platform";
import { PreferencesProvider, type Preferences } from "./app/preferences";
import type { Platform } from "./logic/platform";
import { ConfirmProvider } from "./components/Confirm";
import { ErrorWindowProvider } from "./components/ErrorWindow";
import { LogCollector } from "./components/Logs";
import { MainScreen } from "./components/MainScreen";

interface AppProps {
  platform: Platform;
  preferences: Preferences;
  /** The settings the store held at start. */
  stored?: (keyof Preferences)[];
}

export function App({ platform, preferences, stored }: AppProps) {
  return (
    <PlatformContext.Provider value={platform}>
      <PreferencesProvider initial={preferences} initialStored={stored}>
        <ErrorWindowProvider>
          <ConfirmProvider>
            <LogCollector>
              <MainScreen />
            </LogCollector>
          </ConfirmProvider>
        </ErrorWindowProvider>
        <Toaster theme="dark" position="bottom-center" richColors closeButton toastOptions={{ style: { borderRadius: 14 } }} />
      </PreferencesProvider>
    </PlatformContext.Provider>
  );
}

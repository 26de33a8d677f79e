import { Toaster } from "sonner";
import { PlatformContext } from "./app/platform";
import { PreferencesProvider, type Preferences } from "./app/preferences";
import type { Platform } from "./logic/platform";
import { ConfirmProvider } from "./components/Confirm";
import { ErrorWindowProvider } from "./components/ErrorWindow";
import { LogCollector } from "./components/Logs";
import { MainScreen } from "./components/MainScreen";

export function App({ platform, preferences }: { platform: Platform; preferences: Preferences }) {
  return (
    <PlatformContext.Provider value={platform}>
      <PreferencesProvider initial={preferences}>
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

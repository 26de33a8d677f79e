import { createContext, useContext } from "react";
import type { Platform } from "../logic/platform";

export const PlatformContext = createContext<Platform>("windows");

export function usePlatform(): Platform {
  return useContext(PlatformContext);
}

import i18n from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";
import { TABLES } from "./locales";

// Some pages may not read document.cookie (it throws); the cookie is then no source at all.
function cookies_readable(): boolean {
  try {
    void document.cookie;
    return true;
  } catch {
    return false;
  }
}

export function detection() {
  const order = ["querystring", "cookie", "localStorage", "sessionStorage", "navigator", "htmlTag"];
  return {
    order: cookies_readable() ? order : order.filter((source) => source !== "cookie"),
    lookupQuerystring: "lng",
    lookupCookie: "i18next",
    lookupLocalStorage: "i18nextLng",
    lookupSessionStorage: "i18nextLng",
    caches: ["localStorage"],
  };
}

export function setup_i18n(): Promise<unknown> {
  const resources = Object.fromEntries(
    Object.entries(TABLES).map(([code, table]) => [code, { translation: table }]),
  );
  // Arabic reads right to left.
  i18n.on("languageChanged", (language) => {
    document.documentElement.dir = language.startsWith("ar") ? "rtl" : "ltr";
  });
  return i18n
    .use(LanguageDetector)
    .use(initReactI18next)
    .init({
      resources,
      fallbackLng: "en",
      detection: detection(),
      // Values are rendered by React as text, never as markup.
      interpolation: { escapeValue: false },
      returnNull: false,
    });
}

export default i18n;

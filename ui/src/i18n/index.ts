import i18n from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";
import { is_right_to_left, language_tag, LANGUAGES, page_language } from "./languages";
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

// The browser's preferred languages as page languages; the window shell fills them from the
// user's locale settings. Tags the page has no language for are passed over.
const system_languages = {
  name: "systemLanguages",
  lookup(): string[] | undefined {
    if (typeof navigator === "undefined") return undefined;
    const tags = [...(navigator.languages ?? []), ...(navigator.language ? [navigator.language] : [])];
    const codes: string[] = [];
    for (const tag of tags) {
      const code = page_language(tag);
      if (code && !codes.includes(code)) codes.push(code);
    }
    return codes.length > 0 ? codes : undefined;
  },
};

export function detection() {
  const order = ["querystring", "cookie", "localStorage", "sessionStorage", system_languages.name, "htmlTag"];
  return {
    order: cookies_readable() ? order : order.filter((source) => source !== "cookie"),
    lookupQuerystring: "lng",
    lookupCookie: "i18next",
    lookupLocalStorage: "i18nextLng",
    lookupSessionStorage: "i18nextLng",
    caches: ["localStorage"],
  };
}

export function language_detector(): LanguageDetector {
  const detector = new LanguageDetector();
  detector.addDetector(system_languages);
  return detector;
}

export const PAGE_LANGUAGES = LANGUAGES.map((language) => language.code);

/** The document follows the page's language: its lang attribute and its reading direction. */
export function apply_document_language(code: string) {
  document.documentElement.lang = language_tag(code);
  document.documentElement.dir = is_right_to_left(code) ? "rtl" : "ltr";
}

export function setup_i18n(): Promise<unknown> {
  const resources = Object.fromEntries(
    Object.entries(TABLES).map(([code, table]) => [code, { translation: table }]),
  );
  i18n.on("languageChanged", apply_document_language);
  return i18n
    .use(language_detector())
    .use(initReactI18next)
    .init({
      resources,
      supportedLngs: PAGE_LANGUAGES,
      fallbackLng: "en",
      detection: detection(),
      // Values are rendered by React as text, never as markup.
      interpolation: { escapeValue: false },
      returnNull: false,
    });
}

export default i18n;

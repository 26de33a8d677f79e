import i18next from "i18next";
import { afterEach, describe, expect, it } from "vitest";
import { detection, language_detector } from ".";
import { language_tag, page_language } from "./languages";

interface Sources {
  query?: string;
  cookie?: string;
  local?: string;
  session?: string;
  navigator?: string[];
  html?: string;
  unreadable_cookie?: boolean;
}

function arrange(sources: Sources) {
  history.replaceState(null, "", sources.query ? `/?lng=${sources.query}` : "/");
  if (sources.cookie) document.cookie = `i18next=${sources.cookie}`;
  if (sources.local) localStorage.setItem("i18nextLng", sources.local);
  if (sources.session) sessionStorage.setItem("i18nextLng", sources.session);
  if (sources.navigator) {
    Object.defineProperty(navigator, "languages", { value: sources.navigator, configurable: true });
    Object.defineProperty(navigator, "language", { value: sources.navigator[0], configurable: true });
  }
  if (sources.html) document.documentElement.lang = sources.html;
  if (sources.unreadable_cookie)
    Object.defineProperty(document, "cookie", {
      configurable: true,
      get() {
        throw new DOMException("cookies are not available here", "SecurityError");
      },
    });
}

async function detected(): Promise<string> {
  const instance = i18next.createInstance().use(language_detector());
  await instance.init({ resources: { en: { translation: {} } }, fallbackLng: "en", detection: detection() });
  return instance.language;
}

afterEach(() => {
  delete (document as unknown as { cookie?: string }).cookie;
  document.cookie = "i18next=; expires=Thu, 01 Jan 1970 00:00:00 GMT";
  localStorage.clear();
  sessionStorage.clear();
  delete (navigator as unknown as { languages?: string[] }).languages;
  delete (navigator as unknown as { language?: string }).language;
  document.documentElement.lang = "";
  history.replaceState(null, "", "/");
});

describe("language detection", () => {
  it.each([
    { name: "the query parameter first", sources: { query: "it", cookie: "de", local: "fr", session: "es" }, language: "it" },
    { name: "then the cookie", sources: { cookie: "de", local: "fr", session: "es" }, language: "de" },
    { name: "then local storage", sources: { local: "fr", session: "es", navigator: ["ja"] }, language: "fr" },
    { name: "then session storage", sources: { session: "es", navigator: ["ja"] }, language: "es" },
    { name: "then the browser's languages", sources: { navigator: ["ja", "ko"], html: "ru" }, language: "ja" },
    { name: "then the document's language", sources: { navigator: [], html: "ru" }, language: "ru" },
    { name: "a system language with its region", sources: { navigator: ["de-DE", "en-US"], html: "en" }, language: "de" },
    { name: "past system languages the page lacks", sources: { navigator: ["fy-NL", "nl-NL"], html: "en" }, language: "nl" },
    { name: "a regional page language", sources: { navigator: ["pt-BR"], html: "en" }, language: "pt_br" },
    { name: "no system language the page has", sources: { navigator: ["am-ET", "fy"], html: "en" }, language: "en" },
    { name: "past a cookie that cannot be read", sources: { unreadable_cookie: true, local: "fr" }, language: "fr" },
  ] as { name: string; sources: Sources; language: string }[])("$name", async ({ sources, language }) => {
    arrange(sources);
    expect(await detected()).toBe(language);
    // The choice is remembered in local storage only.
    expect(localStorage.getItem("i18nextLng")).toBe(language);
  });
});

describe("page languages of language tags", () => {
  it.each([
    ["de-DE", "de"],
    ["de", "de"],
    ["de-CH", "de_ch"],
    ["gsw", "de_ch"],
    ["pt", "pt_pt"],
    ["pt-PT", "pt_pt"],
    ["pt_BR", "pt_br"],
    ["zh-CN", "zh_cn"],
    ["zh-Hans", "zh_cn"],
    ["zh", "zh_cn"],
    ["zh-TW", "zh_tw"],
    ["zh-Hant-HK", "zh_hk"],
    ["zh-Hant", "zh_tw"],
    ["yue", "zh_hk"],
    ["cs-CZ", "cs_cz"],
    ["cs", "cs_cz"],
    ["hy-AM", "am"],
    ["ka", "ge"],
    ["km-KH", "kh"],
    ["ar-EG", "ar"],
    ["en-GB", "en"],
    ["AR", "ar"],
    // Amharic is no page language; the page's "am" is Armenian.
    ["am", null],
    ["fy", null],
    ["", null],
  ])("%s gives %s", (tag, code) => {
    expect(page_language(tag)).toBe(code);
  });

  it("gives every page language a tag that leads back to it", () => {
    for (const code of ["am", "ge", "kh", "cs_cz", "de_ch", "zh_tw", "zh_cn", "zh_hk", "pt_pt", "pt_br", "ar", "de"])
      expect(page_language(language_tag(code))).toBe(code);
  });
});

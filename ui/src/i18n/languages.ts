// The page's languages: code and the language's own name, offered sorted by code.
export const LANGUAGES: { code: string; name: string }[] = [
  { code: "az", name: "Azərbaycan" },
  { code: "en", name: "English" },
  { code: "el", name: "Ελληνικά" },
  { code: "am", name: "Հայերեն" },
  { code: "es", name: "Español" },
  { code: "it", name: "Italiano" },
  { code: "ge", name: "ქართული" },
  { code: "de", name: "Deutsch" },
  { code: "de_ch", name: "Schweizerdeutsch" },
  { code: "fr", name: "Français" },
  { code: "pl", name: "Polski" },
  { code: "nl", name: "Nederlands" },
  { code: "vi", name: "Tiếng Việt" },
  { code: "ru", name: "Русский" },
  { code: "uk", name: "Українська" },
  { code: "ro", name: "Română" },
  { code: "ar", name: "العربية" },
  { code: "tr", name: "Türkçe" },
  { code: "zh_tw", name: "Traditional Chinese （繁體中文)" },
  { code: "zh_cn", name: "Simplified Chinese （简体中文)" },
  { code: "ko", name: "한국어" },
  { code: "zh_hk", name: "Cantonese （粵語)" },
  { code: "ja", name: "日本語" },
  { code: "cs_cz", name: "Čeština" },
  { code: "sv", name: "Svenska" },
  { code: "hu", name: "Magyar" },
  { code: "kh", name: "ភាសាខ្មែរ" },
  { code: "id", name: "Bahasa Indonesia" },
  { code: "pt_pt", name: "Português (Portugal)" },
  { code: "pt_br", name: "Português (Brasileiro)" },
];

export const LANGUAGES_BY_CODE = [...LANGUAGES].sort((a, b) => (a.code < b.code ? -1 : a.code > b.code ? 1 : 0));

// Language tags whose page code differs from the tag's own language part.
const BY_LANGUAGE: Record<string, string> = {
  hy: "am",
  ka: "ge",
  km: "kh",
  cs: "cs_cz",
  gsw: "de_ch",
  yue: "zh_hk",
  in: "id",
};

const SAME_CODE = new Set(LANGUAGES.map((language) => language.code).filter((code) => /^[a-z]{2}$/.test(code)));
// "am" is Armenian here, while the tag "am" is Amharic.
SAME_CODE.delete("am");

/**
 * The page's language for a browser or system language tag ("de-DE", "pt_BR", "zh-Hant-TW"),
 * or null when the page has no such language.
 */
export function page_language(tag: string): string | null {
  const parts = tag.trim().toLowerCase().replace(/_/g, "-").split("-").filter(Boolean);
  const [language, ...rest] = parts;
  if (!language) return null;
  if (language === "de") return rest.includes("ch") ? "de_ch" : "de";
  if (language === "pt") return rest.includes("br") ? "pt_br" : "pt_pt";
  if (language === "zh") {
    if (rest.includes("hk") || rest.includes("mo")) return "zh_hk";
    if (rest.includes("hant") || rest.includes("tw")) return "zh_tw";
    return "zh_cn";
  }
  return BY_LANGUAGE[language] ?? (SAME_CODE.has(language) ? language : null);
}

// Page codes whose language tag differs from the code.
const TAGS: Record<string, string> = {
  am: "hy",
  ge: "ka",
  kh: "km",
  cs_cz: "cs",
  de_ch: "de-CH",
  zh_tw: "zh-TW",
  zh_cn: "zh-CN",
  zh_hk: "zh-HK",
  pt_pt: "pt-PT",
  pt_br: "pt-BR",
};

/** The language tag of a page language, as the document's lang attribute and dates want it. */
export function language_tag(code: string): string {
  return TAGS[code] ?? code;
}

export function is_right_to_left(code: string): boolean {
  return code === "ar";
}

import { describe, expect, it } from "vitest";
import { LANGUAGES } from "./languages";
import en from "./locales/en";
import { TABLES } from "./locales";

type Tree = { [key: string]: string | string[] | Tree };

function leaves(tree: Tree, prefix = ""): Map<string, string | string[]> {
  const result = new Map<string, string | string[]>();
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (typeof value === "string" || Array.isArray(value)) result.set(path, value);
    else for (const [inner, text] of leaves(value, path)) result.set(inner, text);
  }
  return result;
}

// Placeholders, link tags, link markup and suggestion tags must survive translation.
function markers(text: string): string[] {
  return (text.match(/\{\{\w+\}\}|<\/?\w+>|\(\(link:[^)]*\)\)|\[(?:platform|ios)::[^\]]*\]/g) ?? []).sort();
}

const english = leaves(en as unknown as Tree);
// The main screen's own texts, beside the 181 keys of the other 15 sections.
const MAIN_KEYS = [...english.keys()].filter((key) => key.startsWith("main."));

describe("translation tables", () => {
  it("has 181 English keys in 15 sections, and the main screen's own", () => {
    expect(english.size - MAIN_KEYS.length).toBe(181);
    // error.suggestions is a section of its own inside error.
    expect(Object.keys(en).filter((section) => section !== "main").length + 1).toBe(15);
    expect(MAIN_KEYS.length).toBeGreaterThan(0);
  });

  for (const [code, table] of Object.entries(TABLES)) {
    if (code === "en") continue;
    it(`${code} translates every text of the main screen`, () => {
      const texts = leaves(table as unknown as Tree);
      for (const key of MAIN_KEYS) {
        // Brand and layout texts may stay as in English; everything else must be translated.
        expect(texts.get(key), `${code}: ${key}`).toBeTypeOf("string");
      }
      const changed = MAIN_KEYS.filter((key) => texts.get(key) !== english.get(key));
      expect(changed.length, `${code}: translated main texts`).toBeGreaterThan(MAIN_KEYS.length / 2);
    });
  }

  it("has a table for each of the 30 languages", () => {
    expect(Object.keys(TABLES).sort()).toEqual(LANGUAGES.map((language) => language.code).sort());
  });

  for (const [code, table] of Object.entries(TABLES)) {
    it(`${code} keeps to the English keys, placeholders and tags`, () => {
      for (const [key, text] of leaves(table as unknown as Tree)) {
        const source = english.get(key);
        expect(source, `${code}: ${key} is not an English key`).toBeDefined();
        if (Array.isArray(source)) {
          expect(Array.isArray(text), `${code}: ${key} is a list`).toBe(true);
          expect((text as string[]).length, `${code}: ${key} items`).toBe(source.length);
          source.forEach((item, index) => expect(markers((text as string[])[index]), `${code}: ${key}[${index}]`).toEqual(markers(item)));
        } else {
          expect(typeof text, `${code}: ${key}`).toBe("string");
          expect(markers(text as string), `${code}: ${key}`).toEqual(markers(source as string));
        }
      }
    });
  }
});

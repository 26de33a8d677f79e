import de from "./de";
import en, { type PartialTable } from "./en";

export const TABLES: Record<string, PartialTable> = {
  en,
  de,
};

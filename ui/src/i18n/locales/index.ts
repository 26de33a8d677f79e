import am from "./am";
import ar from "./ar";
import az from "./az";
import cs_cz from "./cs_cz";
import de from "./de";
import de_ch from "./de_ch";
import el from "./el";
import en, { type PartialTable } from "./en";
import es from "./es";
import fr from "./fr";
import ge from "./ge";
import hu from "./hu";
import id from "./id";
import it from "./it";
import ja from "./ja";
import kh from "./kh";
import ko from "./ko";
import nl from "./nl";
import pl from "./pl";
import pt_br from "./pt_br";
import pt_pt from "./pt_pt";
import ro from "./ro";
import ru from "./ru";
import sv from "./sv";
import tr from "./tr";
import uk from "./uk";
import vi from "./vi";
import zh_cn from "./zh_cn";
import zh_hk from "./zh_hk";
import zh_tw from "./zh_tw";

// Every language's table; a key a table lacks falls back to English.
export const TABLES: Record<string, PartialTable> = {
  az,
  en,
  el,
  am,
  es,
  it,
  ge,
  de,
  de_ch,
  fr,
  pl,
  nl,
  vi,
  ru,
  uk,
  ro,
  ar,
  tr,
  zh_tw,
  zh_cn,
  ko,
  zh_hk,
  ja,
  cs_cz,
  sv,
  hu,
  kh,
  id,
  pt_pt,
  pt_br,
};

import { useTranslation } from "react-i18next";
import { usePlatform } from "../app/platform";
import { usePreferences } from "../app/preferences";
import { anisette_server_url, filter_suggestions, suggestion_keys, suggestion_parts } from "../logic/errors";
import { ExternalLink } from "./Link";

/** The suggestions for an error kind in the current language, filtered for this platform. */
export function useSuggestions(kinds: string[]): string[] {
  const { t } = useTranslation();
  const platform = usePlatform();
  const { values } = usePreferences();
  const anisetteServerUrl = anisette_server_url(values["anisetteServer3-1"]);
  const groups: unknown[][] = [];
  for (const kind of kinds) {
    for (const key of suggestion_keys(kind)) {
      const items = t(key, { returnObjects: true, anisetteServerUrl, defaultValue: [] }) as unknown;
      groups.push(Array.isArray(items) ? items : []);
    }
  }
  return filter_suggestions(groups, platform);
}

export function SuggestionText({ text }: { text: string }) {
  return (
    <>
      {suggestion_parts(text).map((part, index) =>
        part.kind === "text" ? (
          <span key={index}>{part.text}</span>
        ) : (
          <ExternalLink key={index} url={part.url}>
            {part.text}
          </ExternalLink>
        ),
      )}
    </>
  );
}

export function SuggestionList({ items }: { items: string[] }) {
  const { t } = useTranslation();
  if (items.length === 0) return null;
  return (
    <div className="suggestions">
      <h3>{t("error.suggestions_heading")}</h3>
      <ul>
        {items.map((item) => (
          <li key={item}>
            <SuggestionText text={item} />
          </li>
        ))}
      </ul>
    </div>
  );
}

export function Suggestions({ kind }: { kind: string }) {
  return <SuggestionList items={useSuggestions([kind])} />;
}

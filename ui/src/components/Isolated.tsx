import { Fragment, type ReactNode } from "react";

type Translate = (key: string, options?: Record<string, unknown>) => string;

// Private-use characters mark where a value went, so the text can be cut around it.
const OPEN = "\uE000";
const CLOSE = "\uE001";

/**
 * A translated text with each value in its own <bdi>, so a name, number or date keeps its own
 * reading order inside a right-to-left sentence. The text itself is the same as t() gives.
 */
export function isolated(t: Translate, key: string, values: Record<string, string | number>): ReactNode {
  const names = Object.keys(values);
  const marked = Object.fromEntries(names.map((name, index) => [name, `${OPEN}${index}${CLOSE}`]));
  const text = t(key, marked);
  const parts = text.split(new RegExp(`${OPEN}(\\d+)${CLOSE}`));
  // A value that ends in a full stop (an abbreviated month) takes the sentence's own one.
  for (let index = 1; index + 1 < parts.length; index += 2) {
    const value = String(values[names[Number(parts[index])]]);
    const after = parts[index + 1];
    if (value.endsWith(".") && after.startsWith(".") && !after.startsWith("..")) parts[index + 1] = after.slice(1);
  }
  return parts.map((part, index) =>
    index % 2 === 0 ? (
      <Fragment key={index}>{part}</Fragment>
    ) : (
      <bdi key={index}>{String(values[names[Number(part)]])}</bdi>
    ),
  );
}

import type { ReactNode } from "react";
import { opener } from "../shell";

/** Text that opens an address in the default browser. */
export function ExternalLink({ url, children }: { url: string; children?: ReactNode }) {
  const open = () => opener.open_url(url).catch((error) => console.error("Unable to open link:", error));
  return (
    <span
      className="link"
      role="link"
      tabIndex={0}
      onClick={open}
      onKeyDown={(event) => {
        if (event.key === "Enter") open();
      }}
    >
      {children ?? url}
    </span>
  );
}

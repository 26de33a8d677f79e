/** Tab or Shift+Tab. WebKitGTK names Shift+Tab (GDK's ISO_Left_Tab) "Unidentified"; its code still
 * names the key. */
export const is_tab = (event: { key: string; code: string }) =>
  event.key === "Tab" || (event.key === "Unidentified" && event.code === "Tab");

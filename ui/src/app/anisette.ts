// Public anisette servers offered in settings; the first is the default of anisetteServer3-1.
export const ANISETTE_PRESETS: { value: string; label: string }[] = [
  { value: "ani.palomire.app", label: "Palomire" },
  { value: "ani.tobrin.dev", label: "Tobrin" },
  { value: "ani.sidestore.io", label: "SideStore (.io)" },
  { value: "ani.stikstore.app", label: "StikStore" },
];

export const DEFAULT_CUSTOM_ANISETTE = "ani.example.com";

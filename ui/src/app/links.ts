// Addresses the page opens in the default browser.
export const HELP_URL = "https://palomire.app/help";
export const SUPPORT_CHAT_URL = "https://discord.gg/palomire";
export const ISSUE_TRACKER_URL = "https://github.com/venrick/palomire-setup/issues";
export const TRANSLATION_GUIDE_URL = "https://github.com/venrick/palomire-setup/blob/main/TRANSLATING.md";

// The product's names and addresses, shared by the settings screens, the
// new-session flow and the linking flows.
export const BRAND_NAME = "Quorvel";
export const CLI_PACKAGE_NAME = "quorvel";
export const CLI_COMMAND = "quorvel";
export const CLI_MCP_COMMAND = "quorvel-mcp";
export const URL_SCHEME = "quorvel";
export const UPSTREAM_NAME = "Zelto";
export const REPO_SLUG = "quorvel/quorvel";
export const REPO_URL = `https://github.com/${REPO_SLUG}`;
export const ISSUES_URL = `${REPO_URL}/issues`;
export const PRIVACY_URL = `${REPO_URL}/blob/main/PRIVACY.md`;
export const TERMS_URL = `${REPO_URL}/blob/main/TERMS.md`;
export const UPSTREAM_REPO_URL = "https://github.com/zelto/zelto";
/** Shown when the app declares no version. */
export const FALLBACK_VERSION = "1.0.0";

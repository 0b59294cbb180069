// @ts-check
// A browser that refuses storage still chats, it only forgets.
export const storage = {
  /** @param {string} key */
  get(key) { try { return localStorage.getItem(key); } catch { return null; } },
  /** @param {string} key @param {string} value */
  set(key, value) { try { localStorage.setItem(key, value); } catch { /* private mode */ } },
  /** @param {string} key */
  remove(key) { try { localStorage.removeItem(key); } catch { /* private mode */ } },
};

export const NAME_KEY = "palaverly.user";
// Pages before the history carried rooms kept the texts of direct messages here.
export const ROOMS_KEY = "palaverly.rooms";

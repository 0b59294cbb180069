// What a test needs to see of a page that the browser keeps to itself: whether the tab is
// hidden (set by the test, kept across reloads of the tab) and the desktop notifications the
// page raises, with the permission the page reads and what asking for it answers.

// Runs in the page, before the page's own script.
function installHooks({ permission, answer }) {
  let hidden = sessionStorage.getItem("e2e.hidden") === "1";
  Object.defineProperty(Document.prototype, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
  Object.defineProperty(Document.prototype, "hidden", { configurable: true, get: () => hidden });
  window.e2eSetHidden = (value) => {
    hidden = value;
    sessionStorage.setItem("e2e.hidden", value ? "1" : "0");
    document.dispatchEvent(new Event("visibilitychange"));
  };

  window.e2eFocusCalls = 0;
  const focus = window.focus.bind(window);
  window.focus = () => { window.e2eFocusCalls++; focus(); };

  const Real = window.Notification;
  const hooks = { shown: [], asked: 0, permission, answer };
  window.e2eNotifications = hooks;
  class Recorded extends Real {
    static get permission() { return hooks.permission || Real.permission; }
    static requestPermission() {
      hooks.asked++;
      if (!hooks.permission) return Real.requestPermission();
      hooks.permission = hooks.answer;
      return Promise.resolve(hooks.answer);
    }
    constructor(title, options) {
      super(title, options);
      hooks.shown.push({ title, body: options?.body ?? "", tag: options?.tag ?? "", notification: this });
    }
  }
  window.Notification = Recorded;
}

// `permission` ("default", "granted", "denied") stands in for the browser's, and asking for it
// answers `answer`; left out, both are the browser's own, as the context's permissions make them.
export function pageHooks({ permission = "", answer = "default" } = {}) {
  return { script: installHooks, arg: { permission, answer } };
}

export const setHidden = (person, hidden) => person.page.evaluate((value) => window.e2eSetHidden(value), hidden);

export const notificationsShown = (person) =>
  person.page.evaluate(() => window.e2eNotifications.shown.map(({ title, body, tag }) => ({ title, body, tag })));

export const permissionAsked = (person) => person.page.evaluate(() => window.e2eNotifications.asked);

// A click on the notification as the desktop delivers it.
export const clickNotification = (person, index) =>
  person.page.evaluate((at) => window.e2eNotifications.shown[at].notification.dispatchEvent(new Event("click")), index);

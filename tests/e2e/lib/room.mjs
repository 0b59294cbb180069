// What most browser test files share: fake gateways as the agents, the real server with their
// settings, Chromium, and the people each test opens, closed and checked once it is over.
import { join, launchBrowser } from "./browser.mjs";
import { startFakeGateways } from "./fake_gateway.mjs";
import { Server } from "./server.mjs";

// The people of one test: each joined through the page, all closed by leave(), which then fails
// the test for an error or a dialog seen in any of their pages.
export class People {
  constructor(browser, baseURL) {
    this.browser = browser;
    this.baseURL = baseURL;
    this.open = [];
  }

  async join(name, options) {
    const person = await join(this.browser, this.baseURL, name, options);
    this.open.push(person);
    return person;
  }

  async leave() {
    const done = this.open;
    this.open = [];
    for (const each of done) await each.context.close();
    for (const each of done) each.assertHealthy();
  }
}

// `environment` is added to the gateways' settings; `server` options go to the Server.
export async function startRoom({ environment = {}, server: serverOptions = {}, browserArgs = [] } = {}) {
  const gateways = await startFakeGateways();
  const server = new Server({ ...serverOptions, environment: { ...gateways.environment, ...environment } });
  await server.start();
  const browser = await launchBrowser({ args: browserArgs });
  return {
    gateways,
    server,
    browser,
    people: new People(browser, server.baseURL),
    async close() {
      await browser.close();
      await server.dispose();
      await gateways.close();
    },
  };
}

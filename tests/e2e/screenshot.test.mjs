// A short conversation on a fresh server, kept as pictures of the page: a wide one in light
// mode (the README's) and a phone-sized one in dark mode.
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { join, launchBrowser, putImage } from "./lib/browser.mjs";
import { outputDir } from "./lib/config.mjs";
import { startFakeGateways } from "./lib/fake_gateway.mjs";
import { Server } from "./lib/server.mjs";

const GROUP = "group";

describe("screenshot", { timeout: 90_000 }, () => {
  let gateways;
  let server;
  let browser;
  before(async () => {
    gateways = await startFakeGateways();
    gateways.setReplies({
      group: (agent) =>
        agent === "Zarel"
          ? "Yes: the south bed gets **about seven hours of sun** in June. I would\n\n- put the basil right next to the tomatoes\n- keep the beans on the `north fence`, so they shade nothing."
          : "_skip",
      direct: () => "Sowing dates are on the pad now.",
    });
    server = new Server({ environment: gateways.environment });
    await server.start();
    browser = await launchBrowser();
    await mkdir(outputDir, { recursive: true });
  });
  after(async () => {
    await browser?.close();
    await server?.dispose();
    await gateways?.close();
  });

  test("a chat with messages, an agent's reply and an image", { timeout: 60_000 }, async () => {
    const bob = await join(browser, server.baseURL, "bob");
    const alice = await join(browser, server.baseURL, "alice", { viewport: { width: 1180, height: 760 } });

    await bob.say("Morning! I drew up the garden plan. Could someone sanity-check the bed layout?");
    await alice.message(GROUP, "garden plan").waitFor();
    await putImage(bob, "paste", { width: 480, height: 300, name: "garden-plan.png" });
    await bob.page.locator(".chip.done").waitFor();
    await bob.say("Green is the south bed, the red one is for herbs.");
    await alice.message(GROUP, "south bed").locator("img").waitFor();
    await alice.say("Looks good. @Zarel do the tomatoes get enough sun in the south bed?");
    await alice.message(GROUP, "seven hours of sun").waitFor();

    await bob.page.locator("#pad-button").click();
    await bob.page.locator("#pad-key").fill("garden/sowing");
    await bob.page.locator("#pad-value").fill("beans 12 May, basil after the last frost");
    await bob.page.locator("#pad-save").click();
    await alice.pane(GROUP).locator(".note", { hasText: "pad/garden/sowing" }).waitFor();
    await alice.page.locator("#pad-button").click();
    await alice.page.locator('.pad-entry[data-key="garden/sowing"]').waitFor();

    // Ovet is still thinking when the picture is taken.
    await alice.page.locator("#text").fill("");
    await alice.openRoom("dm:alice-ovet");
    await alice.say("Can you add the sowing dates to the pad?");
    await alice.page.locator("#thinking", { hasText: "Ovet is thinking" }).waitFor();
    await alice.openRoom(GROUP);
    await alice.page.waitForFunction(() => [...document.querySelectorAll("#messages img")].every((img) => img.complete && img.naturalWidth > 0));
    await alice.page.screenshot({ path: path.join(outputDir, "screenshot.png") });

    const phone = await join(browser, server.baseURL, "carol", { viewport: { width: 390, height: 780 }, colorScheme: "dark" });
    await phone.message(GROUP, "seven hours of sun").waitFor();
    await phone.page.waitForFunction(() => [...document.querySelectorAll("#messages img")].every((img) => img.complete && img.naturalWidth > 0));
    await phone.page.screenshot({ path: path.join(outputDir, "screenshot-phone-dark.png") });

    for (const each of [alice, bob, phone]) {
      await each.context.close();
      each.assertHealthy();
    }
  });
});

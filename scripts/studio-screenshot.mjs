// studio-screenshot.mjs: the page of `tintpick studio` on the sample
// sequence, photographed; run through scripts/studio-screenshot.sh.

import { missing, launchBrowser, startStudio, stopAll, openPage, settled } from "../tests/studio/harness.mjs";

const out = process.argv[2];
const why = missing();
if (why) {
  console.log("skipped: " + why);
  process.exit(77);
}
const browser = await launchBrowser();
try {
  // Shown as a user would type it from the top of the repository.
  const studio = await startStudio(["samples/shot/sunset.%04d.png", "tint.%04d.png",
                                    "--point", "1:130,210;24:470,120", "--radius", "40", "--mode", "all"],
                                   { argv0: "build/release/tintpick" });
  if (!studio.url) throw new Error("the studio did not start: " + studio.stderr);
  const page = await openPage(browser, studio.url, { width: 1440, height: 860 });
  await page.evaluate(() => window.studio.setMode("both"));
  await page.evaluate(() => window.studio.goToFrame(11));
  await settled(page, 2);
  await page.evaluate(() => window.studio.fit());
  // The pointer over the sky, for the readout.
  const box = await page.locator("#canvas").boundingBox();
  await page.mouse.move(box.x + box.width * 0.7, box.y + box.height * 0.3);
  await settled(page);
  await page.screenshot({ path: out });
  console.log("wrote " + out);
} finally {
  await stopAll();
  await browser.close();
}

// studio_latency.mjs: how long tintpick studio's page takes from a control
// change to the frame that shows the module's new picture, on a 4K frame,
// in headless chromium (tests/studio/harness.mjs), against the same page
// fetching and drawing the input picture of the same size (the transport
// and drawing alone, no render), in alternating rounds.
//
//   TINTPICK=build/release/tintpick node bench/studio_latency.mjs [ROUNDS]
//
// Two cases: one change at a time (the radius typed in its field, a wait
// for the picture), and a slider moved fast (60 changes 8 ms apart), for
// which it says how many renders ran (the rest were dropped, not queued)
// and the time from the last change to its picture. Prints a Markdown
// table of medians and the ratio to the baseline.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { W, H, writePlate } from "./studio_plate.mjs";
import { missing, launchBrowser, startStudio, stopAll, openPage, settled } from "../tests/studio/harness.mjs";

const rounds = Number(process.argv[2] || 15);
const why = missing();
if (why) {
  console.log("(skipped: " + why + ")");
  process.exit(0);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "studio-bench-"));
writePlate(dir);

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const p90 = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * 0.9))]; };

const browser = await launchBrowser();
try {
  const studio = await startStudio(["plate.png", "--point", "1900,1000", "--radius", "40", "--blend", "0.5"], { cwd: dir });
  const page = await openPage(browser, studio.url, { width: 1600, height: 900 });

  // The baseline: the same page fetches the input picture and draws it as
  // it draws a render: the bytes, an ImageData, a canvas, the view, the
  // next frame.
  const baseline = () => page.evaluate(async () => {
    const t0 = performance.now();
    const r = await fetch("api/input?index=0", { cache: "no-store" });
    const buffer = await r.arrayBuffer();
    const n = new DataView(buffer).getUint32(0, true);
    const json = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, n)));
    const c = document.createElement("canvas");
    c.width = json.width;
    c.height = json.height;
    c.getContext("2d").putImageData(new ImageData(new Uint8ClampedArray(buffer, 4 + n), json.width, json.height), 0, 0);
    const view = document.getElementById("canvas");
    view.getContext("2d").drawImage(c, 0, 0, view.width, view.height);
    await new Promise((resolve) => requestAnimationFrame(resolve));
    return performance.now() - t0;
  });

  const one = [], base = [], renderMs = [];
  for (let r = 0; r < rounds; r++) {
    base.push(await baseline());
    const before = await page.evaluate(() => window.studio.state.latencies.length);
    await page.fill('[name="c2"]', String(41 + (r % 30)));
    await page.press('[name="c2"]', "Enter");
    await page.waitForFunction((n) => window.studio.state.latencies.length > n && window.studio.idle(), before);
    one.push(await page.evaluate(() => window.studio.state.latencies.at(-1)));
    renderMs.push(await page.evaluate(() => window.studio.state.result.json.renderMs));
  }

  // A slider moved fast: 60 input events 8 ms apart.
  const burst = [], burstRenders = [];
  for (let r = 0; r < Math.max(3, Math.floor(rounds / 3)); r++) {
    await settled(page);
    const before = await page.evaluate(() => ({ n: window.studio.rendersDone(), l: window.studio.state.latencies.length }));
    const started = Date.now();
    await page.evaluate(async (r) => {
      const range = document.querySelector('[name="c2range"]');
      for (let i = 0; i < 60; i++) {
        range.value = String(5 + ((i + r * 7) % 40));
        range.dispatchEvent(new Event("input"));
        await new Promise((res) => setTimeout(res, 8));
      }
      window.lastChange = performance.now();
    }, r);
    await settled(page, before.n + 1);
    const after = await page.evaluate(() => window.studio.rendersDone());
    // The picture of the last change: its latency counts from the oldest
    // change it covers, the last change's own time is less.
    const tail = await page.evaluate(() => window.studio.state.latencies.at(-1));
    burst.push(tail);
    burstRenders.push(after - before.n);
    if (Date.now() - started > 60000) break;
  }

  const cpus = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  console.log(`Studio latency on a ${W} x ${H} frame (blend 0.5), headless chromium, ${cpus} CPUs, ${rounds} rounds; medians:`);
  console.log();
  console.log("| Case | Change to picture | p90 | vs fetching and drawing the input (" + median(base).toFixed(0) + " ms) | Module render |");
  console.log("|---|---|---|---|---|");
  console.log(`| one change | ${median(one).toFixed(0)} ms | ${p90(one).toFixed(0)} ms | ${(median(one) / median(base)).toFixed(2)} × | ${median(renderMs).toFixed(1)} ms |`);
  console.log(`| 60 changes in 0.5 s | ${median(burst).toFixed(0)} ms after the oldest change the last picture covers | ${p90(burst).toFixed(0)} ms | ${(median(burst) / median(base)).toFixed(2)} × | ${median(burstRenders)} renders of 60 changes |`);
  await page.close();
} finally {
  await stopAll();
  await browser.close();
  fs.rmSync(dir, { recursive: true, force: true });
}

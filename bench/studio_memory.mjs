// studio_memory.mjs: the resident memory of tintpick studio on a 4K still
// through a user's steps, against `tintpick render` of the same picture
// (its peak, from /usr/bin/time) and against the picture's own 8-bit frame
// (3840 x 2160 x 4 bytes).
//
//   TINTPICK=build/release/tintpick node bench/studio_memory.mjs
//
// Steps, each followed by a second of rest before the figure is read
// (VmRSS of the studio's process, and VmHWM, its peak so far): started;
// the page loaded; ten changes of the radius, each waited for; one drag
// of the radius on the picture; 60 renders asked for at once from 60
// requests of their own (as many pages would). Prints a Markdown table.

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { W, H, writePlate } from "./studio_plate.mjs";
import { missing, launchBrowser, startStudio, stopAll, openPage, settled } from "../tests/studio/harness.mjs";

const why = missing();
if (why) {
  console.log("(skipped: " + why + ")");
  process.exit(0);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "studio-memory-"));
writePlate(dir);
const frameMb = W * H * 4 / 1048576;

const mb = (kb) => kb / 1024;
function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(status.match(new RegExp(name + ":\\s+(\\d+) kB"))[1]);
  return { rss: mb(field("VmRSS")), peak: mb(field("VmHWM")) };
}
const rest = () => new Promise((r) => setTimeout(r, 1000));

// The command's peak on the same picture, the same controls.
let commandPeak = null;
if (fs.existsSync("/usr/bin/time")) {
  const r = spawnSync("/usr/bin/time", ["-v", path.resolve(process.env.TINTPICK), "render", "plate.png", "out.png",
                                        "--point", "1900,1000", "--radius", "40", "--blend", "0.5"],
                      { cwd: dir, encoding: "utf8" });
  const m = r.stderr.match(/Maximum resident set size \(kbytes\): (\d+)/);
  if (m) commandPeak = mb(Number(m[1]));
}

const browser = await launchBrowser();
const rows = [];
try {
  const studio = await startStudio(["plate.png", "--point", "1900,1000", "--radius", "40", "--blend", "0.5"], { cwd: dir });
  const pid = studio.child.pid;
  await rest();
  rows.push(["started", memory(pid)]);
  const page = await openPage(browser, studio.url, { width: 1600, height: 900 });
  await settled(page);
  await rest();
  rows.push(["page loaded", memory(pid)]);
  for (let i = 0; i < 10; i++) {
    const n = await page.evaluate(() => window.studio.rendersDone());
    await page.fill('[name="c2"]', String(41 + i));
    await page.press('[name="c2"]', "Enter");
    await settled(page, n + 1);
  }
  await rest();
  rows.push(["10 radius changes", memory(pid)]);
  const at = await page.evaluate(() => {
    const r = document.getElementById("canvas").getBoundingClientRect();
    const v = window.studio.state.view;
    return { x: r.left + (1900.5 - v.x) * v.scale, y: r.top + (1000.5 - v.y) * v.scale, scale: v.scale };
  });
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.mouse.move(at.x + 30, at.y + 40, { steps: 20 });
  await page.mouse.up();
  await settled(page);
  await rest();
  rows.push(["one drag of the radius", memory(pid)]);
  // 60 renders at once, each from a request of its own.
  await page.evaluate(async () => {
    await Promise.all(Array.from({ length: 60 }, (_, i) =>
      fetch("api/render?index=0", { method: "POST", headers: { "Content-Type": "text/plain" }, body: "2=" + (10 + i) })
        .then((r) => r.arrayBuffer())));
  });
  await rest();
  rows.push(["60 renders asked for at once", memory(pid)]);
  await new Promise((r) => setTimeout(r, 4000));
  rows.push(["5 s later, idle", memory(pid)]);
  await page.close();
} finally {
  await stopAll();
  await browser.close();
  fs.rmSync(dir, { recursive: true, force: true });
}

const cpus = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
console.log(`tintpick studio's resident memory on a ${W} x ${H} PNG still (blend 0.5), ${cpus} CPUs; ` +
            `one 8-bit frame is ${frameMb.toFixed(1)} MiB` +
            (commandPeak ? `; tintpick render of it peaks at ${commandPeak.toFixed(0)} MiB` : "") + ":");
console.log();
console.log("| After | Resident | Frames' worth | vs the command's peak | Peak so far |");
console.log("|---|---|---|---|---|");
for (const [step, m] of rows)
  console.log(`| ${step} | ${m.rss.toFixed(0)} MiB | ${(m.rss / frameMb).toFixed(1)} | ` +
              (commandPeak ? `${(m.rss / commandPeak).toFixed(2)} ×` : "–") + ` | ${m.peak.toFixed(0)} MiB |`);

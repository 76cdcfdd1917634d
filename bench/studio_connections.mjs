// studio_connections.mjs: whether tintpick studio answers the page while
// another program on the machine holds connections to its port that send
// nothing: the time of the page's requests (GET api/describe, then a
// render) with 300 such connections held and 60 more opened a second,
// against the same requests with none, in the same run.
//
//   TINTPICK=build/release/tintpick node bench/studio_connections.mjs [REQUESTS]
//
// A request not answered within 5 s counts as lost. Prints a Markdown
// table of medians, p90, the slowest, and the lost.

import http from "node:http";
import net from "node:net";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { writePng } from "../tests/studio/png.mjs";
import { startStudio, stopAll } from "../tests/studio/harness.mjs";

const count = Number(process.argv[2] || 40);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "studio-connections-"));
const rgba = new Uint8Array(640 * 400 * 4).map((_, i) => (i * 7) & 255);
writePng(path.join(dir, "plate.png"), 640, 400, rgba);

function timed(port, method, where, body) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const done = (ok) => resolve(ok ? Number(process.hrtime.bigint() - started) / 1e6 : null);
    const r = http.request({ host: "127.0.0.1", port, method, path: where, timeout: 5000 }, (res) => {
      res.resume();
      res.on("end", () => done(res.statusCode === 200));
    });
    r.on("timeout", () => { r.destroy(); });
    r.on("error", () => done(false));
    r.end(body);
  });
}

async function requests(studio) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const base = "/" + studio.token + "/api/";
    times.push(await timed(studio.port, "GET", base + "describe"));
    times.push(await timed(studio.port, "POST", base + "render?index=0", "2=" + (10 + (i % 20))));
    await new Promise((r) => setTimeout(r, 50));
  }
  return times;
}

const stats = (times) => {
  const ok = times.filter((t) => t !== null).sort((a, b) => a - b);
  const at = (q) => (ok.length ? ok[Math.min(ok.length - 1, Math.floor(ok.length * q))] : NaN);
  return { median: at(0.5), p90: at(0.9), most: ok.length ? ok[ok.length - 1] : NaN, lost: times.length - ok.length };
};

try {
  const studio = await startStudio(["plate.png"], { cwd: dir });
  const quiet = stats(await requests(studio));

  const idle = [];
  const open = (n) => {
    for (let i = 0; i < n; i++) {
      const s = net.connect(studio.port, "127.0.0.1");
      s.on("error", () => {});
      idle.push(s);
    }
  };
  open(300);
  const flood = setInterval(() => open(6), 100);
  await new Promise((r) => setTimeout(r, 500));
  const held = stats(await requests(studio));
  clearInterval(flood);
  for (const s of idle) s.destroy();
  const dropped = (studio.stderr.match(/dropped/g) || []).length > 0;
  await studio.stop();

  console.log(`tintpick studio's answers to ${2 * count} requests (GET api/describe and a render, in turn), ` +
              `${os.availableParallelism ? os.availableParallelism() : os.cpus().length} CPUs:`);
  console.log();
  console.log("| Other connections | Median | p90 | Slowest | Lost (no answer in 5 s) |");
  console.log("|---|---|---|---|---|");
  const row = (what, s) => console.log(`| ${what} | ${s.median.toFixed(2)} ms | ${s.p90.toFixed(2)} ms | ${s.most.toFixed(1)} ms | ${s.lost} |`);
  row("none", quiet);
  row("300 idle held, 60 more a second", held);
  console.log();
  console.log(`With them, the median is ${(held.median / quiet.median).toFixed(2)} × the median without; ` +
              `standard error ${dropped ? "said connections were dropped" : "said nothing of dropped connections"}.`);
} finally {
  await stopAll();
  fs.rmSync(dir, { recursive: true, force: true });
}

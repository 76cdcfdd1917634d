// harness.mjs: starting tintpick studio and a browser on its page, for the
// tests and for scripts/studio-screenshot.sh.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);

// Chromium: $TINTPICK_CHROMIUM, else chromium (or chromium-browser) on
// PATH; null when there is none.
export function findChromium() {
  if (process.env.TINTPICK_CHROMIUM) return process.env.TINTPICK_CHROMIUM;
  for (const name of ["chromium", "chromium-browser"])
    for (const dir of (process.env.PATH || "").split(":")) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch (e) {}
    }
  return null;
}

// playwright-core from tests/studio/node_modules; null when it is not
// installed (scripts/setup.sh installs it).
export function findPlaywright() {
  try {
    return require("playwright-core");
  } catch (e) {
    return null;
  }
}

// Why the page tests cannot run here, or "" when they can.
export function missing() {
  if (!findChromium()) return "no chromium on PATH (Debian's chromium package; scripts/setup.sh installs it)";
  if (!findPlaywright()) return "no playwright-core in tests/studio/node_modules (scripts/setup.sh runs npm ci there)";
  return "";
}

export async function launchBrowser() {
  const { chromium } = findPlaywright();
  // Playwright starts it without its sandbox itself; no other flag here
  // changes what the page can do.
  return chromium.launch({
    executablePath: findChromium(),
    args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--no-first-run"],
  });
}

// Every studio started, for stopAll.
const started = [];

// Stops every studio still running (a test that failed half-way leaves its
// own), so that the test process can end.
export async function stopAll() {
  await Promise.all(started.map((s) => s.stop("SIGKILL")));
}

// Starts `tintpick studio ARGS` (tintpick: $TINTPICK) and waits for the
// address it prints.
export function startStudio(args, options = {}) {
  const tool = process.env.TINTPICK;
  if (!tool) throw new Error("set TINTPICK to the tintpick executable (ctest sets it)");
  // options.argv0: how the command is typed, which the page's command shows.
  const child = spawn(tool, ["studio", "--no-browser", ...args], {
    cwd: options.cwd, env: Object.assign({}, process.env, options.env || {}), argv0: options.argv0,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const studio = { child, stdout: "", stderr: "", exited: null };
  started.push(studio);
  child.stdout.on("data", (d) => { studio.stdout += d; });
  child.stderr.on("data", (d) => { studio.stderr += d; });
  studio.ended = new Promise((resolve) => child.on("exit", (code, signal) => {
    studio.exited = { code, signal };
    resolve(studio.exited);
  }));
  studio.stop = async (signal = "SIGINT") => {
    if (!studio.exited) child.kill(signal);
    return studio.ended;
  };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no address within 20 s: " + studio.stderr)), 20000);
    const look = () => {
      const m = studio.stdout.match(/http:\/\/127\.0\.0\.1:(\d+)\/([0-9a-f]+)\//);
      if (m) {
        clearTimeout(timer);
        Object.assign(studio, { url: m[0], port: Number(m[1]), token: m[2] });
        resolve(studio);
      }
    };
    child.stdout.on("data", look);
    studio.ended.then((e) => {
      clearTimeout(timer);
      if (!studio.url) resolve(studio);  // ended at once: the caller looks at why
    });
  });
}

// Runs `command` in bash in `cwd`; throws with its output when it fails.
export function shell(command, cwd, env = {}) {
  const r = spawnSync("bash", ["-c", command], { cwd, env: Object.assign({}, process.env, env), encoding: "utf8" });
  if (r.status !== 0) throw new Error("`" + command + "` exited " + r.status + ":\n" + r.stdout + r.stderr);
  return r;
}

// Opens the studio's page and waits for its first render.
export async function openPage(browser, url, viewport = { width: 1280, height: 800 }) {
  const page = await browser.newPage({ viewport });
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e.message));
  await page.goto(url);
  await page.waitForFunction(() => window.studio && window.studio.rendersDone() > 0, null, { timeout: 20000 });
  return page;
}

// Waits until the page has no render in flight or pending and has drawn
// at least `renders` pictures.
export async function settled(page, renders = 0) {
  await page.waitForFunction((n) => window.studio.idle() && window.studio.rendersDone() >= n, renders, { timeout: 20000 });
}

// The RGBA bytes of the page's last rendered picture (or its input).
export async function pageBytes(page, which = "result") {
  const b64 = await page.evaluate((w) => {
    const rgba = window.studio.bytes(w);
    let s = "";
    for (let i = 0; i < rgba.length; i += 0x8000) s += String.fromCharCode.apply(null, rgba.subarray(i, i + 0x8000));
    return btoa(s);
  }, which);
  return Buffer.from(b64, "base64");
}

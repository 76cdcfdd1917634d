// studio.test.mjs: tintpick studio in a real browser (Debian's chromium,
// driven by playwright-core), as a user works it: the point placed by
// clicks at several zooms, the radius by a drag, every control of Tintpick
// and of another module changing the picture, the picture equal byte for
// byte to what the command the page shows writes (and the Python call, and
// the page's own Render), keyframes there and back, requests the server
// must refuse, and Ctrl-C. Run by CTest with TINTPICK (the tintpick
// executable), OTHER_MODULE and, when the Python package is built,
// TINTPICK_PYTHONPATH, TINTPICK_PYTHON (the Python it is built for) and
// TINTPICK_MODULE set; exits 77 (skipped) when
// chromium or playwright-core is missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { writePng, readPng } from "./png.mjs";
import { missing, launchBrowser, startStudio, stopAll, openPage, settled, pageBytes, shell } from "./harness.mjs";

const why = missing();
if (why) {
  console.log("skipped: " + why);
  process.exit(77);
}

// The Python the package was built for (ctest says), else python3 on PATH.
const pythonExe = process.env.TINTPICK_PYTHON || "python3";
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "studio-test-"));
let browser;

before(async () => { browser = await launchBrowser(); });
const servers = [];
after(async () => {
  await stopAll();
  for (const s of servers) s.close();
  await browser.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// Opaque, every pixel its own colour: red 4x, green 5y.
function gradient(width, height) {
  const rgba = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      rgba.set([x * 4 & 255, y * 5 & 255, (x * 7 + y * 3) & 255, 255], i);
    }
  return rgba;
}

// Alpha rising from 0 on the left, colour everywhere, so that every mode,
// maintained alpha and blend each give another picture.
function translucent(width, height, seed = 0) {
  const rgba = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++)
      rgba.set([(x * 5 + seed * 40) & 255, (y * 6 + 30) & 255, (200 - x * 2 + seed * 9) & 255,
                Math.min(255, Math.max(0, x * 6 - 20))], (y * width + x) * 4);
  return rgba;
}

const sha = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");
const file = (name) => path.join(dir, name);
writePng(file("grad.png"), 64, 48, gradient(64, 48));
writePng(file("alpha.png"), 64, 48, translucent(64, 48));
for (let f = 1; f <= 5; f++) writePng(file("seq." + String(f).padStart(4, "0") + ".png"), 40, 30, translucent(40, 30, f));

// Where the middle of picture pixel (x, y) plus (dx, dy) is on the screen.
async function screenOf(page, x, y, dx = 0.5, dy = 0.5) {
  return page.evaluate(([x, y, dx, dy]) => {
    const r = document.getElementById("canvas").getBoundingClientRect();
    const v = window.studio.state.view;
    return { x: r.left + (x + dx - v.x) * v.scale, y: r.top + (y + dy - v.y) * v.scale };
  }, [x, y, dx, dy]);
}

async function renderAfter(page, action) {
  const n = await page.evaluate(() => window.studio.rendersDone());
  await action();
  await settled(page, n + 1);
}

// Closes a page, which must have thrown nothing on the way.
async function closePage(page) {
  assert.deepEqual(page.errors || [], [], "the page threw");
  await page.close();
}

const text = (page, id) => page.evaluate((id) => document.getElementById(id).textContent, id);

test("a click at picture pixel (x, y) places the point at (x, y), at several zooms", async () => {
  const studio = await startStudio(["grad.png"], { cwd: dir });
  const page = await openPage(browser, studio.url);
  await page.evaluate(() => window.studio.setMode("input"));
  // Zoomed out, fitted, 1:1 and in, the pixel anywhere on the screen, the
  // pointer at its middle and near its edges.
  const views = [
    { scale: 0.75, x: -20, y: -10, pixel: [5, 40], within: [0.5, 0.5] },
    { fit: true, pixel: [63, 0], within: [0.9, 0.1] },
    { scale: 1, x: 0, y: 0, pixel: [0, 47], within: [0.1, 0.9] },
    { scale: 3, x: 10.25, y: 5.5, pixel: [33, 21], within: [0.2, 0.8] },
    { scale: 8, x: 40, y: 30, pixel: [47, 38], within: [0.95, 0.05] },
    { scale: 17.5, x: 12.3, y: 17.9, pixel: [20, 25], within: [0.5, 0.5] },
  ];
  const picture = gradient(64, 48);
  for (const v of views) {
    if (v.fit) await page.evaluate(() => window.studio.fit());
    else await page.evaluate((v) => window.studio.setView(v.scale, v.x, v.y), v);
    const [x, y] = v.pixel;
    const at = await screenOf(page, x, y, ...v.within);
    await page.mouse.move(at.x, at.y);
    assert.equal(await text(page, "position"), `x ${x}, y ${y}`, JSON.stringify(v));
    const i = (y * 64 + x) * 4;
    assert.equal(await text(page, "inValues"), `R ${picture[i]} G ${picture[i + 1]} B ${picture[i + 2]} A 255`);
    if ((await page.evaluate(() => window.studio.state.view.scale)) >= 1) {
      // What is drawn there is that pixel, so the mapping and the drawing agree.
      const drawn = await page.evaluate(([sx, sy]) => {
        const c = document.getElementById("canvas"), r = c.getBoundingClientRect(), dpr = window.devicePixelRatio;
        return Array.from(c.getContext("2d").getImageData(Math.floor((sx - r.left) * dpr), Math.floor((sy - r.top) * dpr), 1, 1).data);
      }, [at.x, at.y]);
      assert.deepEqual(drawn, Array.from(picture.subarray(i, i + 4)), JSON.stringify(v));
    }
    await renderAfter(page, () => page.mouse.click(at.x, at.y));
    assert.equal(await page.evaluate(() => window.studio.controlText(1)), `${x},${y}`, JSON.stringify(v));
    assert.match(await text(page, "command"), new RegExp(` --point ${x},${y}( |$)`));
  }
  assert.deepEqual(page.errors, []);
  await closePage(page);
  assert.deepEqual(await studio.stop(), { code: 0, signal: null });
});

test("a drag from the point sets the radius, and a drag of the rim alone keeps the point", async () => {
  const studio = await startStudio(["grad.png"], { cwd: dir });
  const page = await openPage(browser, studio.url);
  await page.evaluate(() => window.studio.setView(6, 0, 0));
  const from = await screenOf(page, 20, 20);
  const to = await screenOf(page, 20 + 30, 20 + 40);  // 50 pixels away
  await renderAfter(page, async () => {
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 8 });
    await page.mouse.up();
  });
  assert.equal(await page.evaluate(() => window.studio.controlText(1)), "20,20");
  assert.equal(await page.evaluate(() => window.studio.controlText(2)), "50");
  assert.match(await text(page, "command"), / --point 20,20 --radius 50$/);

  // The rim lies 0.8 pixel beyond the radius; pressing on it and letting
  // go 12.5 pixels further in leaves the point where it was.
  const rim = await screenOf(page, 20 + 50.8, 20, 0.5, 0.5);
  const inward = await screenOf(page, 20 + 38.3, 20, 0.5, 0.5);
  await renderAfter(page, async () => {
    await page.mouse.move(rim.x, rim.y);
    await page.mouse.down();
    await page.mouse.move(inward.x, inward.y, { steps: 4 });
    await page.mouse.up();
  });
  assert.equal(await page.evaluate(() => window.studio.controlText(1)), "20,20");
  assert.equal(await page.evaluate(() => window.studio.controlText(2)), "38.3");
  await closePage(page);
  await studio.stop();
});

// Sets a control through its form field as a user does.
async function setField(page, name, value) {
  const field = page.locator(`[name="${name}"]`);
  const type = await field.evaluate((e) => e.type || e.tagName);
  if (type === "checkbox") await (value ? field.check() : field.uncheck());
  else if (type === "select-one") await field.selectOption(String(value));
  else await field.fill(String(value)), await field.press("Enter");
}

test("each of Tintpick's controls changes the picture, and the command that gives it is shown", async () => {
  const studio = await startStudio(["alpha.png"], { cwd: dir });
  const page = await openPage(browser, studio.url);
  await page.evaluate(() => window.studio.setMode("result"));
  const steps = [
    ["c1x", 5, "--point 5,50"], ["c1y", 20, "--point 5,20"], ["c2", 18, "--radius 18"],
    ["c3", 2, "--mode all"], ["c3", 3, "--mode all-premultiplied"], ["c3", 4, "--mode including-alpha"],
    ["c4", true, "--maintain-alpha"], ["c5", 0.25, "--blend 0.25"],
  ];
  let last = sha(await pageBytes(page));
  for (const [name, value, flag] of steps) {
    await renderAfter(page, () => setField(page, name, value));
    const now = sha(await pageBytes(page));
    assert.notEqual(now, last, `${name} = ${value} changed nothing`);
    last = now;
    assert.ok((await text(page, "command")).includes(flag), `${flag} in ${await text(page, "command")}`);
  }
  // The fill colour shown is the module's own, with its values.
  assert.match(await text(page, "fillValues"), /^R \d+ G \d+ B \d+ A \d+ #[0-9A-F]{6}$/i);
  await closePage(page);
  await studio.stop();
});

test("the page's picture is byte for byte what its command, its Python call and its Render write", async () => {
  const studio = await startStudio(["alpha.png", "out.png", "--mode", "all"], { cwd: dir });
  const page = await openPage(browser, studio.url);
  await page.evaluate(() => window.studio.setView(4, 0, 0));
  const at = await screenOf(page, 37, 22);
  await renderAfter(page, () => page.mouse.click(at.x, at.y));
  for (const [name, value] of [["c2", 7.5], ["c4", true], ["c5", 0.3]])
    await renderAfter(page, () => setField(page, name, value));
  const shown = await pageBytes(page);
  const command = await text(page, "command");
  assert.equal(command, `${process.env.TINTPICK} render alpha.png out.png --point 37,22 --radius 7.5 --mode all --maintain-alpha --blend 0.3`);

  shell(command.replace(" out.png ", " by-command.png "), dir);
  assert.equal(sha(readPng(file("by-command.png")).rgba), sha(shown), "the command's file differs from the page");

  if (process.env.TINTPICK_PYTHONPATH) {
    const python = (await text(page, "python")).replace('"out.png"', '"by-python.png"');
    fs.writeFileSync(file("call.py"), python);
    shell(pythonExe + " call.py", dir, { PYTHONPATH: process.env.TINTPICK_PYTHONPATH });
    assert.equal(sha(readPng(file("by-python.png")).rgba), sha(shown), "the Python call's file differs from the page");
  }

  await page.click("#render");
  await page.waitForFunction(() => window.studio.state.write && window.studio.state.write.state === "finished", null, { timeout: 30000 });
  const write = await page.evaluate(() => window.studio.state.write);
  assert.equal(write.exitCode, 0, write.lines.join("\n"));
  assert.equal(JSON.parse(write.report).succeeded, 1);
  assert.match(await text(page, "renderSummary"), /^written: 1 rendered, 0 failed/);
  assert.equal(sha(readPng(file("out.png")).rgba), sha(shown), "Render's file differs from the page");
  await closePage(page);
  await studio.stop();
});

test("another module's controls come from its own definitions, and the click places its point", async () => {
  const studio = await startStudio(["grad.png", "--module", process.env.OTHER_MODULE], { cwd: dir });
  const page = await openPage(browser, studio.url);
  const kinds = await page.evaluate(() => window.studio.state.info.controls.map((c) => c.kind + " " + c.name));
  assert.deepEqual(kinds, ["popup Channel", "slider Gain", "checkbox Invert", "point Centre"]);
  // Its render writes the values it received into every pixel: red
  // round(Gain * 50), green Channel * 10 + Invert, blue and alpha the point.
  const pixel = async () => Array.from((await pageBytes(page)).subarray(0, 4));
  assert.deepEqual(await pixel(), [50, 20, 4, 3]);
  await renderAfter(page, () => setField(page, "c2", 2));
  await renderAfter(page, () => setField(page, "c1", 3));
  await renderAfter(page, () => setField(page, "c3", true));
  await page.evaluate(() => window.studio.setView(5, 0, 0));
  const at = await screenOf(page, 10, 20);
  await renderAfter(page, () => page.mouse.click(at.x, at.y));
  assert.deepEqual(await pixel(), [100, 31, 10, 20]);
  const command = await text(page, "command");
  assert.ok(command.endsWith(` --set Channel=blue --set Gain=2 --set Invert=on --set Centre=10,20 --module ${process.env.OTHER_MODULE}`), command);
  shell(command.replace(" OUTPUT ", " other.png "), dir);
  assert.equal(sha(readPng(file("other.png")).rgba), sha(await pageBytes(page)));
  await closePage(page);
  await studio.stop();
});

test("keyframes: the command line's show on the timeline, keys set on the page give the command's keyframes, and every frame matches", async () => {
  const studio = await startStudio(["seq.%04d.png", "tint.%04d.png", "--radius", "1:10;5:30"], { cwd: dir });
  const page = await openPage(browser, studio.url);
  assert.equal(await page.evaluate(() => window.studio.controlText(2)), "1:10;5:30");
  // Between keys the server works the value out; the field shows it.
  await renderAfter(page, () => page.evaluate(() => window.studio.goToFrame(2)));
  assert.equal(await page.inputValue('[name="c2"]'), "20");

  // The point animated: a key at frame 2 and one at frame 4, by clicks.
  await page.evaluate(() => window.studio.setView(4, 0, 0));
  await renderAfter(page, () => page.evaluate(() => window.studio.goToFrame(1)));
  await renderAfter(page, () => page.click('.control[data-index="1"] button.key'));
  let at = await screenOf(page, 12, 7);
  await renderAfter(page, () => page.mouse.click(at.x, at.y));
  await renderAfter(page, () => page.evaluate(() => window.studio.goToFrame(3)));
  at = await screenOf(page, 30, 20);
  await renderAfter(page, () => page.mouse.click(at.x, at.y));
  assert.equal(await page.evaluate(() => window.studio.controlText(1)), "2:12,7;4:30,20");
  const command = await text(page, "command");
  // The frames named, so that the command renders those the page shows.
  assert.ok(command.endsWith(" render seq.%04d.png tint.%04d.png --frames 1-5 --point '2:12,7;4:30,20' --radius '1:10;5:30'"), command);

  // Each frame on the page is the file the command writes for it.
  shell(command.replace(" tint.%04d.png ", " cmd.%04d.png "), dir);
  for (let i = 0; i < 5; i++) {
    await renderAfter(page, () => page.evaluate((i) => window.studio.goToFrame(i), i));
    const name = "cmd." + String(i + 1).padStart(4, "0") + ".png";
    assert.equal(sha(readPng(file(name)).rgba), sha(await pageBytes(page)), name);
  }
  if (process.env.TINTPICK_PYTHONPATH) {
    fs.writeFileSync(file("keys.py"), (await text(page, "python")).replaceAll('"tint.%04d.png"', '"py.%04d.png"'));
    shell(pythonExe + " keys.py", dir, { PYTHONPATH: process.env.TINTPICK_PYTHONPATH });
    for (let f = 1; f <= 5; f++) {
      const n = String(f).padStart(4, "0");
      assert.equal(sha(readPng(file("py." + n + ".png")).rgba), sha(readPng(file("cmd." + n + ".png")).rgba), "Python frame " + f);
    }
  }

  // Render writes the five frames with progress and the report.
  await page.click("#render");
  await page.waitForFunction(() => window.studio.state.write && window.studio.state.write.state === "finished", null, { timeout: 30000 });
  const write = await page.evaluate(() => window.studio.state.write);
  assert.equal(write.done, 5);
  assert.equal(JSON.parse(write.report).succeeded, 5);
  for (let f = 1; f <= 5; f++) {
    const n = String(f).padStart(4, "0");
    assert.equal(sha(readPng(file("tint." + n + ".png")).rgba), sha(readPng(file("cmd." + n + ".png")).rgba), "Render frame " + f);
  }
  await closePage(page);
  await studio.stop();

  // And back: the studio started with the page's flags shows the same keys.
  const args = command.match(/--point '([^']*)' --radius '([^']*)'/);
  const again = await startStudio(["seq.%04d.png", "--point", args[1], "--radius", args[2]], { cwd: dir });
  const page2 = await openPage(browser, again.url);
  assert.equal(await page2.evaluate(() => window.studio.controlText(1)), "2:12,7;4:30,20");
  assert.equal(await page2.evaluate(() => window.studio.controlText(2)), "1:10;5:30");
  await closePage(page2);
  await again.stop();
});

test("an OpenEXR whose display window lies inside its data: the point is counted from the display window, as --point counts it", async (t) => {
  if (spawnSync("oiiotool", ["--help"]).error) return t.skip("no oiiotool (openimageio-tools) to make the file");
  // The data 64 x 48 from 0,0; the display window 40 x 30 from 8,4.
  shell("oiiotool grad.png --ch R,G,B --fullsize 40x30+8+4 -d half -o windows.exr", dir);
  const studio = await startStudio(["windows.exr"], { cwd: dir });
  const page = await openPage(browser, studio.url);
  await page.evaluate(() => { window.studio.setMode("input"); window.studio.setView(5, 0, 0); });
  const at = await screenOf(page, 20, 14);
  await page.mouse.move(at.x, at.y);
  assert.equal(await text(page, "position"), "x 12, y 10");
  await renderAfter(page, () => page.mouse.click(at.x, at.y));
  assert.equal(await page.evaluate(() => window.studio.controlText(1)), "12,10");
  const command = await text(page, "command");
  assert.ok(command.endsWith(" render windows.exr OUTPUT --point 12,10"), command);
  // The command's file, read back at 8 bits, is the page's picture.
  shell(command.replace(" OUTPUT ", " windows-out.exr ") + " && " + process.env.TINTPICK + " render windows-out.exr windows-back.png --blend 1 --depth 8", dir);
  assert.equal(sha(readPng(file("windows-back.png")).rgba), sha(await pageBytes(page)));
  await closePage(page);
  await studio.stop();
});

// One raw request, headers as given.
function request(port, method, requestPath, headers = {}, body = "") {
  return new Promise((resolve, reject) => {
    const r = http.request({ host: "127.0.0.1", port, method, path: requestPath, headers, setHost: !("Host" in headers) }, (res) => {
      let data = "";
      res.on("data", (d) => { data += d; });
      res.on("end", () => resolve({ status: res.statusCode, body: data }));
    });
    r.on("error", reject);
    r.end(body);
  });
}

test("requests without the token, for another host or from another site are refused, and nothing else is served", async () => {
  const studio = await startStudio(["grad.png", "refused.png"], { cwd: dir });
  const { port, token } = studio;
  const t = "/" + token;
  const cross = { "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty" };
  const cases = [
    // First, as only the first five refusals are told: a path that would
    // act on the terminal (CSI, a direction override) is told escaped.
    ["GET", "/%C2%9B31m%E2%80%AEx%1B", {}, 403, /token/],
    ["GET", "/", {}, 403, /token/],
    ["GET", "/api/describe", {}, 403, /token/],
    ["GET", "/" + token.replace(/^./, (c) => (c === "0" ? "1" : "0")) + "/api/describe", {}, 403, /token/],
    ["GET", "/" + token.slice(0, -1) + "/", {}, 403, /token/],
    ["GET", t + "x/api/describe", {}, 403, /token/],
    ["GET", t + "/api/describe", { Host: "evil.example:" + port }, 403, /host 'evil\.example/],
    ["GET", t + "/api/describe", { Host: "127.0.0.1" }, 403, /host/],
    ["GET", t + "/api/describe", { Host: "127.0.0.1.evil.example:" + port }, 403, /host/],
    ["POST", t + "/api/write", { Origin: "http://evil.example" }, 403, /another site/],
    ["POST", t + "/api/render?index=0", { "Sec-Fetch-Site": "cross-site" }, 403, /another site/],
    ["POST", t + "/api/write", { "Sec-Fetch-Site": "same-site" }, 403, /another site/],
    // Reads from another site are refused as writes are.
    ["GET", t + "/api/describe", cross, 403, /another site/],
    ["GET", t + "/api/describe", { Origin: "http://evil.example" }, 403, /another site/],
    ["GET", t + "/api/input?index=0", { "Sec-Fetch-Site": "same-site" }, 403, /another site/],
    ["GET", t + "/api/write/status", cross, 403, /another site/],
    ["GET", t + "/studio.js", { "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Dest": "script" }, 403, /another site/],
    // ...but a link to the page itself, or the file that opens the
    // browser, may lead to it: a top-level navigation, reading nothing.
    ["GET", t + "/", { "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document" }, 200, /<title>tintpick studio/],
    ["GET", t + "/", { "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "iframe" }, 403, /another site/],
    ["GET", t + "/api/describe", { "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document" }, 403, /another site/],
    // No GET changes anything: Render and Stop are POSTs alone.
    ["GET", t + "/api/write", {}, 404, /^/],
    ["GET", t + "/api/write/stop", {}, 404, /^/],
    ["GET", t + "/../../etc/passwd", {}, 404, /^(?![\s\S]*root:)/],
    ["GET", t + "/api/input?index=../../etc/passwd", {}, 400, /index=N/],
    ["GET", t + "/api/input?index=1", {}, 400, /no frame 1/],
    ["POST", t + "/api/render?index=0", {}, 400, /no control 9/, "9=1"],
    ["POST", t + "/api/render?index=0", {}, 400, /Sample Radius.*between 0.5 and 200/, "2=900"],
    // A value far out of range said briefly; a NUL cuts no message short.
    ["POST", t + "/api/render?index=0", {}, 400, /got 1e\+308"/, "2=1e308"],
    ["POST", t + "/api/render?index=0", {}, 400, /control 2 holds a control character: '1\\\\x00 and more'/, "2=1\0 and more"],
    ["GET", t + "/api/describe", { Host: "LOCALHOST:" + port }, 200, /"controls"/],
    ["GET", t + "/api/describe", {}, 200, /"controls"/],
  ];
  for (const [method, p, headers, status, body, content] of cases) {
    const r = await request(port, method, p, headers, content);
    assert.equal(r.status, status, `${method} ${p} ${JSON.stringify(headers)}: ${r.body}`);
    assert.match(r.body, body, `${method} ${p}`);
    if (status === 403) assert.ok(!r.body.includes(token), "a refusal must not give the token away");
  }
  // A value that is not UTF-8 is quoted back in valid JSON, its bytes as
  // the surrogates U+DC80..U+DCFF.
  const bytes = await new Promise((resolve, reject) => {
    const r = http.request({ host: "127.0.0.1", port, method: "POST", path: t + "/api/render?index=0" }, (res) => {
      const parts = [];
      res.on("data", (d) => parts.push(d));
      res.on("end", () => resolve(Buffer.concat(parts)));
    });
    r.on("error", reject);
    r.end(Buffer.from([0x32, 0x3d, 0x31, 0xff, 0xfe]));  // "2=1\xff\xfe"
  });
  assert.ok(bytes.every((b) => b < 0x80), "the answer holds bytes that are not ASCII");
  assert.match(JSON.parse(bytes.toString("utf8")).error, /'1\udcff\udcfe'/);

  // A page of another site in the same browser, which knows the address
  // and token even: it reads nothing, and its Render writes nothing.
  const other = http.createServer((req, res) => { res.setHeader("Content-Type", "text/html"); res.end("<p>elsewhere</p>"); });
  servers.push(other);
  await new Promise((r) => other.listen(0, "127.0.0.1", r));
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${other.address().port}/`);
  const tried = await page.evaluate(async (url) => {
    const read = await fetch(url + "api/describe").then(() => "read", (e) => "blocked");
    const write = await fetch(url + "api/write", { method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" }, body: "2=20" })
      .then(() => "sent", () => "blocked");
    return { read, write };
  }, studio.url);
  assert.equal(tried.read, "blocked");
  await new Promise((r) => setTimeout(r, 500));
  assert.ok(!fs.existsSync(file("refused.png")), "a page of another site made the studio write");
  // The user sees what was refused (the first few, then a count), made
  // safe for a terminal.
  assert.match(studio.stderr, /refused GET \/ from 127\.0\.0\.1: no token/);
  assert.ok(studio.stderr.includes("refused GET /\\u009b31m\\u202ex\\x1b from"), studio.stderr);
  assert.ok(!/[\x1b\u0080-\u009f\u202a-\u202e]/.test(studio.stderr), "raw control characters on standard error");
  await closePage(page);
  other.close();
  await studio.stop();
});

// 200 frames of a 4K plate of noise (one file, linked): a Render that runs
// long enough to be looked at, made once.
function longSequence() {
  const folder = file("long");
  if (!fs.existsSync(folder)) {
    const noise = new Uint8Array(3840 * 2160 * 4);
    crypto.randomFillSync(noise);
    fs.mkdirSync(folder);
    writePng(path.join(folder, "plate.png"), 3840, 2160, noise);
    for (let f = 1; f <= 200; f++) fs.symlinkSync("plate.png", path.join(folder, "in." + String(f).padStart(4, "0") + ".png"));
  }
  for (const f of fs.readdirSync(folder)) if (f.startsWith("out.")) fs.rmSync(path.join(folder, f));
  return folder;
}

test("Ctrl-C ends the studio at once, a page connected or not, and lets a Render's frames in flight finish; a taken port and a bad start are clear", async () => {
  const studio = await startStudio(["grad.png"], { cwd: dir });
  const page = await openPage(browser, studio.url);
  const started = Date.now();
  assert.deepEqual(await studio.stop("SIGINT"), { code: 0, signal: null });
  assert.ok(Date.now() - started < 3000, "Ctrl-C took " + (Date.now() - started) + " ms");
  assert.match(studio.stderr, /stopped by Interrupt/);
  await closePage(page);

  // Ctrl-C while Render runs: the frames in flight finish, no new one
  // starts, nothing half-written is left, and the exit is the command's.
  const busy = await startStudio(["in.%04d.png", "out.%04d.png"], { cwd: longSequence() });
  const busyPage = await openPage(browser, busy.url);
  await busyPage.click("#render");
  await busyPage.waitForFunction(() => window.studio.state.write && window.studio.state.write.done >= 2, null, { timeout: 60000 });
  assert.deepEqual(await busy.stop("SIGINT"), { code: 130, signal: null });
  assert.match(busy.stderr, /the Render's frames in flight finish first/);
  const left = fs.readdirSync(file("long"));
  const written = left.filter((f) => /^out\.\d{4}\.png$/.test(f));
  assert.ok(written.length >= 2 && written.length < 200, written.length + " frames written");
  assert.deepEqual(left.filter((f) => f.startsWith(".")), [], "temporary files left behind");
  for (const f of written) {
    const bytes = fs.readFileSync(file("long/" + f));
    assert.equal(bytes.toString("latin1", bytes.length - 8, bytes.length - 4), "IEND", f + " does not end whole");
  }
  await closePage(busyPage);

  const first = await startStudio(["grad.png"], { cwd: dir });
  const second = await startStudio(["grad.png", "--port", String(first.port)], { cwd: dir });
  assert.deepEqual(await second.ended, { code: 1, signal: null });
  assert.match(second.stderr, new RegExp(`port ${first.port} on 127\\.0\\.0\\.1 is taken by another program`));
  assert.deepEqual(await first.stop("SIGTERM"), { code: 0, signal: null });

  for (const [args, code, message] of [
    [["missing.png", "grad.png"], 1, /missing\.png/],
    [["grad.png", "grad.png"], 2, /is the input/],
    [["grad.png", "--radius", "1:4;9:8"], 2, /keyframes|frame/],
    [["grad.png", "--module", "nothing.so"], 3, /nothing\.so/],
  ]) {
    const s = await startStudio(args, { cwd: dir });
    assert.equal((await s.ended).code, code, args.join(" ") + ": " + s.stderr);
    assert.match(s.stderr, message);
  }
});

// The tester's drag: pressed at the point, moved in 8 steps, let go.
async function dragRadius(page, from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 8 });
  await page.mouse.up();
}

const bannerShown = (page) => page.evaluate(() => !document.getElementById("banner").hidden);

test("a fetch the page gives up is no dead server; the banner moves nothing and its advice keeps the settings", async () => {
  writePng(file("wide.png"), 640, 400, translucent(640, 400));
  const studio = await startStudio(["wide.png", "--radius", "12"], { cwd: dir });
  const page = await openPage(browser, studio.url);
  await page.evaluate(() => window.studio.setView(1, 0, 0));
  // The whole picture of each render held back, so that the next change
  // gives it up before its answer begins (ERR_ABORTED), every time.
  await page.route("**/api/result*", async (route) => {
    await new Promise((r) => setTimeout(r, 400));
    await route.continue().catch(() => {});
  });
  for (let i = 0; i < 4; i++) {
    const from = await screenOf(page, 100 + 40 * i, 150);
    const to = await screenOf(page, 100 + 40 * i + 30, 150 + 40);
    await renderAfter(page, () => dragRadius(page, from, to));
    assert.equal(await page.evaluate(() => window.studio.controlText(2)), "50");
  }
  await page.fill('[name="c2"]', "17");
  await page.press('[name="c2"]', "Enter");
  await page.fill('[name="c2"]', "18");
  await page.press('[name="c2"]', "Enter");
  await settled(page);
  await new Promise((r) => setTimeout(r, 800));
  assert.equal(await bannerShown(page), false, "a banner for a fetch the page gave up itself");
  await page.unroute("**/api/result*");

  // The studio stopped: the banner says so over the picture, the picture
  // stays where it was under the pointer, and it gives the command that
  // starts the studio again from the settings on the page.
  const before = await page.evaluate(() => JSON.stringify(document.getElementById("canvas").getBoundingClientRect()));
  await studio.stop();
  await page.fill('[name="c2"]', "21");
  await page.press('[name="c2"]', "Enter");
  await page.waitForFunction(() => !document.getElementById("banner").hidden, null, { timeout: 10000 });
  assert.equal(await page.evaluate(() => JSON.stringify(document.getElementById("canvas").getBoundingClientRect())), before);
  assert.match(await text(page, "bannerText"), /not answering.*settings are still on this page/);
  assert.match(await text(page, "bannerCommand"), /^\S*tintpick studio wide\.png --point 220,150 --radius 18$/);
  assert.equal(await page.evaluate(() => window.studio.controlText(2)), "21", "the setting made while it was down is kept");
  await closePage(page);
});

test("a file changed on disk is read again and shown, Render writes only what the page showed, and frames added on disk are not rendered", async () => {
  writePng(file("live.png"), 32, 24, translucent(32, 24, 0));
  const studio = await startStudio(["live.png", "live-out.png", "--mode", "all"], { cwd: dir });
  const page = await openPage(browser, studio.url);
  await settled(page);
  // Written again on disk: the page's check reads it again, says so, and
  // the picture is the new file's.
  writePng(file("live.png"), 32, 24, translucent(32, 24, 3));
  await page.waitForFunction(() => window.studio.state.notes.some((n) => /changed on disk/.test(n)), null, { timeout: 10000 });
  await settled(page);
  assert.equal(sha(await pageBytes(page, "input")), sha(translucent(32, 24, 3)));
  assert.match(await text(page, "warnings"), /note: live\.png changed on disk at .*: the page shows it as it is now/);
  shell((await text(page, "command")).replace(" live-out.png ", " live-cmd.png "), dir);
  assert.equal(sha(readPng(file("live-cmd.png")).rgba), sha(await pageBytes(page)));

  // Changed again just before Render: Render says so and writes nothing;
  // the page shows the new file, and Render then writes its picture.
  writePng(file("live.png"), 32, 24, translucent(32, 24, 5));
  // Clicked at once, before the page's own look at the file (every 1.5 s)
  // can come between.
  const shown = await page.evaluate(() => {
    document.getElementById("render").click();
    return window.studio.state.input.generation;
  });
  await page.waitForFunction(() => /changed on disk/.test(document.getElementById("renderSummary").textContent), null, { timeout: 10000 });
  assert.ok(!fs.existsSync(file("live-out.png")), "Render wrote from a file the page had not shown");
  // The page reads the file again after Render's answer: a newer read, and
  // its render.
  await page.waitForFunction((before) => window.studio.state.input.generation !== before
    && window.studio.state.input.generation === window.studio.state.result.json.inputGeneration && window.studio.idle(),
  shown, { timeout: 10000 });
  assert.equal(sha(await pageBytes(page, "input")), sha(translucent(32, 24, 5)));
  await page.click("#render");
  await page.waitForFunction(() => window.studio.state.write && window.studio.state.write.state === "finished", null, { timeout: 30000 });
  assert.equal(sha(readPng(file("live-out.png")).rgba), sha(await pageBytes(page)));
  await closePage(page);
  await studio.stop();

  // A sequence: a frame added on disk after the start is not the page's,
  // and neither the command nor Render renders it.
  fs.mkdirSync(file("grow"));
  for (let f = 1; f <= 3; f++) writePng(file("grow/in." + f + ".png"), 16, 12, translucent(16, 12, f));
  const seq = await startStudio(["in.%d.png", "out.%d.png"], { cwd: file("grow") });
  const seqPage = await openPage(browser, seq.url);
  writePng(file("grow/in.4.png"), 16, 12, translucent(16, 12, 4));
  assert.match(await text(seqPage, "command"), / render in\.%d\.png out\.%d\.png --frames 1-3$/);
  await seqPage.click("#render");
  await seqPage.waitForFunction(() => window.studio.state.write && window.studio.state.write.state === "finished", null, { timeout: 30000 });
  const write = await seqPage.evaluate(() => window.studio.state.write);
  assert.deepEqual([write.done, write.frames, JSON.parse(write.report).succeeded], [3, 3, 3]);
  assert.deepEqual(fs.readdirSync(file("grow")).filter((f) => f.startsWith("out.")).sort(), ["out.1.png", "out.2.png", "out.3.png"]);
  await closePage(seqPage);
  await seq.stop();
});

test("the notes and warnings the command prints are on the page as it words them, and a frame that cannot be read shows as failed, its error an error", async (t) => {
  if (spawnSync("oiiotool", ["--help"]).error) return t.skip("no oiiotool (openimageio-tools) to make the file");
  // Half float, and values up to 2: processed at 8 bits, and clipped.
  shell("oiiotool grad.png --ch R,G,B,A -d half --mulc 2 -o bright.exr", dir);
  const studio = await startStudio(["bright.exr", "--radius", "5"], { cwd: dir });
  const page = await openPage(browser, studio.url);
  const shown = await page.evaluate(() => [...document.querySelectorAll("#warnings li")].map((li) => li.className + " " + li.textContent));
  assert.ok(shown.includes("note note: processed at 8 bits per channel; input is half float"), shown.join("\n"));
  assert.ok(shown.some((m) => /^warning warning: bright\.exr: \d+ pixels hold values outside 0\.\.1, clipped to 0\.\.1$/.test(m)), shown.join("\n"));
  // Each is a line the command prints for the same picture.
  const r = shell((await text(page, "command")).replace(" OUTPUT ", " bright-out.exr "), dir);
  for (const m of shown) assert.ok(r.stderr.includes("tintpick: " + m.slice(m.indexOf(" ") + 1) + "\n"), m + " is not what the command says:\n" + r.stderr);
  assert.equal(await page.evaluate(() => document.getElementById("errorsHead").hidden), true);
  await closePage(page);
  await studio.stop();

  // A frame cut short: its error, under Errors, and no picture of the
  // frame before under its number.
  fs.mkdirSync(file("cut"));
  for (let f = 1; f <= 3; f++) writePng(file("cut/in." + f + ".png"), 40, 30, translucent(40, 30, f));
  const whole = fs.readFileSync(file("cut/in.2.png"));
  fs.writeFileSync(file("cut/in.2.png"), whole.subarray(0, whole.length >> 1));
  const seq = await startStudio(["in.%d.png"], { cwd: file("cut") });
  const seqPage = await openPage(browser, seq.url);
  await seqPage.evaluate(() => { window.studio.setMode("input"); window.studio.setView(4, 0, 0); });
  assert.equal(await seqPage.evaluate(() => document.getElementById("fillBox").hidden), false);
  await seqPage.evaluate(() => window.studio.goToFrame(1));
  await seqPage.waitForFunction(() => window.studio.state.frameError !== "", null, { timeout: 10000 });
  assert.equal(await seqPage.evaluate(() => document.getElementById("fillBox").hidden), true, "the frame before's fill colour shown");
  assert.match(await text(seqPage, "errors"), /in\.2\.png/);
  assert.equal(await seqPage.evaluate(() => document.getElementById("errorsHead").hidden), false);
  assert.doesNotMatch(await text(seqPage, "warnings"), /in\.2\.png/);
  assert.equal(await text(seqPage, "frameNumber"), "2");
  // Where the picture was drawn, the frame before is not.
  const drawn = await seqPage.evaluate(() => {
    const c = document.getElementById("canvas"), g = c.getContext("2d"), dpr = window.devicePixelRatio;
    return Array.from(g.getImageData(Math.round(60 * dpr), Math.round(60 * dpr), 1, 1).data);
  });
  const before = translucent(40, 30, 1), i = (15 * 40 + 15) * 4;
  assert.notDeepEqual(drawn.slice(0, 3), Array.from(before.subarray(i, i + 3)));
  await seqPage.evaluate(() => window.studio.goToFrame(2));
  await seqPage.waitForFunction(() => window.studio.state.frameError === "" && window.studio.state.input.index === 2, null, { timeout: 10000 });
  await closePage(seqPage);
  await seq.stop();
});

test("names that start with '-' run as the command shows them, and an input named like an option is an input", async () => {
  fs.mkdirSync(file("dashes"));
  const folder = file("dashes");
  writePng(path.join(folder, "--module=x.png"), 20, 16, translucent(20, 16, 2));
  const studio = await startStudio(["--radius", "4", "--", "--module=x.png", "-out.png"], { cwd: folder });
  const page = await openPage(browser, studio.url);
  const command = await text(page, "command");
  assert.ok(command.endsWith(" render --radius 4 -- --module=x.png -out.png"), command);
  shell(command.replace(" -out.png", " -cmd.png"), folder);
  assert.equal(sha(readPng(path.join(folder, "-cmd.png")).rgba), sha(await pageBytes(page)));
  await page.click("#render");
  await page.waitForFunction(() => window.studio.state.write && window.studio.state.write.state === "finished", null, { timeout: 30000 });
  assert.equal((await page.evaluate(() => window.studio.state.write)).exitCode, 0);
  assert.equal(sha(readPng(path.join(folder, "-out.png")).rgba), sha(await pageBytes(page)));
  assert.match(await text(page, "python"), /render_file\("--module=x\.png", "-out\.png", radius=4\)/);
  await closePage(page);
  await studio.stop();
});

test("a change is undone, keyframes made one value come back, and a reload keeps the settings", async () => {
  const studio = await startStudio(["seq.%04d.png", "--point", "1:5,5;5:30,20"], { cwd: dir });
  const page = await openPage(browser, studio.url);
  await renderAfter(page, () => page.evaluate(() => window.studio.goToFrame(2)));
  // One click of the lit Key makes the keyframes one value: said, and
  // undone by Ctrl-Z.
  await renderAfter(page, () => page.click('.control[data-index="1"] button.key'));
  assert.equal(await page.evaluate(() => window.studio.controlText(1)), "17.5,12.5");
  assert.match(await text(page, "warnings"), /the 2 keyframes of Sample Point made one value, 17\.5,12\.5: Undo \(Ctrl-Z\) brings them back/);
  await renderAfter(page, () => page.keyboard.press("Control+z"));
  assert.equal(await page.evaluate(() => window.studio.controlText(1)), "1:5,5;5:30,20");
  assert.match(await text(page, "command"), /--point '1:5,5;5:30,20'/);
  // A slider moved is one step to undo, however many values it passed.
  await renderAfter(page, () => page.evaluate(() => {
    const range = document.querySelector('[name="c2range"]');
    for (const v of [12, 14, 16, 18]) { range.value = String(v); range.dispatchEvent(new Event("input")); }
  }));
  assert.equal(await page.evaluate(() => window.studio.controlText(2)), "18");
  await renderAfter(page, () => page.click("#undo"));
  assert.equal(await page.evaluate(() => window.studio.controlText(2)), "10");
  await renderAfter(page, () => page.click("#redo"));
  assert.equal(await page.evaluate(() => window.studio.controlText(2)), "18");

  // Reloaded: the same settings and frame, said so.
  await page.reload();
  await page.waitForFunction(() => window.studio && window.studio.rendersDone() > 0, null, { timeout: 20000 });
  assert.equal(await page.evaluate(() => window.studio.controlText(1)), "1:5,5;5:30,20");
  assert.equal(await page.evaluate(() => window.studio.controlText(2)), "18");
  assert.equal(await text(page, "frameNumber"), "3");
  assert.match(await text(page, "warnings"), /the settings are those this page had before it was reloaded/);
  await closePage(page);
  await studio.stop();
});

test("a value typed out of its control's range is refused where it is typed; a percent slider moves by 1 %", async () => {
  const studio = await startStudio(["alpha.png"], { cwd: dir });
  const page = await openPage(browser, studio.url);
  assert.equal(await page.getAttribute('[name="c5range"]', "step"), "0.01");
  await renderAfter(page, () => setField(page, "c5", 0.123));
  assert.match(await text(page, "command"), / --blend 0\.123$/);
  const n = await page.evaluate(() => window.studio.rendersDone());
  await setField(page, "c5", 1.5);
  assert.match(await text(page, "errors"), /'Blend With Original' must be between 0\.0 and 1\.0; got 1\.5/);
  assert.equal(await page.evaluate(() => document.querySelector('.control[data-index="5"]').classList.contains("invalid")), true);
  assert.equal(await page.evaluate(() => window.studio.controlText(5)), "0.123");
  assert.match(await page.evaluate(() => document.querySelector('.control[data-index="5"] .range').textContent), /^12 % /, "the label shows the value the control has");
  assert.equal(await page.evaluate(() => window.studio.rendersDone()), n, "a refused value rendered");
  await renderAfter(page, () => setField(page, "c5", 0.5));
  assert.equal(await text(page, "errors"), "");
  await closePage(page);
  await studio.stop();
  assert.match(spawnSync(process.env.TINTPICK, ["studio", "--help"], { encoding: "utf8" }).stdout, /--port PORT  /);
});

test("a Render shows, with its progress and Stop, on a page opened while it runs; its process holds none of the studio's descriptors", async () => {
  const folder = longSequence();
  const studio = await startStudio(["in.%04d.png", "out.%04d.png"], { cwd: folder });
  const first = await openPage(browser, studio.url);
  await first.click("#render");
  await first.close();
  const page = await openPage(browser, studio.url);
  await page.waitForFunction(() => window.studio.state.write && window.studio.state.write.state === "running" && window.studio.state.write.done >= 1, null, { timeout: 60000 });
  assert.equal(await page.evaluate(() => document.getElementById("stopRender").hidden), false);
  assert.match(await text(page, "renderSummary"), /^rendering: \d+ of 200 frames/);

  // The child: descriptors 0 to 2 (/dev/null, two pipes) and the files it
  // opens itself; no socket and no other pipe of the studio's.
  const children = fs.readdirSync(`/proc/${studio.child.pid}/task`).flatMap((t) =>
    fs.readFileSync(`/proc/${studio.child.pid}/task/${t}/children`, "utf8").split(" ").filter((p) => p));
  assert.equal(children.length, 1, "the Render's process");
  const fds = fs.readdirSync(`/proc/${children[0]}/fd`).map((fd) => [Number(fd), fs.readlinkSync(`/proc/${children[0]}/fd/${fd}`)]);
  assert.deepEqual(fds.filter(([, link]) => link.startsWith("socket:")), [], JSON.stringify(fds));
  assert.deepEqual(fds.filter(([fd, link]) => link.startsWith("pipe:") && fd > 2), [], JSON.stringify(fds));
  assert.equal(fds.find(([fd]) => fd === 0)[1], "/dev/null");

  await page.click("#stopRender");
  await page.waitForFunction(() => window.studio.state.write.state === "finished", null, { timeout: 60000 });
  const write = await page.evaluate(() => window.studio.state.write);
  assert.equal(write.exitCode, 130);
  assert.ok(write.done < 200, write.done + " frames done after Stop");
  await closePage(page);
  await studio.stop();
});

test("connections that ask nothing, held by another program, do not keep the page's requests out", async () => {
  const studio = await startStudio(["grad.png"], { cwd: dir });
  const idle = [];
  const open = (n) => {
    for (let i = 0; i < n; i++) {
      const socket = net.connect(studio.port, "127.0.0.1");
      socket.on("error", () => {});
      idle.push(socket);
    }
  };
  // 300 at once, then 60 a second, none sending a byte.
  open(300);
  const flood = setInterval(() => open(6), 100);
  try {
    await new Promise((r) => setTimeout(r, 300));
    const times = [];
    for (let i = 0; i < 20; i++) {
      const started = Date.now();
      const r = await request(studio.port, "GET", "/" + studio.token + "/api/describe");
      times.push(Date.now() - started);
      assert.equal(r.status, 200);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.ok(Math.max(...times) < 2000, "a request took " + Math.max(...times) + " ms");
    // And the page itself, in a browser.
    const page = await openPage(browser, studio.url);
    await closePage(page);
  } finally {
    clearInterval(flood);
    for (const s of idle) s.destroy();
  }
  assert.match(studio.stderr, /dropped a connection that sent no request within 5 s/);
  await studio.stop();
});

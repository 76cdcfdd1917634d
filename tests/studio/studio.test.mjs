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
import os from "node:os";
import path from "node:path";

import { writePng, readPng } from "./png.mjs";
import { missing, launchBrowser, startStudio, stopAll, openPage, settled, pageBytes, shell } from "./harness.mjs";

const why = missing();
if (why) {
  console.log("skipped: " + why);
  process.exit(77);
}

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
  await page.close();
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
  await page.close();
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
  await page.close();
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
    shell(`${process.env.TINTPICK_PYTHON || "python3"} call.py`, dir, { PYTHONPATH: process.env.TINTPICK_PYTHONPATH });
    assert.equal(sha(readPng(file("by-python.png")).rgba), sha(shown), "the Python call's file differs from the page");
  }

  await page.click("#render");
  await page.waitForFunction(() => window.studio.state.write && window.studio.state.write.state === "finished", null, { timeout: 30000 });
  const write = await page.evaluate(() => window.studio.state.write);
  assert.equal(write.exitCode, 0, write.lines.join("\n"));
  assert.equal(JSON.parse(write.report).succeeded, 1);
  assert.match(await text(page, "renderSummary"), /^written: 1 rendered, 0 failed/);
  assert.equal(sha(readPng(file("out.png")).rgba), sha(shown), "Render's file differs from the page");
  await page.close();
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
  await page.close();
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
  assert.ok(command.endsWith(" render seq.%04d.png tint.%04d.png --point '2:12,7;4:30,20' --radius '1:10;5:30'"), command);

  // Each frame on the page is the file the command writes for it.
  shell(command.replace(" tint.%04d.png ", " cmd.%04d.png "), dir);
  for (let i = 0; i < 5; i++) {
    await renderAfter(page, () => page.evaluate((i) => window.studio.goToFrame(i), i));
    const name = "cmd." + String(i + 1).padStart(4, "0") + ".png";
    assert.equal(sha(readPng(file(name)).rgba), sha(await pageBytes(page)), name);
  }
  if (process.env.TINTPICK_PYTHONPATH) {
    fs.writeFileSync(file("keys.py"), (await text(page, "python")).replaceAll('"tint.%04d.png"', '"py.%04d.png"'));
    shell(`${process.env.TINTPICK_PYTHON || "python3"} keys.py`, dir, { PYTHONPATH: process.env.TINTPICK_PYTHONPATH });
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
  await page.close();
  await studio.stop();

  // And back: the studio started with the page's flags shows the same keys.
  const args = command.match(/--point '([^']*)' --radius '([^']*)'/);
  const again = await startStudio(["seq.%04d.png", "--point", args[1], "--radius", args[2]], { cwd: dir });
  const page2 = await openPage(browser, again.url);
  assert.equal(await page2.evaluate(() => window.studio.controlText(1)), "2:12,7;4:30,20");
  assert.equal(await page2.evaluate(() => window.studio.controlText(2)), "1:10;5:30");
  await page2.close();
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
  await page.close();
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
  const cases = [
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
    ["GET", t + "/../../etc/passwd", {}, 404, /^(?![\s\S]*root:)/],
    ["GET", t + "/api/input?index=../../etc/passwd", {}, 400, /index=N/],
    ["GET", t + "/api/input?index=1", {}, 400, /no frame 1/],
    ["POST", t + "/api/render?index=0", {}, 400, /no control 9/, "9=1"],
    ["POST", t + "/api/render?index=0", {}, 400, /Sample Radius.*between 0.5 and 200/, "2=900"],
    ["GET", t + "/api/describe", { Host: "LOCALHOST:" + port }, 200, /"controls"/],
    ["GET", t + "/api/describe", {}, 200, /"controls"/],
  ];
  for (const [method, p, headers, status, body, content] of cases) {
    const r = await request(port, method, p, headers, content);
    assert.equal(r.status, status, `${method} ${p} ${JSON.stringify(headers)}: ${r.body}`);
    assert.match(r.body, body, `${method} ${p}`);
    if (status === 403) assert.ok(!r.body.includes(token), "a refusal must not give the token away");
  }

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
  // The user sees what was refused (the first few, then a count).
  assert.match(studio.stderr, /refused GET \/ from 127\.0\.0\.1: no token/);
  await page.close();
  other.close();
  await studio.stop();
});

test("Ctrl-C ends the studio at once, a page connected or not, and lets a Render's frames in flight finish; a taken port and a bad start are clear", async () => {
  const studio = await startStudio(["grad.png"], { cwd: dir });
  const page = await openPage(browser, studio.url);
  const started = Date.now();
  assert.deepEqual(await studio.stop("SIGINT"), { code: 0, signal: null });
  assert.ok(Date.now() - started < 3000, "Ctrl-C took " + (Date.now() - started) + " ms");
  assert.match(studio.stderr, /stopped by Interrupt/);
  await page.close();

  // Ctrl-C while Render runs: the frames in flight finish, no new one
  // starts, nothing half-written is left, and the exit is the command's.
  const noise = new Uint8Array(3840 * 2160 * 4);
  crypto.randomFillSync(noise);
  fs.mkdirSync(file("long"));
  writePng(file("long/plate.png"), 3840, 2160, noise);
  for (let f = 1; f <= 200; f++) fs.symlinkSync("plate.png", file("long/in." + String(f).padStart(4, "0") + ".png"));
  const busy = await startStudio(["in.%04d.png", "out.%04d.png"], { cwd: file("long") });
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
  await busyPage.close();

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

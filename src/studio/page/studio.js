// studio.js: the page of tintpick studio.
//
// Every picture on it comes from the server: the input as the effect sees
// it, and the module's own render of it with the controls set here. The
// page draws them, the sample disc and the pointer's readout; it computes
// no effect of its own. The controls are built from the module's own
// definitions (api/describe), and are sent as the texts `tintpick render`
// takes, so the command shown is the one that gives the picture shown.
//
// One render is asked for at a time: changes made while it runs are sent
// together once it is back, so a slider that moves fast never queues
// renders. window.studio is for the browser tests.

"use strict";

const $ = (id) => document.getElementById(id);

const S = {
  info: null,
  controls: [],        // {def, value, keys: Map(frame -> value) | null, el: {...}}
  frameIndex: 0,
  input: null,         // {width, height, rgba, canvas}
  result: null,        // {json, width, height, rgba, canvas}
  view: { scale: 1, x: 0, y: 0 },
  // The input beside the result: Tintpick's result is often one colour,
  // and the point is picked on the picture.
  mode: "both",        // result | input | both
  fitted: false,
  pointer: null,       // {sx, sy} in canvas CSS pixels
  renders: 0,
  latencies: [],       // ms from a control change to its picture drawn
  errors: [],
  write: null,
};

// ---- talking to the server -------------------------------------------------

class Refused extends Error {}

async function call(path, options) {
  let response;
  try {
    response = await fetch(path, Object.assign({ cache: "no-store" }, options));
  } catch (e) {
    banner("The studio is not answering: it was stopped, or the connection broke. Start it again and open the address it prints.");
    throw e;
  }
  if (response.status === 403) {
    banner("The studio refused this page: its address no longer holds the studio's token (was the studio started again?). Open the address it printed.");
    throw new Refused(await response.text());
  }
  return response;
}

async function errorOf(response) {
  try {
    const j = await response.json();
    return j.error || response.statusText;
  } catch (e) {
    return response.statusText;
  }
}

// A picture: 4 bytes of JSON length, the JSON, then RGBA of json.pixels.
async function picture(response) {
  const buffer = await response.arrayBuffer();
  const n = new DataView(buffer).getUint32(0, true);
  const json = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, n)));
  const [w, h] = json.pixels;
  const rgba = new Uint8ClampedArray(buffer, 4 + n);
  if (rgba.length !== w * h * 4)
    throw new Error("the picture is " + rgba.length + " bytes, not " + w + " x " + h + " x 4");
  const canvas = document.createElement("canvas");
  canvas.width = w;
  canvas.height = h;
  canvas.getContext("2d").putImageData(new ImageData(rgba, w, h), 0, 0);
  return { json, width: json.width, height: json.height, rgba, canvas };
}

function banner(text, info) {
  const b = $("banner");
  b.textContent = text;
  b.className = info ? "banner info" : "banner";
  b.hidden = !text;
}

// ---- controls --------------------------------------------------------------

const animatable = (def) => def.kind === "point" || def.kind === "slider";
const num = (v) => String(v);

function valueText(def, v) {
  switch (def.kind) {
    case "point": return v === "center" ? "center" : num(v[0]) + "," + num(v[1]);
    case "slider": return num(v);
    case "popup": return String(v);
    case "checkbox": return v ? "on" : "off";
  }
  return String(v);
}

function controlText(c) {
  if (!c.keys) return valueText(c.def, c.value);
  return [...c.keys.keys()].sort((a, b) => a - b)
    .map((f) => f + ":" + valueText(c.def, c.keys.get(f))).join(";");
}

// The body of a render: INDEX=TEXT a line (the server leaves defaults out
// of the command).
function controlsBody() {
  return S.controls.map((c) => c.def.index + "=" + controlText(c)).join("\n");
}

function currentFrame() {
  return S.info.sequence ? S.info.frames[S.frameIndex] : null;
}

// The value a control shows now: its own, or the one the last render of
// this frame had (between keys the server works it out).
function shownValue(c) {
  if (!c.keys) return c.value;
  const f = currentFrame();
  if (c.keys.has(f)) return c.keys.get(f);
  return c.lastValue !== undefined ? c.lastValue : c.value;
}

function setControl(c, value) {
  c.touched = true;
  if (c.keys) c.keys.set(currentFrame(), value);
  else c.value = value;
  c.lastValue = value;
  refreshForm();
  refreshTimeline();
  changed();
}

function buildControls() {
  const form = $("controls");
  form.replaceChildren();
  form.addEventListener("submit", (e) => e.preventDefault());
  for (const def of S.info.controls) {
    const c = { def, value: def.default, keys: null, el: {}, touched: false };
    if (def.kind === "point" && !Array.isArray(c.value)) c.value = [0, 0];
    const start = S.info.start[def.index];
    if (start) {
      c.touched = true;
      if (start.animated) c.keys = new Map(start.keys.map((k) => [k.frame, k.value]));
      c.value = start.keys[0].value;
    }
    S.controls.push(c);

    const box = document.createElement("div");
    box.className = "control";
    box.dataset.index = def.index;
    const label = document.createElement("div");
    label.className = "label";
    const name = document.createElement("span");
    // A checkbox's label says what it is; its name only where it says more.
    name.textContent = def.kind === "checkbox" && def.name === def.label ? "" : def.name;
    label.append(name);
    if (S.info.sequence && animatable(def)) {
      const key = document.createElement("button");
      key.type = "button";
      key.className = "key";
      key.textContent = "Key";
      key.title = "Animate: keyframes at the frames where you set it";
      key.addEventListener("click", () => toggleAnimated(c));
      c.el.key = key;
      label.append(key);
    }
    box.append(label);

    if (def.kind === "point") {
      const pair = document.createElement("div");
      pair.className = "pair";
      const xy = ["x", "y"].map((axis, i) => {
        const input = document.createElement("input");
        input.type = "number";
        input.step = "1";
        input.name = "c" + def.index + axis;
        input.setAttribute("aria-label", def.name + " " + axis);
        input.addEventListener("change", () => {
          const v = Number(input.value);
          if (!Number.isFinite(v)) return;
          const p = shownValue(c);
          const next = p === "center" ? [S.input ? S.input.width / 2 : 0, S.input ? S.input.height / 2 : 0] : [p[0], p[1]];
          next[i] = v;
          setControl(c, next);
        });
        const l = document.createElement("label");
        l.append(axis.toUpperCase() + " ", input);
        pair.append(l);
        return input;
      });
      c.el.x = xy[0];
      c.el.y = xy[1];
      box.append(pair);
    } else if (def.kind === "slider") {
      const range = document.createElement("input");
      range.type = "range";
      range.min = def.slider[0];
      range.max = def.slider[1];
      range.step = Math.pow(10, -def.precision);
      range.name = "c" + def.index + "range";
      range.setAttribute("aria-label", def.name);
      const number = document.createElement("input");
      number.type = "number";
      number.min = def.allowed[0];
      number.max = def.allowed[1];
      number.step = Math.pow(10, -def.precision);
      number.name = "c" + def.index;
      number.setAttribute("aria-label", def.name);
      range.addEventListener("input", () => setControl(c, Number(range.value)));
      number.addEventListener("change", () => {
        const v = Number(number.value);
        if (number.value === "" || !Number.isFinite(v)) return;
        setControl(c, v);
      });
      const info = document.createElement("span");
      info.className = "range";
      c.el.info = info;
      box.append(range, number, info);
      c.el.range = range;
      c.el.number = number;
    } else if (def.kind === "popup") {
      const select = document.createElement("select");
      select.name = "c" + def.index;
      select.setAttribute("aria-label", def.name);
      def.choices.forEach((choice, i) => {
        const o = document.createElement("option");
        o.value = String(i + 1);
        o.textContent = choice;
        select.append(o);
      });
      select.addEventListener("change", () => setControl(c, Number(select.value)));
      box.append(select);
      c.el.select = select;
    } else if (def.kind === "checkbox") {
      const l = document.createElement("label");
      const box2 = document.createElement("input");
      box2.type = "checkbox";
      box2.name = "c" + def.index;
      box2.addEventListener("change", () => setControl(c, box2.checked));
      l.append(box2, " " + (def.label || def.name));
      box.append(l);
      c.el.checkbox = box2;
    }
    form.append(box);
  }
  $("animateNote").hidden = !S.info.sequence;
  refreshForm();
}

function toggleAnimated(c) {
  const v = shownValue(c);
  c.touched = true;
  if (c.keys) {
    c.keys = null;
    c.value = v;
  } else {
    c.keys = new Map([[currentFrame(), v]]);
  }
  refreshForm();
  refreshTimeline();
  changed();
}

function round(v, precision) {
  const f = Math.pow(10, precision);
  return Math.round(v * f) / f;
}

function refreshForm() {
  for (const c of S.controls) {
    const v = shownValue(c);
    const active = document.activeElement;
    if (c.el.x) {
      const p = v === "center" ? ["center", "center"] : v;
      // Between keys a point lies between pixels; two decimals show where.
      if (active !== c.el.x) c.el.x.value = p[0] === "center" ? "" : round(p[0], 2);
      if (active !== c.el.y) c.el.y.value = p[1] === "center" ? "" : round(p[1], 2);
      c.el.x.placeholder = c.el.y.placeholder = v === "center" ? "centre" : "";
    }
    if (c.el.range) {
      if (active !== c.el.range) c.el.range.value = v;
      if (active !== c.el.number) c.el.number.value = v;
      c.el.info.textContent = (c.def.percent ? round(v * 100, Math.max(0, c.def.precision - 2)) + " % · " : "")
        + c.def.allowed[0] + " to " + c.def.allowed[1];
    }
    if (c.el.select) c.el.select.value = String(v);
    if (c.el.checkbox) c.el.checkbox.checked = !!v;
    if (c.el.key) {
      c.el.key.classList.toggle("on", !!c.keys);
      c.el.key.textContent = c.keys ? (c.keys.has(currentFrame()) ? "Key ◆" : "Key ◇") : "Key";
    }
  }
}

// ---- rendering -------------------------------------------------------------

let inFlight = false, dirty = false, pendingSince = null;
let whole = null;  // {id, abort}: the whole picture of the latest render, on its way

function changed() {
  dirty = true;
  if (pendingSince === null) pendingSince = performance.now();
  // A newer render is coming: the whole of the last one is not wanted.
  if (whole) whole.abort.abort();
  pump();
}

// The part of the picture the viewer shows, and one pixel in `step` that
// is enough for the screen: what a render sends first.
function shownRegion() {
  const { w, h } = size();
  const v = S.view, vp = viewports()[0];
  const x0 = Math.max(0, Math.floor(v.x)), y0 = Math.max(0, Math.floor(v.y));
  const x1 = Math.min(w, Math.ceil(v.x + vp.w / v.scale)), y1 = Math.min(h, Math.ceil(v.y + vp.h / v.scale));
  const step = Math.max(1, Math.floor(1 / (v.scale * (window.devicePixelRatio || 1))));
  return x1 > x0 && y1 > y0 ? { x0, y0, x1, y1, step } : { x0: 0, y0: 0, x1: w, y1: h, step };
}

async function pump() {
  if (inFlight || !dirty) return;
  dirty = false;
  inFlight = true;
  const since = pendingSince;
  pendingSince = null;
  const index = S.frameIndex;
  const r0 = shownRegion();
  $("busy").hidden = false;
  try {
    const r = await call("api/render?index=" + index + "&x0=" + r0.x0 + "&y0=" + r0.y0 + "&x1=" + r0.x1 + "&y1=" + r0.y1 + "&step=" + r0.step, {
      method: "POST", headers: { "Content-Type": "text/plain" }, body: controlsBody(),
    });
    if (r.status === 204) {
      // Another page's newer render overtook this one.
      dirty = true;
    } else if (!r.ok) {
      showError(await errorOf(r));
    } else {
      const p = await picture(r);
      if (index === S.frameIndex) {
        S.result = { id: p.json.id, json: p.json.render, width: p.width, height: p.height, part: p, whole: p.json.whole ? p : null };
        showError("");
        applyResult(S.result.json);
        draw();
        readout();
        S.renders++;
        if (since !== null)
          // Counted to the frame that shows it.
          requestAnimationFrame(() => {
            const ms = performance.now() - since;
            S.latencies.push(ms);
            $("timing").textContent = "picture in " + Math.round(ms) + " ms (render " + Math.round(S.result.json.renderMs) + " ms)";
          });
      } else {
        dirty = true;
      }
    }
  } catch (e) {
    if (!(e instanceof Refused)) S.errors.push(String(e));
  } finally {
    inFlight = false;
    $("busy").hidden = !dirty;
    if (dirty) pump();
    else if (S.result && !S.result.whole) fetchWhole(S.result);
  }
}

// The whole picture of `result`, for zooming in and the pixel readout.
async function fetchWhole(result) {
  if (whole && whole.id === result.id) return;
  const abort = new AbortController();
  whole = { id: result.id, abort };
  try {
    const r = await call("api/result?id=" + result.id, { signal: abort.signal });
    if (r.ok) {
      const p = await picture(r);
      if (S.result === result) {
        result.whole = p;
        draw();
        readout();
      }
    }
  } catch (e) {
    // Overtaken by a newer render, or refused (the banner says so).
  } finally {
    if (whole && whole.id === result.id) whole = null;
  }
}

function showError(text) {
  const box = $("warningsBox"), list = $("warnings");
  S.lastError = text;
  const warnings = (S.result && !text ? S.result.json.warnings : []) || [];
  const all = (text ? [text] : []).concat(warnings, S.info ? S.info.notes : []);
  list.replaceChildren(...all.map((w) => { const li = document.createElement("li"); li.textContent = w; return li; }));
  box.hidden = all.length === 0;
}

function applyResult(json) {
  const values = new Map(json.controls.values.map((v) => [v.index, v.value]));
  for (const c of S.controls) if (values.has(c.def.index)) c.lastValue = values.get(c.def.index);
  refreshForm();
  $("command").textContent = json.command;
  $("python").textContent = json.python;
  const fill = json.fillColour;
  $("fillBox").hidden = !fill;
  if (fill) {
    $("fillSwatch").style.setProperty("--c", "rgba(" + fill.red + "," + fill.green + "," + fill.blue + "," + fill.alpha / 255 + ")");
    $("fillValues").textContent = "R " + fill.red + " G " + fill.green + " B " + fill.blue + " A " + fill.alpha + " " + fill.hex;
  }
  showError("");
}

let inputWanted = -1;
async function loadInput(index) {
  inputWanted = index;
  const r = await call("api/input?index=" + index);
  if (!r.ok) {
    showError(await errorOf(r));
    return;
  }
  const p = await picture(r);
  if (inputWanted !== index) return;
  S.input = p;
  if (!S.fitted) {
    S.fitted = true;
    fit();
  }
  draw();
}

function goToFrame(index) {
  index = Math.max(0, Math.min(S.info.frames.length - 1, index));
  if (index === S.frameIndex && S.input) return;
  S.frameIndex = index;
  $("scrubber").value = index;
  $("frameNumber").textContent = S.info.frames[index];
  for (const c of S.controls) if (c.keys) c.lastValue = undefined;
  refreshForm();
  refreshTimeline();
  loadInput(index).catch(() => {});
  changed();
}

// ---- the viewer ------------------------------------------------------------

const canvas = $("canvas");
const ctx = canvas.getContext("2d");

function tintpickControls() {
  if (!S.info.tintpick) return null;
  return { point: S.controls[0], radius: S.controls[1] };
}

function pointControl() {
  return S.controls.find((c) => c.def.kind === "point") || null;
}

function size() {
  const p = S.input || S.result;
  return p ? { w: p.width, h: p.height } : { w: 1, h: 1 };
}

function viewports() {
  const w = canvas.clientWidth, h = canvas.clientHeight;
  if (S.mode === "both") return [{ x: 0, w: Math.floor(w / 2), h, show: "input" }, { x: Math.floor(w / 2), w: w - Math.floor(w / 2), h, show: "result" }];
  return [{ x: 0, w, h, show: S.mode }];
}

function fit() {
  const { w, h } = size();
  const vp = viewports()[0];
  const scale = Math.min(vp.w / w, vp.h / h) || 1;
  setView(scale, w / 2 - vp.w / (2 * scale), h / 2 - vp.h / (2 * scale));
}

// scale: screen (CSS) pixels a picture pixel; x, y: the picture position at
// the viewport's top-left corner.
function setView(scale, x, y) {
  S.view = { scale: Math.max(1 / 64, Math.min(64, scale)), x, y };
  $("zoom").textContent = (Math.round(S.view.scale * 1000) / 10) + " %";
  draw();
}

function zoomAt(factor, sx, sy) {
  const vp = viewports().find((v) => sx >= v.x && sx < v.x + v.w) || viewports()[0];
  const lx = sx - vp.x;
  const ix = S.view.x + lx / S.view.scale, iy = S.view.y + sy / S.view.scale;
  const scale = Math.max(1 / 64, Math.min(64, S.view.scale * factor));
  setView(scale, ix - lx / scale, iy - sy / scale);
}

function zoomCentre(factor) {
  const vp = viewports()[0];
  zoomAt(factor, vp.x + vp.w / 2, vp.h / 2);
}

// The picture position under canvas position (sx, sy), in pixels: pixel
// (i, j) covers [i, i + 1) x [j, j + 1).
function toPicture(sx, sy) {
  const vp = viewports().find((v) => sx >= v.x && sx < v.x + v.w) || viewports()[0];
  return { x: S.view.x + (sx - vp.x) / S.view.scale, y: S.view.y + sy / S.view.scale };
}

function resize() {
  const dpr = window.devicePixelRatio || 1;
  canvas.width = Math.round(canvas.clientWidth * dpr);
  canvas.height = Math.round(canvas.clientHeight * dpr);
  draw();
}

let checker = null;
function checkerPattern() {
  if (checker) return checker;
  const c = document.createElement("canvas");
  c.width = c.height = 16;
  const g = c.getContext("2d");
  g.fillStyle = "#999"; g.fillRect(0, 0, 16, 16);
  g.fillStyle = "#666"; g.fillRect(0, 0, 8, 8); g.fillRect(8, 8, 8, 8);
  checker = ctx.createPattern(c, "repeat");
  return checker;
}

// Where the point lies in the frame, in picture pixels (an OpenEXR's
// display window may start elsewhere than the frame; elsewhere 0).
function origin() {
  const p = S.result ? S.result.part : S.input;
  return p && p.json.origin ? p.json.origin : [0, 0];
}

function pointPosition(c) {
  const v = shownValue(c);
  const { w, h } = size();
  const p = v === "center" ? [w / 2, h / 2] : v;
  const o = origin();
  return { x: p[0] + o[0], y: p[1] + o[1] };
}

function draw() {
  const dpr = window.devicePixelRatio || 1;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.fillStyle = "#111";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  if (!S.info) return;
  const { w, h } = size();
  const v = S.view;
  for (const vp of viewports()) {
    // The result whole when it is here, else the part the render sent.
    const result = S.result ? S.result.whole || S.result.part : null;
    const pic = vp.show === "input" ? S.input : result || S.input;
    ctx.save();
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.beginPath();
    ctx.rect(vp.x, 0, vp.w, vp.h);
    ctx.clip();
    // The visible part of the picture only.
    const x0 = Math.max(0, Math.floor(v.x)), y0 = Math.max(0, Math.floor(v.y));
    const x1 = Math.min(w, Math.ceil(v.x + vp.w / v.scale)), y1 = Math.min(h, Math.ceil(v.y + vp.h / v.scale));
    if (x1 > x0 && y1 > y0) {
      const dx = vp.x + (x0 - v.x) * v.scale, dy = (y0 - v.y) * v.scale;
      ctx.fillStyle = checkerPattern();
      ctx.fillRect(dx, dy, (x1 - x0) * v.scale, (y1 - y0) * v.scale);
      if (pic && pic.json.step === 1 && pic.json.region[2] - pic.json.region[0] === pic.width && pic.json.region[3] - pic.json.region[1] === pic.height) {
        ctx.imageSmoothingEnabled = v.scale < 1;
        ctx.drawImage(pic.canvas, x0, y0, x1 - x0, y1 - y0, dx, dy, (x1 - x0) * v.scale, (y1 - y0) * v.scale);
      } else if (pic) {
        // A part, one pixel in `step`: drawn where it lies.
        const [rx0, ry0] = pic.json.region, step = pic.json.step;
        ctx.imageSmoothingEnabled = v.scale * step < 1;
        ctx.drawImage(pic.canvas, 0, 0, pic.canvas.width, pic.canvas.height,
                      vp.x + (rx0 - v.x) * v.scale, (ry0 - v.y) * v.scale,
                      pic.canvas.width * step * v.scale, pic.canvas.height * step * v.scale);
      }
    }
    drawMarks(vp);
    if (S.mode === "both") {
      ctx.fillStyle = "rgba(0,0,0,0.6)";
      ctx.fillRect(vp.x + 4, 4, 56, 18);
      ctx.fillStyle = "#fff";
      ctx.font = "12px system-ui, sans-serif";
      ctx.fillText(vp.show === "input" ? "input" : "result", vp.x + 10, 17);
    }
    ctx.restore();
  }
}

function drawMarks(vp) {
  const pc = pointControl();
  if (!pc) return;
  const v = S.view;
  const p = pointPosition(pc);
  const cx = vp.x + (p.x + 0.5 - v.x) * v.scale, cy = (p.y + 0.5 - v.y) * v.scale;
  ctx.lineWidth = 1;
  const t = tintpickControls();
  if (t) {
    const ds = S.info.downsample ? S.info.downsample[0] / S.info.downsample[1] : 1;
    const rim = (shownValue(t.radius) * ds + 0.8) * v.scale;
    for (const [style, width] of [["rgba(0,0,0,0.8)", 3], ["#fff", 1]]) {
      ctx.strokeStyle = style;
      ctx.lineWidth = width;
      ctx.beginPath();
      ctx.arc(cx, cy, rim, 0, 2 * Math.PI);
      ctx.stroke();
    }
  }
  for (const [style, width] of [["rgba(0,0,0,0.8)", 3], ["#fff", 1]]) {
    ctx.strokeStyle = style;
    ctx.lineWidth = width;
    ctx.beginPath();
    ctx.moveTo(cx - 8, cy); ctx.lineTo(cx - 3, cy);
    ctx.moveTo(cx + 3, cy); ctx.lineTo(cx + 8, cy);
    ctx.moveTo(cx, cy - 8); ctx.lineTo(cx, cy - 3);
    ctx.moveTo(cx, cy + 3); ctx.lineTo(cx, cy + 8);
    ctx.stroke();
  }
}

function pixelText(p, x, y) {
  if (!p || x < 0 || y < 0 || x >= p.width || y >= p.height) return { text: "–", css: "transparent" };
  const i = (y * p.width + x) * 4, d = p.rgba;
  return {
    text: "R " + d[i] + " G " + d[i + 1] + " B " + d[i + 2] + " A " + d[i + 3],
    css: "rgba(" + d[i] + "," + d[i + 1] + "," + d[i + 2] + "," + d[i + 3] / 255 + ")",
  };
}

function readout() {
  if (!S.pointer || !S.info) return;
  const q = toPicture(S.pointer.sx, S.pointer.sy);
  const x = Math.floor(q.x), y = Math.floor(q.y);
  const o = origin();
  $("position").textContent = "x " + (x - o[0]) + ", y " + (y - o[1]);
  const a = pixelText(S.input, x, y), b = pixelText(S.result ? S.result.whole : null, x, y);
  $("inValues").textContent = a.text;
  $("inSwatch").style.setProperty("--c", a.css);
  $("outValues").textContent = b.text;
  $("outSwatch").style.setProperty("--c", b.css);
}

// ---- pointer ---------------------------------------------------------------

let drag = null;

function canvasPos(e) {
  const r = canvas.getBoundingClientRect();
  return { sx: e.clientX - r.left, sy: e.clientY - r.top };
}

canvas.addEventListener("pointerdown", (e) => {
  if (!S.info || !S.input) return;
  canvas.focus();
  canvas.setPointerCapture(e.pointerId);
  const pos = canvasPos(e);
  if (e.button !== 0 || e.shiftKey || spaceDown) {
    drag = { kind: "pan", start: pos, view: Object.assign({}, S.view) };
    return;
  }
  const pc = pointControl();
  if (!pc) return;
  const q = toPicture(pos.sx, pos.sy);
  const t = tintpickControls();
  if (t) {
    // A press on the rim changes the radius alone.
    const p = pointPosition(pc);
    const ds = S.info.downsample ? S.info.downsample[0] / S.info.downsample[1] : 1;
    const rim = (shownValue(t.radius) * ds + 0.8) * S.view.scale;
    const d = Math.hypot((q.x - p.x - 0.5) * S.view.scale, (q.y - p.y - 0.5) * S.view.scale);
    if (Math.abs(d - rim) <= 5 && rim > 12) {
      drag = { kind: "radius", start: pos, moved: true };
      return;
    }
  }
  const o = origin();
  setControl(pc, [Math.floor(q.x) - o[0], Math.floor(q.y) - o[1]]);
  drag = { kind: "radius", start: pos, moved: false };
});

canvas.addEventListener("pointermove", (e) => {
  S.pointer = canvasPos(e);
  readout();
  if (!drag) return;
  const pos = S.pointer;
  if (drag.kind === "pan") {
    setView(drag.view.scale, drag.view.x - (pos.sx - drag.start.sx) / drag.view.scale,
            drag.view.y - (pos.sy - drag.start.sy) / drag.view.scale);
    return;
  }
  const t = tintpickControls();
  if (!t) return;
  if (!drag.moved && Math.hypot(pos.sx - drag.start.sx, pos.sy - drag.start.sy) < 3) return;
  drag.moved = true;
  const q = toPicture(pos.sx, pos.sy);
  const p = pointPosition(t.point);
  const ds = S.info.downsample ? S.info.downsample[0] / S.info.downsample[1] : 1;
  const def = t.radius.def;
  let r = round(Math.hypot(q.x - p.x - 0.5, q.y - p.y - 0.5) / ds, def.precision);
  r = Math.max(def.allowed[0], Math.min(def.allowed[1], r));
  if (r !== shownValue(t.radius)) setControl(t.radius, r);
});

for (const type of ["pointerup", "pointercancel"])
  canvas.addEventListener(type, () => { drag = null; });
canvas.addEventListener("pointerleave", () => { S.pointer = null; });
canvas.addEventListener("contextmenu", (e) => e.preventDefault());
canvas.addEventListener("wheel", (e) => {
  e.preventDefault();
  const pos = canvasPos(e);
  zoomAt(Math.pow(2, -e.deltaY / 300), pos.sx, pos.sy);
}, { passive: false });

let spaceDown = false;
window.addEventListener("keydown", (e) => {
  if (e.target.tagName === "INPUT" || e.target.tagName === "SELECT") return;
  if (e.key === " ") { spaceDown = true; e.preventDefault(); }
  else if (e.key === "f" || e.key === "F") fit();
  else if (e.key === "1") setView(1, S.view.x, S.view.y);
  else if (e.key === "+" || e.key === "=") zoomCentre(2);
  else if (e.key === "-") zoomCentre(0.5);
  else if (e.key === "i" || e.key === "I") setMode(S.mode === "input" ? "result" : "input");
  else if (e.key === "ArrowLeft" && S.info.sequence) goToFrame(S.frameIndex - 1);
  else if (e.key === "ArrowRight" && S.info.sequence) goToFrame(S.frameIndex + 1);
});
window.addEventListener("keyup", (e) => { if (e.key === " ") spaceDown = false; });

function setMode(mode) {
  S.mode = mode;
  for (const r of document.querySelectorAll("input[name=view]")) r.checked = r.value === mode;
  draw();
}

// ---- the timeline ----------------------------------------------------------

function refreshTimeline() {
  if (!S.info || !S.info.sequence) return;
  const tl = $("timeline");
  const dpr = window.devicePixelRatio || 1;
  const animated = S.controls.filter((c) => c.keys);
  const rows = Math.max(1, animated.length);
  const H = 16 + rows * 18;
  tl.style.setProperty("height", H + "px");
  tl.width = Math.round(tl.clientWidth * dpr);
  tl.height = Math.round(H * dpr);
  const g = tl.getContext("2d");
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  const W = tl.clientWidth, frames = S.info.frames;
  const first = frames[0], last = frames[frames.length - 1];
  const xOf = (f) => 110 + (last === first ? 0.5 : (f - first) / (last - first)) * (W - 120);
  g.fillStyle = "#16171a";
  g.fillRect(0, 0, W, H);
  g.font = "11px system-ui, sans-serif";
  g.fillStyle = "#9aa0a6";
  g.fillText(String(first), 110, 12);
  g.fillText(String(last), W - 10 - g.measureText(String(last)).width, 12);
  animated.forEach((c, row) => {
    const y = 16 + row * 18 + 9;
    g.fillStyle = "#9aa0a6";
    g.fillText(c.def.name.slice(0, 18), 4, y + 4);
    g.strokeStyle = "#3b3e44";
    g.beginPath(); g.moveTo(110, y); g.lineTo(W - 10, y); g.stroke();
    g.fillStyle = "#f0b429";
    for (const f of c.keys.keys()) {
      const x = xOf(f);
      g.beginPath(); g.moveTo(x, y - 5); g.lineTo(x + 5, y); g.lineTo(x, y + 5); g.lineTo(x - 5, y); g.fill();
    }
  });
  if (!animated.length) {
    g.fillStyle = "#9aa0a6";
    g.fillText("no keyframes: press Key beside a control to animate it", 110, 29);
  }
  const x = xOf(currentFrame());
  g.strokeStyle = "#4c9ffe";
  g.beginPath(); g.moveTo(x, 0); g.lineTo(x, H); g.stroke();
  S.timelineX = xOf;
}

$("timeline").addEventListener("click", (e) => {
  const r = e.target.getBoundingClientRect();
  const x = e.clientX - r.left;
  const frames = S.info.frames;
  let best = 0;
  frames.forEach((f, i) => { if (Math.abs(S.timelineX(f) - x) < Math.abs(S.timelineX(frames[best]) - x)) best = i; });
  goToFrame(best);
});

// ---- Render into OUTPUT ----------------------------------------------------

async function startWrite() {
  $("render").disabled = true;
  const r = await call("api/write", { method: "POST", headers: { "Content-Type": "text/plain" }, body: controlsBody() });
  if (!r.ok) {
    $("renderSummary").textContent = await errorOf(r);
    $("renderSummary").className = "summary failed";
    $("render").disabled = false;
    return;
  }
  showWrite(await r.json());
  pollWrite();
}

async function pollWrite() {
  const r = await call("api/write");
  const status = await r.json();
  showWrite(status);
  if (status.state === "running") setTimeout(pollWrite, 200);
}

function showWrite(status) {
  S.write = status;
  const running = status.state === "running";
  $("render").disabled = running || !S.info.output;
  $("stopRender").hidden = !running;
  const bar = $("renderProgress");
  bar.hidden = status.state === "idle";
  bar.max = Math.max(1, status.frames);
  bar.value = status.done;
  const lines = $("renderLines");
  lines.hidden = !status.lines.length;
  lines.textContent = status.lines.join("\n");
  lines.scrollTop = lines.scrollHeight;
  const summary = $("renderSummary");
  if (running) {
    summary.textContent = "rendering: " + status.done + " of " + status.frames + (status.frames === 1 ? " picture" : " frames");
    summary.className = "summary";
  } else if (status.state === "finished") {
    let report = null;
    try { report = JSON.parse(status.report); } catch (e) { report = null; }
    const ok = status.exitCode === 0;
    summary.className = ok ? "summary" : "summary failed";
    summary.textContent = report
      ? (ok ? "written: " : "exit code " + status.exitCode + ": ") + report.succeeded + " rendered, " + report.failed + " failed, " + report.skipped + " skipped, " + report.notStarted + " not started"
      : "tintpick render ended with exit code " + status.exitCode + (status.error ? " (" + status.error + ")" : "");
    $("reportBox").hidden = !report;
    $("report").textContent = report ? JSON.stringify(report, null, 2) : "";
  }
}

// ---- copying ---------------------------------------------------------------

async function copy(id, button) {
  const text = $(id).textContent;
  let copied = true;
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    // No clipboard for this page: the text selected, for Ctrl-C.
    const range = document.createRange();
    range.selectNodeContents($(id));
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    copied = document.execCommand("copy");
  }
  const old = button.dataset.label || (button.dataset.label = button.textContent);
  button.textContent = copied ? "Copied" : "Selected: press Ctrl-C to copy";
  setTimeout(() => { button.textContent = old; }, copied ? 1200 : 4000);
}

// ---- start -----------------------------------------------------------------

async function start() {
  const r = await call("api/describe");
  S.info = await r.json();
  const name = S.info.module.split("/").pop();
  $("moduleName").textContent = "Controls of " + name;
  $("files").textContent = S.info.input + (S.info.output ? " → " + S.info.output : "");
  $("renderTarget").textContent = S.info.output
    ? "Writes " + S.info.output + " as the command above does" + (S.info.outputExists ? " (it exists, and is replaced)." : ".")
    : "The studio was started without an OUTPUT: run the command above, or start it as tintpick studio INPUT OUTPUT.";
  $("render").disabled = !S.info.output;
  buildControls();
  if (S.info.sequence) {
    $("timelineBox").hidden = false;
    $("scrubber").max = S.info.frames.length - 1;
    $("frameOf").textContent = "(" + S.info.frames[0] + " to " + S.info.frames[S.info.frames.length - 1] + ", " + S.info.frames.length + " frames)";
    $("frameNumber").textContent = S.info.frames[0];
  }
  resize();
  await loadInput(0);
  changed();
  refreshTimeline();
  showError("");
}

new ResizeObserver(() => { resize(); refreshTimeline(); }).observe($("stage"));
$("fit").addEventListener("click", fit);
$("actual").addEventListener("click", () => zoomCentre(1 / S.view.scale));
$("zoomIn").addEventListener("click", () => zoomCentre(2));
$("zoomOut").addEventListener("click", () => zoomCentre(0.5));
for (const r of document.querySelectorAll("input[name=view]"))
  r.addEventListener("change", () => setMode(r.value));
$("scrubber").addEventListener("input", (e) => goToFrame(Number(e.target.value)));
$("prevFrame").addEventListener("click", () => goToFrame(S.frameIndex - 1));
$("nextFrame").addEventListener("click", () => goToFrame(S.frameIndex + 1));
$("copyCommand").addEventListener("click", (e) => copy("command", e.target));
$("copyPython").addEventListener("click", (e) => copy("python", e.target));
$("render").addEventListener("click", () => startWrite().catch(() => {}));
$("stopRender").addEventListener("click", () => call("api/write/stop", { method: "POST" }).catch(() => {}));

window.studio = {
  state: S,
  setView,
  fit,
  goToFrame,
  controlText: (index) => controlText(S.controls[index - 1]),
  rendersDone: () => S.renders,
  // Nothing asked for, on its way or still to come.
  idle: () => !inFlight && !dirty && !whole && !!S.result && !!S.result.whole,
  // The RGBA bytes of the input, or of the whole latest render.
  bytes: (which) => which === "input" ? S.input.rgba : S.result.whole.rgba,
  setMode,
};

start().catch((e) => { if (!(e instanceof Refused)) banner("The page could not start: " + e); });

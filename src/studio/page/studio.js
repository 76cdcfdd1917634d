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
  frameError: "",      // the frame shown cannot be read
  requestError: "",    // the last render was refused
  fieldError: "",      // a value typed that its control does not take
  notes: [],           // the page's own notes ("note: ...")
  studioCommand: "",   // tintpick studio with the settings on the page
};

// ---- talking to the server -------------------------------------------------

class Refused extends Error {}

// A request to the server. A fetch the page itself gave up (a newer render
// came) is no sign of anything; one that failed is looked at again before
// the page says the studio is not answering, and any answer after that
// takes the banner away again.
async function call(path, options) {
  let response;
  try {
    response = await fetch(path, Object.assign({ cache: "no-store" }, options));
  } catch (e) {
    if (e.name === "AbortError" || (options && options.signal && options.signal.aborted)) throw e;
    notAnswering();
    throw e;
  }
  if (response.status === 403) {
    banner("The studio refused this page: its address no longer holds the studio's token (was the studio started again?). Open the address it printed.");
    throw new Refused(await response.text());
  }
  answering();
  return response;
}

let downCheck = null;
function notAnswering() {
  if (downCheck) return;
  downCheck = (async () => {
    await new Promise((r) => setTimeout(r, 300));
    try {
      await fetch("api/write/status", { cache: "no-store" });
      answering();
    } catch (e) {
      banner("The studio is not answering: it was stopped, or the connection broke. Your settings are still on this page. To go on from them, start the studio again with the command below and open the address it prints.", false, S.studioCommand || "");
    }
    downCheck = null;
  })();
}

function answering() {
  if ($("banner").dataset.kind === "down") banner("");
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

// The banner floats over the picture, so that it moves nothing under the
// pointer. `command`: a command to show with it, with a Copy button.
function banner(text, info, command) {
  const b = $("banner");
  $("bannerText").textContent = text;
  $("bannerCommand").textContent = command || "";
  $("bannerCommandBox").hidden = !command;
  b.dataset.kind = command !== undefined ? "down" : text ? "other" : "";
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

// `gesture`: changes of one gesture (a drag, a slider moved) are undone
// together; by default those of one control in a row, each within a second
// of the one before.
function setControl(c, value, gesture) {
  remember(gesture || "control " + c.def.index);
  c.touched = true;
  if (c.keys) c.keys.set(currentFrame(), value);
  else c.value = value;
  c.lastValue = value;
  S.fieldError = "";
  for (const other of S.controls) other.el.box.classList.remove("invalid");
  refreshForm();
  refreshTimeline();
  changed();
  saveState();
}

// ---- undo, and the settings kept over a reload -----------------------------

// Every control's setting: its value, or its keyframes.
function snapshot() {
  return S.controls.map((c) => ({ value: c.value, keys: c.keys ? [...c.keys.entries()] : null }));
}

function restore(shot) {
  S.controls.forEach((c, i) => {
    c.value = shot[i].value;
    c.keys = shot[i].keys ? new Map(shot[i].keys) : null;
    c.lastValue = undefined;
    c.touched = true;
  });
  refreshForm();
  refreshTimeline();
  changed();
  saveState();
}

const steps = { undo: [], redo: [], gesture: null, at: 0 };

// Keeps the settings before a change, unless the change continues the
// gesture of the one before.
function remember(gesture) {
  const now = performance.now();
  const continues = gesture === steps.gesture && (gesture.startsWith("drag ") || now - steps.at < 1000);
  steps.gesture = gesture;
  steps.at = now;
  if (continues) return;
  steps.undo.push({ shot: snapshot(), what: gesture });
  if (steps.undo.length > 200) steps.undo.shift();
  steps.redo = [];
  refreshUndo();
}

// Undo and Redo: the settings of a step back or on, the ones now kept for
// the way back.
function travel(from, to) {
  const step = from.pop();
  if (!step) return;
  to.push({ shot: snapshot(), what: step.what });
  steps.gesture = null;
  restore(step.shot);
  pageNote("", "keyframes");
  refreshUndo();
}
const undo = () => travel(steps.undo, steps.redo);
const redo = () => travel(steps.redo, steps.undo);

function refreshUndo() {
  $("undo").disabled = !steps.undo.length;
  $("redo").disabled = !steps.redo.length;
}

// The settings stay with this tab over a reload: in its sessionStorage,
// under the address (which holds the studio's token, so a studio started
// again starts afresh).
const stateKey = "tintpick-studio " + location.pathname;

function saveState() {
  if (!S.info) return;
  try {
    sessionStorage.setItem(stateKey, JSON.stringify({ controls: snapshot(), frameIndex: S.frameIndex }));
  } catch (e) {
    // No storage for this page: a reload starts from the command line.
  }
}

// The settings kept, when they fit this studio's controls.
function keptState() {
  let kept = null;
  try {
    kept = JSON.parse(sessionStorage.getItem(stateKey) || "null");
  } catch (e) {
    return null;
  }
  if (!kept || !Array.isArray(kept.controls) || kept.controls.length !== S.controls.length) return null;
  return kept;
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
    c.el.box = box;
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
          if (input.value.trim() === "") return;
          if (!Number.isFinite(v) || Math.abs(v) >= 32768) {
            refuseField(c, "'" + def.name + "' must lie within -32768 to 32767 pixels; got " + input.value.trim());
            return;
          }
          const p = shownValue(c);
          const next = p === "center" ? [size().w / 2, size().h / 2] : [p[0], p[1]];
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
      // As fine as the control shows it (a percent slider by 1 %); the
      // field takes any value within the range.
      range.step = Math.pow(10, -Math.max(def.precision, def.percent ? 2 : 0));
      range.name = "c" + def.index + "range";
      range.setAttribute("aria-label", def.name);
      const number = document.createElement("input");
      number.type = "number";
      number.min = def.allowed[0];
      number.max = def.allowed[1];
      number.step = "any";
      number.name = "c" + def.index;
      number.setAttribute("aria-label", def.name);
      range.addEventListener("input", () => setControl(c, Number(range.value)));
      number.addEventListener("change", () => {
        const v = Number(number.value);
        if (number.value.trim() === "") return;
        // Refused here as the command refuses it, the control left as it was.
        if (!Number.isFinite(v) || v < def.allowed[0] || v > def.allowed[1]) {
          refuseField(c, "'" + def.name + "' must be between " + def.allowed[0].toFixed(def.precision) + " and " + def.allowed[1].toFixed(def.precision) + "; got " + number.value.trim());
          return;
        }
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

// A value typed that the control does not take: said as an error, the
// field marked, and the control kept as it was.
function refuseField(c, message) {
  S.fieldError = message;
  c.el.box.classList.add("invalid");
  showMessages();
}

function toggleAnimated(c) {
  const v = shownValue(c);
  remember("key " + c.def.index);
  steps.gesture = null;
  c.touched = true;
  if (c.keys) {
    const n = c.keys.size;
    c.keys = null;
    c.value = v;
    pageNote("the " + n + (n === 1 ? " keyframe" : " keyframes") + " of " + c.def.name + " made one value, " + valueText(c.def, v) + ": Undo (Ctrl-Z) brings them back", "keyframes");
  } else {
    c.keys = new Map([[currentFrame(), v]]);
    pageNote("", "keyframes");
  }
  refreshForm();
  refreshTimeline();
  changed();
  saveState();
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
      const error = await errorOf(r);
      if (index === S.frameIndex) {
        S.requestError = error;
        // A picture of another frame is not this frame's.
        if (S.result && S.result.index !== index) S.result = null;
        draw();
        showMessages();
      }
    } else {
      const p = await picture(r);
      if (index === S.frameIndex) {
        S.result = { id: p.json.id, index, json: p.json.render, width: p.width, height: p.height, part: p, whole: p.json.whole ? p : null };
        S.requestError = "";
        S.studioCommand = S.result.json.studioCommand;
        applyResult(S.result.json);
        // Rendered from a read of the file the page does not have.
        if (!S.input || S.input.index !== index || S.input.generation !== S.result.json.inputGeneration)
          loadInput(index).catch(() => {});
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

// What the page has to say, as tintpick render words it: errors (a value
// refused, a frame that cannot be read) apart from the warnings and notes
// of the frame shown (its reading, its render) and of the frames found.
function showMessages() {
  const errors = [...new Set([S.frameError, S.requestError, S.fieldError].filter((e) => e))];
  const shown = S.result && S.result.index === S.frameIndex ? S.result.json.messages
    : S.input && S.input.index === S.frameIndex && !S.input.failed ? S.input.json.input.messages : [];
  const notes = (S.frameError ? [] : shown || []).concat((S.info ? S.info.notes : []).map((n) => "note: " + n), S.notes);
  const item = (text, kind) => {
    const li = document.createElement("li");
    li.textContent = text;
    li.className = kind;
    return li;
  };
  $("errors").replaceChildren(...errors.map((e) => item(e, "error")));
  $("warnings").replaceChildren(...notes.map((n) => item(n, n.startsWith("warning:") ? "warning" : "note")));
  $("errorsHead").hidden = !errors.length;
  $("warningsHead").hidden = !notes.length;
  $("messagesBox").hidden = !errors.length && !notes.length;
}

// A note of the page's own ("note: ..."); a newer one of the same `kind`
// replaces it, and none (text "") takes it away.
function pageNote(text, kind) {
  S.notes = S.notes.filter((n) => !n.startsWith("note: " + kind));
  if (text) S.notes.push("note: " + text);
  showMessages();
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
  showMessages();
}

// Frame `index` as the effect sees it. A frame that cannot be read shows
// as failed, never as the picture of the frame before.
let inputWanted = -1;
async function loadInput(index) {
  inputWanted = index;
  const r = await call("api/input?index=" + index);
  if (inputWanted !== index) return;
  if (!r.ok) {
    const error = await errorOf(r);
    if (inputWanted !== index) return;
    S.input = { index, failed: error };
    S.frameError = error;
    if (S.result && S.result.index === index) S.result = null;
    draw();
    showMessages();
    return;
  }
  const p = await picture(r);
  if (inputWanted !== index) return;
  const changedOnDisk = S.input && S.input.index === index && !S.input.failed && S.input.generation !== p.json.input.generation;
  p.index = index;
  p.generation = p.json.input.generation;
  S.input = p;
  S.frameError = "";
  if (changedOnDisk)
    pageNote(frameName(index) + " changed on disk at " + new Date().toLocaleTimeString() + ": the page shows it as it is now", "changed");
  if (!S.fitted) {
    S.fitted = true;
    fit();
  }
  draw();
  showMessages();
}

function frameName(index) {
  return S.info.sequence ? "frame " + S.info.frames[index] : S.info.input;
}

// Whether the file of the frame shown changed since the page read it, and
// whether a Render runs (one started from another page too): looked at
// every second and a half while the page is shown.
async function watch() {
  if (document.hidden || !S.input) return;
  try {
    if (!S.input.failed) {
      const r = await call("api/check?index=" + S.input.index + "&generation=" + S.input.generation);
      if (r.ok && (await r.json()).changed && S.input.index === S.frameIndex) {
        await loadInput(S.frameIndex);
        changed();
      }
    }
    if (!writePolling) {
      const w = await call("api/write/status");
      if (w.ok) {
        const status = await w.json();
        if (status.state === "running" || !S.write || S.write.state !== status.state) {
          showWrite(status);
          if (status.state === "running") pollWrite();
        }
      }
    }
  } catch (e) {
    // Said by the banner.
  }
}

function goToFrame(index) {
  index = Math.max(0, Math.min(S.info.frames.length - 1, index));
  if (index === S.frameIndex && S.input) return;
  S.frameIndex = index;
  $("scrubber").value = index;
  $("frameNumber").textContent = S.info.frames[index];
  for (const c of S.controls) if (c.keys) c.lastValue = undefined;
  S.requestError = "";
  refreshForm();
  refreshTimeline();
  loadInput(index).catch(() => {});
  changed();
  saveState();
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
  const p = S.input && !S.input.failed ? S.input : S.result;
  if (p) S.lastSize = { w: p.width, h: p.height };
  return S.lastSize || { w: 1, h: 1 };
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
  const p = S.result ? S.result.part : S.input && !S.input.failed ? S.input : null;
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
  // The fill colour of the picture shown: none for a frame that failed.
  const frameFailed = S.input && S.input.failed && S.input.index === S.frameIndex;
  const shownResult = S.result && S.result.index === S.frameIndex && !frameFailed;
  $("fillBox").hidden = !(shownResult && S.result.json.fillColour);
  const { w, h } = size();
  const v = S.view;
  for (const vp of viewports()) {
    // The result whole when it is here, else the part the render sent;
    // nothing of a frame that failed.
    const failed = S.input && S.input.failed && S.input.index === S.frameIndex ? S.input.failed : "";
    const result = S.result && !failed ? S.result.whole || S.result.part : null;
    const input = S.input && !S.input.failed ? S.input : null;
    const pic = failed ? null : vp.show === "input" ? input : result || input;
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
    if (failed) {
      ctx.fillStyle = "#ff6b6b";
      ctx.font = "14px system-ui, sans-serif";
      const words = (frameName(S.frameIndex) + " cannot be shown: " + failed).split(" ");
      let line = "", y = vp.h / 2 - 20;
      for (const word of words) {
        if (ctx.measureText(line + word).width > vp.w - 40 && line) {
          ctx.fillText(line, vp.x + 20, y);
          line = "";
          y += 18;
        }
        line += word + " ";
      }
      ctx.fillText(line, vp.x + 20, y);
    } else {
      drawMarks(vp);
    }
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
  if (!p || !p.rgba || x < 0 || y < 0 || x >= p.width || y >= p.height) return { text: "–", css: "transparent" };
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
  if (!S.info || !S.input || S.input.failed) return;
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
      drag = { kind: "radius", start: pos, moved: true, gesture: "drag " + performance.now() };
      return;
    }
  }
  const o = origin();
  drag = { kind: "radius", start: pos, moved: false, gesture: "drag " + performance.now() };
  setControl(pc, [Math.floor(q.x) - o[0], Math.floor(q.y) - o[1]], drag.gesture);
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
  if (r !== shownValue(t.radius)) setControl(t.radius, r, drag.gesture);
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
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === "z" || e.key === "Z" || e.key === "y")) {
    // A field's own undo while one is being typed in.
    if (e.target.tagName === "INPUT" && e.target.type !== "range" && e.target.type !== "checkbox") return;
    e.preventDefault();
    if (e.key === "y" || e.shiftKey) redo();
    else undo();
    return;
  }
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

// Render: with the frame the page shows and the read of its file it shows,
// so that a file changed since is said and not written unseen.
async function startWrite() {
  $("render").disabled = true;
  const at = S.input && !S.input.failed ? "?index=" + S.input.index + "&generation=" + S.input.generation : "";
  const r = await call("api/write" + at, { method: "POST", headers: { "Content-Type": "text/plain" }, body: controlsBody() });
  if (!r.ok) {
    const answer = await r.json().catch(() => ({ error: r.statusText }));
    $("renderSummary").textContent = answer.error;
    $("renderSummary").className = "summary failed";
    $("render").disabled = false;
    if (answer.inputChanged) {
      await loadInput(S.frameIndex);
      changed();
    }
    return;
  }
  showWrite(await r.json());
  pollWrite();
}

// A Render's progress, wherever it was started: this page, another, or
// this page before a reload.
let writePolling = false;
async function pollWrite() {
  if (writePolling) return;
  writePolling = true;
  try {
    for (;;) {
      const r = await call("api/write/status");
      const status = await r.json();
      showWrite(status);
      if (status.state !== "running") break;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  } catch (e) {
    // The studio stopped, or refused this page: the banner says so.
  } finally {
    writePolling = false;
  }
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
  if (S.info.downsample && S.info.tintpick) {
    const [n, d] = S.info.downsample;
    pageNote("--downsample " + n + "/" + d + ": the frame stays full size and the module samples a disc of the radius times " + n + "/" + d + " (--radius 40 samples as 40 × " + n + "/" + d + " = " + round(40 * n / d, 2) + " does at full resolution), as a host renders at that resolution; the disc drawn is the one sampled", "downsample");
  }
  // The settings this tab had before a reload.
  const kept = keptState();
  if (kept) {
    S.controls.forEach((c, i) => {
      c.value = kept.controls[i].value;
      c.keys = kept.controls[i].keys ? new Map(kept.controls[i].keys) : null;
      c.touched = true;
    });
    S.frameIndex = S.info.sequence ? Math.max(0, Math.min(S.info.frames.length - 1, Number(kept.frameIndex) || 0)) : 0;
    if (S.info.sequence) {
      $("scrubber").value = S.frameIndex;
      $("frameNumber").textContent = S.info.frames[S.frameIndex];
    }
    refreshForm();
    pageNote("the settings are those this page had before it was reloaded", "kept");
  }
  refreshUndo();
  resize();
  await loadInput(S.frameIndex);
  changed();
  refreshTimeline();
  showMessages();
  // A Render running (started before a reload, or from another page) shows
  // with its progress and its Stop; a finished one with its report.
  pollWrite().catch(() => {});
  setInterval(() => watch(), 1500);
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
$("undo").addEventListener("click", undo);
$("redo").addEventListener("click", redo);
$("copyBannerCommand").addEventListener("click", (e) => copy("bannerCommand", e.target));
$("closeBanner").addEventListener("click", () => { $("banner").hidden = true; });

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
  undo,
};

start().catch((e) => { if (!(e instanceof Refused)) banner("The page could not start: " + e); });

// quorvane-view: a pan/zoom viewer of Deep Zoom tiles on one canvas.
// The view is a centre (cx, cy) in the slide's full-resolution pixels and a
// scale (screen pixels per slide pixel); every input changes those three and
// asks for a redraw, which draws the tiles it has and fetches those it lacks.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const canvas = $("view");
  const context = canvas.getContext("2d");
  const overview = $("overview");
  const overviewContext = overview.getContext("2d");
  const MAX_REQUESTS = 6; // a browser's connections to one server
  const MAX_STREAM = 512; // tiles in one request at most (the server's bound)
  const MAX_TILES = 1500; // decoded tiles kept (some 400 MB of bitmaps at most)
  const MAX_SCALE = 8; // screen pixels per slide pixel
  const OVERVIEW_SIZE = 200;
  const SIDE_PANEL = 300; // the side panel's width (viewer.css)
  const KEY_STEP = 100; // screen pixels an arrow key moves the view
  const COARSER_LEVELS = 6; // levels below the current one drawn while its tiles load

  const view = { cx: 0, cy: 0, scale: 1, width: 1, height: 1 };
  let slide = null; // the slide's facts from /api/slide/NAME
  let tiles = new Map(); // "level/column/row" -> {state, bitmap, message}
  let queue = []; // tiles wanted, nearest the centre first
  let requests = 0; // requests for tiles under way
  let decoding = 0; // tiles asked for and not yet decoded
  let drawPending = false;
  let drawnLevel = -1; // the level of the last full draw
  let opening = 0; // bumped by each slide opened: late answers of the last one are dropped
  let hashTimer = 0;
  // The first slide's first screen: when its first tile was asked for and
  // when the last tile of that view was drawn (performance.now() times).
  const timing = { firstRequest: null, complete: null };
  // What the server put in the page: the slide list, and a single slide's facts.
  const started = (() => {
    const element = document.getElementById("start");
    try {
      return element ? JSON.parse(element.textContent) : {};
    } catch {
      return {};
    }
  })();

  const encode = encodeURIComponent;

  // --- geometry ---------------------------------------------------------------

  const maxLevel = () => slide.level_count - 1;
  const downsample = (level) => 2 ** (maxLevel() - level);

  function levelForScale(scale) {
    const wanted = 1 / (scale * (window.devicePixelRatio || 1));
    const steps = wanted > 1 ? Math.floor(Math.log2(wanted) + 1e-9) : 0;
    return Math.max(0, maxLevel() - steps);
  }

  // The slide pixels a tile covers: [x, y, width, height] at full resolution.
  function tileRect(level, column, row) {
    const [width, height] = slide.level_dimensions[level];
    const size = slide.tile_size, overlap = slide.overlap, d = downsample(level);
    const x = column * size - (column ? overlap : 0);
    const y = row * size - (row ? overlap : 0);
    const x2 = Math.min(width, (column + 1) * size + overlap);
    const y2 = Math.min(height, (row + 1) * size + overlap);
    return [x * d, y * d, (x2 - x) * d, (y2 - y) * d];
  }

  function visibleTiles(level) {
    const d = downsample(level), size = slide.tile_size;
    const [columns, rows] = slide.level_tiles[level];
    const halfWidth = view.width / 2 / view.scale, halfHeight = view.height / 2 / view.scale;
    const clamp = (v, top) => Math.max(0, Math.min(top - 1, v));
    return {
      c0: clamp(Math.floor((view.cx - halfWidth) / d / size), columns),
      c1: clamp(Math.floor((view.cx + halfWidth) / d / size), columns),
      r0: clamp(Math.floor((view.cy - halfHeight) / d / size), rows),
      r1: clamp(Math.floor((view.cy + halfHeight) / d / size), rows),
    };
  }

  const toScreenX = (x) => (x - view.cx) * view.scale + view.width / 2;
  const toScreenY = (y) => (y - view.cy) * view.scale + view.height / 2;

  function fitScale() {
    return Math.min(view.width / slide.width, view.height / slide.height);
  }

  function setView(cx, cy, scale) {
    const low = Math.min(fitScale() / 4, 1);
    view.scale = Math.max(low, Math.min(MAX_SCALE, scale));
    view.cx = Math.max(0, Math.min(slide.width, cx));
    view.cy = Math.max(0, Math.min(slide.height, cy));
    requestDraw();
    clearTimeout(hashTimer);
    hashTimer = setTimeout(writeHash, 300);
  }

  // Zooms by `factor` keeping the slide point under screen (px, py) in place.
  function zoomAt(px, py, factor) {
    const x = view.cx + (px - view.width / 2) / view.scale;
    const y = view.cy + (py - view.height / 2) / view.scale;
    const low = Math.min(fitScale() / 4, 1);
    const scale = Math.max(low, Math.min(MAX_SCALE, view.scale * factor));
    setView(x - (px - view.width / 2) / scale, y - (py - view.height / 2) / scale, scale);
  }

  const panBy = (dx, dy) => setView(view.cx - dx / view.scale, view.cy - dy / view.scale, view.scale);
  const fit = () => setView(slide.width / 2, slide.height / 2, fitScale());

  // --- tiles ------------------------------------------------------------------

  function tileUrl(level, column, row) {
    return `/slide/${encode(slide.name)}/${slide.version}/tiles/${level}/${column}_${row}.${slide.format}`;
  }

  function want(level, column, row, priority) {
    const key = `${level}/${column}/${row}`;
    if (!tiles.has(key)) queue.push({ key, level, column, row, priority });
  }

  function streamUrl(level, group) {
    const names = group.map((t) => `${t.column}_${t.row}`).join(",");
    return `/slide/${encode(slide.name)}/${slide.version}/stream/${level}/${names}.${slide.format}`;
  }

  // Sends the wanted tiles, nearest the centre first: those of one level in
  // one request, which the server answers tile by tile as they are made.
  function pump() {
    queue.sort((a, b) => a.priority - b.priority);
    queue = queue.filter((t) => !tiles.has(t.key));
    while (requests < MAX_REQUESTS && queue.length) {
      const size = MAX_STREAM;
      const first = queue.shift();
      const group = [first];
      for (let i = 0; i < queue.length && group.length < size; ) {
        const next = queue[i];
        if (next.level === first.level && !group.some((t) => t.key === next.key)) {
          group.push(next);
          queue.splice(i, 1);
        } else {
          i++;
        }
      }
      load(group);
    }
  }

  // Reads a streamed answer: per tile a JSON line (its address and length,
  // or its error) then its bytes; calls found(address, part) for each as it
  // comes in.
  async function readStream(answer, found) {
    const reader = answer.body.getReader();
    const text = new TextDecoder();
    let buffer = new Uint8Array(0);
    let head = null;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (buffer.length) {
        const joined = new Uint8Array(buffer.length + value.length);
        joined.set(buffer);
        joined.set(value, buffer.length);
        buffer = joined;
      } else {
        buffer = value;
      }
      for (;;) {
        if (!head) {
          const newline = buffer.indexOf(10);
          if (newline < 0) break;
          head = JSON.parse(text.decode(buffer.subarray(0, newline)));
          buffer = buffer.subarray(newline + 1);
        }
        const length = head.error ? 0 : head.length;
        if (buffer.length < length) break;
        found(
          head.address,
          head.error
            ? { error: head.error }
            : { bytes: buffer.slice(0, length), type: `image/${slide.format}` },
        );
        buffer = buffer.subarray(length);
        head = null;
      }
    }
  }

  // Fetches a group of tiles and decodes each as soon as its bytes are in
  // (createImageBitmap decodes off the main thread); the request's place
  // frees once the answer has ended.
  async function load(group) {
    const mine = opening;
    const pending = new Map();
    for (const tile of group) {
      const entry = { state: "loading" };
      tiles.set(tile.key, entry);
      pending.set(`${tile.column}_${tile.row}`, { tile, entry });
    }
    requests++;
    decoding += group.length;
    if (timing.firstRequest === null) timing.firstRequest = performance.now();
    const decodes = [];
    const found = (address, part) => {
      const wanted = pending.get(address);
      if (!wanted) return;
      pending.delete(address);
      decodes.push(decode(wanted.tile, wanted.entry, part, mine));
    };
    let failure = "the answer ended before this tile";
    try {
      const { level, column, row } = group[0];
      const url = group.length === 1 ? tileUrl(level, column, row) : streamUrl(level, group);
      const answer = await fetch(url);
      if (!answer.ok) {
        // The server says which tile and why in one line.
        const text = (await answer.text()).trim();
        throw new Error(text || `${answer.status} ${answer.statusText}`);
      }
      if (group.length === 1) {
        const bytes = new Uint8Array(await answer.arrayBuffer());
        found(`${column}_${row}`, { bytes, type: answer.headers.get("Content-Type") || "image/jpeg" });
      }
      else await readStream(answer, found);
    } catch (error) {
      failure = error.message;
    }
    for (const address of [...pending.keys()]) found(address, { error: failure });
    requests--;
    if (mine === opening) pump();
    await Promise.all(decodes);
  }

  // Decoders on threads of their own (a few: the page's thread draws);
  // where workers cannot start, the page decodes itself.
  const decoders = (() => {
    const count = Math.max(1, Math.min(4, (navigator.hardwareConcurrency || 2) - 1));
    const made = [];
    try {
      for (let i = 0; i < count; i++) made.push(new Worker("/static/decoder.js"));
    } catch {
      for (const worker of made) worker.terminate();
      return null;
    }
    const waiting = new Map();
    let next = 0, turn = 0, broken = false;
    const here = (bytes, type) => createImageBitmap(new Blob([bytes], { type }));
    for (const worker of made) {
      worker.onmessage = ({ data }) => {
        const { resolve, reject } = waiting.get(data.id);
        waiting.delete(data.id);
        if (data.error !== undefined) reject(new Error(data.error));
        else resolve(data.bitmap);
      };
      // A worker that cannot start: the page decodes what waits, and from then on.
      worker.onerror = () => {
        broken = true;
        for (const [id, { resolve, reject, bytes, type }] of waiting) {
          waiting.delete(id);
          here(bytes, type).then(resolve, reject);
        }
      };
    }
    return (bytes, type) =>
      broken
        ? here(bytes, type)
        : new Promise((resolve, reject) => {
            const id = next++;
            waiting.set(id, { resolve, reject, bytes, type });
            made[turn++ % made.length].postMessage({ id, bytes, type });
          });
  })();

  async function decodePart(part) {
    if (part.error) throw new Error(part.error);
    if (decoders) return decoders(part.bytes, part.type);
    return createImageBitmap(new Blob([part.bytes], { type: part.type }));
  }

  async function decode(tile, entry, part, mine) {
    try {
      entry.bitmap = await decodePart(part);
      entry.state = "ok";
    } catch (error) {
      entry.state = "error";
      const name = `tile ${tile.level}/${tile.column}_${tile.row}`;
      entry.message = error.message.startsWith(`${name}:`) ? error.message : `${name}: ${error.message}`;
    }
    decoding--;
    if (mine !== opening) return;
    if (entry.state === "error") showErrors();
    if (entry.state === "ok" && !drawPending && tile.level === drawnLevel) {
      // The view is the one last drawn: this tile goes on top of it now
      // (the next full draw puts everything in its order again).
      drawTile(tile.level, tile.column, tile.row, entry);
      noteComplete();
    } else {
      requestDraw();
    }
  }

  // Records when the first screen's last tile was drawn.
  function noteComplete() {
    if (timing.complete !== null || !slide) return;
    const level = levelForScale(view.scale);
    const { c0, c1, r0, r1 } = visibleTiles(level);
    const done = (key) => {
      const entry = tiles.get(key);
      return entry && entry.state !== "loading";
    };
    for (let row = r0; row <= r1; row++) {
      for (let column = c0; column <= c1; column++) {
        if (!done(`${level}/${column}/${row}`)) return;
      }
    }
    if (done(`${overviewLevel()}/0/0`)) timing.complete = performance.now();
  }

  function showErrors() {
    const failed = [...tiles.values()].filter((t) => t.state === "error");
    const box = $("errors");
    box.hidden = failed.length === 0;
    const shown = failed.slice(0, 3).map((t) => t.message);
    if (failed.length > 3) shown.push(`and ${failed.length - 3} more`);
    box.textContent =
      `${failed.length} tile${failed.length === 1 ? "" : "s"} of this slide could not be read:\n` +
      shown.join("\n");
  }

  // --- drawing ----------------------------------------------------------------

  function requestDraw() {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(() => {
      drawPending = false;
      draw();
    });
  }

  function drawTile(level, column, row, entry) {
    const [x, y, w, h] = tileRect(level, column, row);
    const left = toScreenX(x), top = toScreenY(y);
    const width = w * view.scale, height = h * view.scale;
    if (entry.state === "ok") {
      // Careful filtering where the tile shrinks; a cheap one where it grows.
      context.imageSmoothingQuality = width < entry.bitmap.width ? "high" : "low";
      context.drawImage(entry.bitmap, left, top, width, height);
    } else if (entry.state === "error") {
      context.save();
      context.fillStyle = "rgba(200, 20, 20, 0.35)";
      context.fillRect(left, top, width, height);
      context.strokeStyle = "#d00";
      context.lineWidth = 3;
      context.strokeRect(left + 1.5, top + 1.5, width - 3, height - 3);
      context.beginPath();
      context.moveTo(left, top);
      context.lineTo(left + width, top + height);
      context.moveTo(left + width, top);
      context.lineTo(left, top + height);
      context.stroke();
      context.fillStyle = "#fff";
      context.font = "bold 14px system-ui, sans-serif";
      context.fillText("tile could not be read", left + 8, top + 20);
      context.restore();
    }
  }

  function draw() {
    if (!slide) return;
    const level = levelForScale(view.scale);
    drawnLevel = level;
    queue = [];
    // The current level's tiles: those to fetch, and the areas they leave bare.
    const errors = [], shown = [], bare = [];
    const visible = visibleTiles(level);
    for (let row = visible.r0; row <= visible.r1; row++) {
      for (let column = visible.c0; column <= visible.c1; column++) {
        const entry = tiles.get(`${level}/${column}/${row}`);
        const rect = tileRect(level, column, row);
        if (!entry) {
          const [x, y, w, h] = rect;
          want(level, column, row, Math.hypot(x + w / 2 - view.cx, y + h / 2 - view.cy));
        }
        if (entry && entry.state === "ok") shown.push([column, row, entry]);
        else bare.push(rect);
        if (entry && entry.state === "error") errors.push([column, row, entry]);
      }
    }
    // Asked for before any painting.
    wantOverview();
    pump();
    const ratio = window.devicePixelRatio || 1;
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, view.width, view.height);
    // The slide's area only: coarser tiles reach a little past its edges.
    context.save();
    context.beginPath();
    context.rect(toScreenX(0), toScreenY(0), slide.width * view.scale, slide.height * view.scale);
    context.clip();
    context.fillStyle = "#fff";
    context.fill();
    // Coarser tiles first, only where the current level is still bare.
    for (let l = Math.max(0, level - COARSER_LEVELS); l < level && bare.length; l++) {
      const { c0, c1, r0, r1 } = visibleTiles(l);
      for (let row = r0; row <= r1; row++) {
        for (let column = c0; column <= c1; column++) {
          const entry = tiles.get(`${l}/${column}/${row}`);
          if (!entry || entry.state !== "ok") continue;
          const [x, y, w, h] = tileRect(l, column, row);
          if (bare.some(([bx, by, bw, bh]) => bx < x + w && x < bx + bw && by < y + h && y < by + bh)) {
            drawTile(l, column, row, entry);
          }
        }
      }
    }
    for (const [column, row, entry] of shown) drawTile(level, column, row, entry);
    forgetOldTiles(level, visible);
    // Errors last, over everything coarser that shows through.
    for (const [column, row, entry] of errors) drawTile(level, column, row, entry);
    context.restore();
    drawOverview();
    drawScaleBar();
    drawStatus(level);
    noteComplete();
  }

  // Keeps the decoded tiles to MAX_TILES: the oldest go first, never those in view.
  function forgetOldTiles(level, visible) {
    if (tiles.size <= MAX_TILES) return;
    const inView = (key) => {
      const [l, column, row] = key.split("/").map(Number);
      if (l === overviewLevel()) return true;
      const { c0, c1, r0, r1 } = l === level ? visible : visibleTiles(l);
      return column >= c0 && column <= c1 && row >= r0 && row <= r1;
    };
    for (const [key, entry] of tiles) {
      if (tiles.size <= MAX_TILES * 0.75) break;
      if (entry.state === "loading" || inView(key)) continue;
      if (entry.bitmap) entry.bitmap.close();
      tiles.delete(key);
    }
  }

  function overviewLevel() {
    let best = 0;
    for (let l = 0; l < slide.level_count; l++) {
      const [columns, rows] = slide.level_tiles[l];
      if (columns === 1 && rows === 1) best = l;
    }
    return best;
  }

  // The overview map's tile, asked for first (it is small and is made at once).
  function wantOverview() {
    const level = overviewLevel();
    if (!tiles.has(`${level}/0/0`)) want(level, 0, 0, -1);
  }

  function drawOverview() {
    const entry = tiles.get(`${overviewLevel()}/0/0`);
    const w = overview.width, h = overview.height;
    overviewContext.clearRect(0, 0, w, h);
    if (entry && entry.state === "ok") overviewContext.drawImage(entry.bitmap, 0, 0, w, h);
    const s = w / slide.width;
    const x = (view.cx - view.width / 2 / view.scale) * s;
    const y = (view.cy - view.height / 2 / view.scale) * s;
    overviewContext.strokeStyle = "#e00";
    overviewContext.lineWidth = 2;
    overviewContext.strokeRect(x, y, (view.width / view.scale) * s, (view.height / view.scale) * s);
  }

  function drawScaleBar() {
    const bar = $("scalebar-bar"), label = $("scalebar-label");
    if (!slide.mpp) {
      bar.style.width = "0px";
      bar.hidden = true;
      label.textContent = "scale unknown: the slide gives no microns per pixel";
      return;
    }
    bar.hidden = false;
    const micronsPerPixel = slide.mpp[0] / view.scale;
    const target = micronsPerPixel * 150;
    const power = 10 ** Math.floor(Math.log10(target));
    const length = [5, 2, 1].map((m) => m * power).find((v) => v <= target);
    bar.style.width = `${Math.round(length / micronsPerPixel)}px`;
    label.textContent = length >= 1000 ? `${length / 1000} mm` : `${+length.toPrecision(3)} µm`;
  }

  function drawStatus(level) {
    let text = `${Math.round(view.scale * 1000) / 10}%`;
    if (slide.objective_power) {
      text += ` · ${+(slide.objective_power * view.scale).toPrecision(3)}×`;
    }
    text += ` · level ${level} of ${maxLevel()}`;
    $("status").textContent = text;
  }

  // --- input ------------------------------------------------------------------

  const pointers = new Map();
  let pinch = null;

  function pinchState() {
    const [a, b] = [...pointers.values()];
    return { distance: Math.hypot(a.x - b.x, a.y - b.y), x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
  }

  canvas.addEventListener("pointerdown", (event) => {
    if (!slide) return;
    canvas.setPointerCapture(event.pointerId);
    canvas.focus();
    pointers.set(event.pointerId, { x: event.offsetX, y: event.offsetY });
    canvas.classList.add("dragging");
    pinch = pointers.size === 2 ? pinchState() : null;
  });

  canvas.addEventListener("pointermove", (event) => {
    const last = pointers.get(event.pointerId);
    if (!last) return;
    const point = { x: event.offsetX, y: event.offsetY };
    if (pointers.size === 1) {
      pointers.set(event.pointerId, point);
      panBy(point.x - last.x, point.y - last.y);
    } else if (pointers.size === 2) {
      pointers.set(event.pointerId, point);
      const now = pinchState();
      if (pinch && pinch.distance > 0) {
        panBy(now.x - pinch.x, now.y - pinch.y);
        zoomAt(now.x, now.y, now.distance / pinch.distance);
      }
      pinch = now;
    }
  });

  const release = (event) => {
    pointers.delete(event.pointerId);
    pinch = pointers.size === 2 ? pinchState() : null;
    if (!pointers.size) canvas.classList.remove("dragging");
  };
  canvas.addEventListener("pointerup", release);
  canvas.addEventListener("pointercancel", release);

  canvas.addEventListener(
    "wheel",
    (event) => {
      event.preventDefault();
      if (!slide) return;
      const unit = event.deltaMode === 1 ? 40 : event.deltaMode === 2 ? view.height : 1;
      // A pinch on a touchpad comes as a wheel with ctrlKey, in small steps.
      const speed = event.ctrlKey ? 0.01 : 0.002;
      zoomAt(event.offsetX, event.offsetY, Math.exp(-event.deltaY * unit * speed));
    },
    { passive: false },
  );

  canvas.addEventListener("dblclick", (event) => {
    if (slide) zoomAt(event.offsetX, event.offsetY, event.shiftKey ? 0.5 : 2);
  });

  document.addEventListener("keydown", (event) => {
    if (!slide || event.altKey || event.metaKey || event.ctrlKey) return;
    if (event.target instanceof HTMLInputElement) return;
    const step = event.shiftKey ? KEY_STEP * 4 : KEY_STEP;
    const actions = {
      ArrowLeft: () => panBy(step, 0),
      ArrowRight: () => panBy(-step, 0),
      ArrowUp: () => panBy(0, step),
      ArrowDown: () => panBy(0, -step),
      "+": () => zoomAt(view.width / 2, view.height / 2, 2),
      "=": () => zoomAt(view.width / 2, view.height / 2, 2),
      "-": () => zoomAt(view.width / 2, view.height / 2, 0.5),
      0: fit,
      Home: fit,
      1: () => setView(view.cx, view.cy, 1),
    };
    const action = actions[event.key];
    if (action) {
      event.preventDefault();
      action();
    }
  });

  function overviewPoint(event) {
    const s = slide.width / overview.width;
    setView(event.offsetX * s, event.offsetY * s, view.scale);
  }
  overview.addEventListener("pointerdown", (event) => {
    if (!slide) return;
    overview.setPointerCapture(event.pointerId);
    overviewPoint(event);
  });
  overview.addEventListener("pointermove", (event) => {
    if (slide && overview.hasPointerCapture(event.pointerId)) overviewPoint(event);
  });

  $("zoom-in").addEventListener("click", () => slide && zoomAt(view.width / 2, view.height / 2, 2));
  $("zoom-out").addEventListener("click", () => slide && zoomAt(view.width / 2, view.height / 2, 0.5));
  $("fit").addEventListener("click", () => slide && fit());
  $("one").addEventListener("click", () => slide && setView(view.cx, view.cy, 1));

  let laidOut = false; // the page has had its first layout

  function resize() {
    const box = canvas.getBoundingClientRect();
    laidOut = true;
    setSize(box.width, box.height);
  }

  function setSize(width, height) {
    const ratio = window.devicePixelRatio || 1;
    view.width = Math.max(1, width);
    view.height = Math.max(1, height);
    canvas.width = Math.round(view.width * ratio);
    canvas.height = Math.round(view.height * ratio);
    requestDraw();
  }
  new ResizeObserver(resize).observe(canvas);

  // Before the page's first layout (which would hold the first tile
  // requests back by tens of milliseconds) the canvas's size is the
  // window's less the side panel's fixed width (viewer.css); the first
  // layout corrects it if it differs.
  function sizeBeforeLayout() {
    if (laidOut) resize();
    else setSize(window.innerWidth - SIDE_PANEL, window.innerHeight);
  }

  // --- slides and their facts -------------------------------------------------

  function hashParameters() {
    return new URLSearchParams(location.hash.slice(1));
  }

  function writeHash() {
    if (!slide) return;
    const round = (v) => Math.round(v * 100) / 100;
    const hash = `#slide=${encode(slide.name)}&x=${round(view.cx)}&y=${round(view.cy)}&z=${round(view.scale * 1e4) / 1e4}`;
    history.replaceState(null, "", hash);
  }

  async function getJson(url) {
    const answer = await fetch(url);
    if (!answer.ok) throw new Error(`${answer.status}: ${(await answer.text()).trim()}`);
    return answer.json();
  }

  function showList(list) {
    const panel = $("slides-panel");
    panel.hidden = list.single;
    const items = $("slides");
    items.replaceChildren();
    for (const name of list.slides) {
      const link = document.createElement("a");
      link.href = `#slide=${encode(name)}`;
      link.textContent = name;
      link.dataset.slide = name;
      const item = document.createElement("li");
      item.append(link);
      items.append(item);
    }
    if (!list.slides.length) {
      const item = document.createElement("li");
      item.textContent = "no slides here";
      items.append(item);
    }
  }

  function showFacts() {
    $("info-panel").hidden = false;
    $("slide-name").textContent = slide.name;
    const levels = slide.slide_levels.length;
    let size = `${slide.width} × ${slide.height} pixels, ${levels} level${levels === 1 ? "" : "s"}`;
    if (slide.mpp) size += `, ${slide.mpp[0]} µm per pixel`;
    if (slide.objective_power) size += `, ${slide.objective_power}× objective`;
    $("slide-size").textContent = size;
    const body = $("properties").tBodies[0];
    body.replaceChildren();
    for (const key of Object.keys(slide.properties).sort()) {
      const row = body.insertRow();
      row.insertCell().textContent = key;
      row.insertCell().textContent = slide.properties[key];
    }
    const pictures = $("associated");
    pictures.replaceChildren();
    for (const picture of slide.associated) {
      const figure = document.createElement("figure");
      const img = document.createElement("img");
      img.src = `/slide/${encode(slide.name)}/${slide.version}/associated/${encode(picture.name)}.png`;
      img.alt = picture.name;
      const caption = document.createElement("figcaption");
      caption.textContent = `${picture.name} (${picture.width} × ${picture.height})`;
      figure.append(img, caption);
      pictures.append(figure);
    }
    if (!slide.associated.length) pictures.textContent = "none";
    for (const link of document.querySelectorAll("#slides a")) {
      link.classList.toggle("current", link.dataset.slide === slide.name);
    }
    document.title = `${slide.name} · quorvane-view`;
  }

  async function openSlide(name, parameters) {
    const mine = ++opening;
    slide = null;
    tiles = new Map();
    queue = [];
    $("errors").hidden = true;
    $("status").textContent = `opening ${name}…`;
    let facts = started.facts && started.facts.name === name ? started.facts : null;
    started.facts = null; // the slide may change: asked for again when opened again
    try {
      if (!facts) facts = await getJson(`/api/slide/${encode(name)}`);
    } catch (error) {
      if (mine !== opening) return;
      $("status").textContent = "";
      $("errors").hidden = false;
      $("errors").textContent = `${name} could not be opened (${error.message})`;
      return;
    }
    if (mine !== opening) return;
    slide = facts;
    $("stage").classList.add("has-slide");
    const ratio = slide.width / slide.height;
    overview.width = ratio >= 1 ? OVERVIEW_SIZE : Math.max(1, Math.round(OVERVIEW_SIZE * ratio));
    overview.height = ratio >= 1 ? Math.max(1, Math.round(OVERVIEW_SIZE / ratio)) : OVERVIEW_SIZE;
    sizeBeforeLayout();
    const [x, y, z] = ["x", "y", "z"].map((k) => Number.parseFloat(parameters.get(k)));
    if ([x, y, z].every(Number.isFinite)) setView(x, y, z);
    else fit();
    draw(); // the tiles asked for now, not at the next frame
    showFacts(); // after: the tiles are being made meanwhile
  }

  async function follow() {
    const parameters = hashParameters();
    const name = parameters.get("slide");
    if (name && (!slide || slide.name !== name)) {
      await openSlide(name, parameters);
      return;
    }
    // The same slide, another view: an address edited or pasted by hand.
    const [x, y, z] = ["x", "y", "z"].map((k) => Number.parseFloat(parameters.get(k)));
    if (slide && [x, y, z].every(Number.isFinite)) setView(x, y, z);
  }

  async function start() {
    // A slide named in the address opens while the list comes.
    const opened = hashParameters().get("slide") ? follow() : null;
    let list = started.list;
    try {
      if (!list) list = await getJson("/api/slides");
    } catch (error) {
      $("errors").hidden = false;
      $("errors").textContent = `the slide list could not be read (${error.message})`;
      return;
    }
    showList(list);
    if (slide) showFacts(); // marks the current slide in the list
    if (opened) return;
    if (list.slides.length === 1) {
      history.replaceState(null, "", `#slide=${encode(list.slides[0])}`);
      await follow();
    } else {
      $("status").textContent = "pick a slide";
    }
  }

  window.addEventListener("hashchange", follow);

  // What the tests (and a curious person's console) may ask.
  window.quorvaneViewer = {
    view: () => ({ ...view, level: slide ? levelForScale(view.scale) : null }),
    slide: () => slide,
    setView: (cx, cy, scale) => setView(cx, cy, scale),
    idle: () => Boolean(slide) && !drawPending && decoding === 0 && queue.length === 0,
    timing: () => ({ ...timing }),
    errors: () =>
      [...tiles.values()].filter((t) => t.state === "error").map((t) => t.message),
  };

  start();
})();

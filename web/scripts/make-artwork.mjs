// Draws the program's raster artwork into public/: the splash picture, the
// application icon and the two database-kind images kept as PNG. Everything
// is drawn here from signed distance functions, so the pictures are ours and
// come out the same on every build.
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { encodePng } from "./png.mjs";

const publicDir = join(dirname(fileURLToPath(import.meta.url)), "..", "public");

// ---- a tiny rasteriser ------------------------------------------------------

const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);
const mix = (a, b, t) => a + (b - a) * t;
const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16) / 255);
const mixColour = (a, b, t) => [mix(a[0], b[0], t), mix(a[1], b[1], t), mix(a[2], b[2], t)];

class Canvas {
  constructor(width, height) {
    this.width = width;
    this.height = height;
    this.rgba = new Float32Array(width * height * 4); // straight alpha, 0..1
  }

  /** Fills every pixel with paint(x, y) → [r, g, b, a]. */
  fill(paint) {
    const { width, height, rgba } = this;
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const [r, g, b, a = 1] = paint(x + 0.5, y + 0.5);
        const i = (y * width + x) * 4;
        rgba[i] = r;
        rgba[i + 1] = g;
        rgba[i + 2] = b;
        rgba[i + 3] = a;
      }
    }
  }

  /**
   * Composites a shape over the picture: sdf(x, y) is the signed distance in
   * pixels (negative inside), paint(x, y) its colour [r, g, b, a]. The edge is
   * anti-aliased over one pixel. Only the box [x0, y0, x1, y1] is visited.
   */
  draw(box, sdf, paint) {
    const { width, height, rgba } = this;
    const x0 = Math.max(0, Math.floor(box[0]) - 1);
    const y0 = Math.max(0, Math.floor(box[1]) - 1);
    const x1 = Math.min(width, Math.ceil(box[2]) + 1);
    const y1 = Math.min(height, Math.ceil(box[3]) + 1);
    for (let y = y0; y < y1; y++) {
      for (let x = x0; x < x1; x++) {
        const px = x + 0.5;
        const py = y + 0.5;
        const coverage = clamp01(0.5 - sdf(px, py));
        if (coverage <= 0) continue;
        const [r, g, b, a = 1] = paint(px, py);
        const sa = a * coverage;
        const i = (y * width + x) * 4;
        const da = rgba[i + 3];
        const oa = sa + da * (1 - sa);
        if (oa <= 0) continue;
        rgba[i] = (r * sa + rgba[i] * da * (1 - sa)) / oa;
        rgba[i + 1] = (g * sa + rgba[i + 1] * da * (1 - sa)) / oa;
        rgba[i + 2] = (b * sa + rgba[i + 2] * da * (1 - sa)) / oa;
        rgba[i + 3] = oa;
      }
    }
  }

  toPng(channels) {
    const { width, height, rgba } = this;
    const out = new Uint8Array(width * height * channels);
    for (let p = 0; p < width * height; p++) {
      for (let c = 0; c < channels; c++) out[p * channels + c] = Math.round(clamp01(rgba[p * 4 + c]) * 255);
    }
    return encodePng(width, height, channels, out);
  }
}

// ---- distance functions -----------------------------------------------------

const circle = (cx, cy, r) => (x, y) => Math.hypot(x - cx, y - cy) - r;

// Not exact away from the edge, which is all anti-aliasing needs.
const ellipse = (cx, cy, rx, ry) => (x, y) => (Math.hypot((x - cx) / rx, (y - cy) / ry) - 1) * Math.min(rx, ry);

const roundedRect = (x0, y0, x1, y1, r) => (x, y) => {
  const cx = (x0 + x1) / 2;
  const cy = (y0 + y1) / 2;
  const qx = Math.abs(x - cx) - ((x1 - x0) / 2 - r);
  const qy = Math.abs(y - cy) - ((y1 - y0) / 2 - r);
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
};

function segmentDistance(x, y, ax, ay, bx, by) {
  const dx = bx - ax;
  const dy = by - ay;
  const t = clamp01(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy || 1));
  return Math.hypot(x - (ax + t * dx), y - (ay + t * dy));
}

/** A round-capped stroke of the given width along each polyline. */
const strokes = (polylines, width) => (x, y) => {
  let d = Infinity;
  for (const line of polylines) {
    for (let i = 1; i < line.length; i++) {
      const [ax, ay] = line[i - 1];
      const [bx, by] = line[i];
      const s = segmentDistance(x, y, ax, ay, bx, by);
      if (s < d) d = s;
    }
  }
  return d - width / 2;
};

/** A convex polygon given clockwise on screen; distance by its edges' half-planes. */
const convexPolygon = (points) => (x, y) => {
  let d = -Infinity;
  for (let i = 0; i < points.length; i++) {
    const [ax, ay] = points[i];
    const [bx, by] = points[(i + 1) % points.length];
    const len = Math.hypot(bx - ax, by - ay);
    const nx = (by - ay) / len;
    const ny = -(bx - ax) / len;
    d = Math.max(d, (x - ax) * nx + (y - ay) * ny);
  }
  return d;
};

const union = (...fs) => (x, y) => Math.min(...fs.map((f) => f(x, y)));
const intersect = (...fs) => (x, y) => Math.max(...fs.map((f) => f(x, y)));

function smoothUnion(a, b, k) {
  return (x, y) => {
    const da = a(x, y);
    const db = b(x, y);
    const h = clamp01(0.5 + (0.5 * (db - da)) / k);
    return mix(db, da, h) - k * h * (1 - h);
  };
}

/** Points along an elliptical arc; angles in degrees, counter-clockwise on screen. */
function arc(cx, cy, rx, ry, fromDeg, toDeg, steps = 48) {
  const pts = [];
  for (let i = 0; i <= steps; i++) {
    const t = ((fromDeg + ((toDeg - fromDeg) * i) / steps) * Math.PI) / 180;
    pts.push([cx + rx * Math.cos(t), cy - ry * Math.sin(t)]);
  }
  return pts;
}

// ---- shared motifs ----------------------------------------------------------

/**
 * A database drum of three bands, centred on (cx, cy), w wide and h high, with
 * grooves in `groove` and an optional arrow circling it (the backup cycle).
 */
function drawDrum(canvas, { cx, cy, w, h, body, top, groove, ring }) {
  const rx = w / 2;
  const ry = w * 0.17;
  const topY = cy - h / 2 + ry;
  const bottomY = cy + h / 2 - ry;
  const box = [cx - rx - 2, cy - h / 2 - 2, cx + rx + 2, cy + h / 2 + 2];
  const shape = union(
    roundedRect(cx - rx, topY, cx + rx, bottomY, 0.001),
    ellipse(cx, bottomY, rx, ry),
    ellipse(cx, topY, rx, ry),
  );
  canvas.draw(box, shape, (x) => [...mixColour(body[0], body[1], clamp01((x - (cx - rx)) / w)), 1]);
  const t = Math.max(2, w * 0.045);
  for (const k of [1 / 3, 2 / 3]) {
    const gy = mix(topY, bottomY, k);
    const band = intersect(
      (x, y) => Math.abs(ellipse(cx, gy, rx, ry)(x, y)) - t / 2,
      (_x, y) => gy - y, // the lower half only
      (x) => Math.abs(x - cx) - (rx - t * 1.2),
    );
    canvas.draw(box, band, () => [...groove, 1]);
  }
  canvas.draw([cx - rx, topY - ry, cx + rx, topY + ry], ellipse(cx, topY, rx * 0.999, ry * 0.999), () => [...top, 1]);

  if (ring) {
    const R = Math.max(w, h) * 0.78;
    const rt = w * 0.09;
    const path = arc(cx, cy, R, R, 110, 400, 96);
    canvas.draw([cx - R - rt, cy - R - rt, cx + R + rt, cy + R + rt], strokes([path], rt), () => ring);
    // Arrowhead at the arc's end, pointing along it (clockwise on screen).
    const end = (400 * Math.PI) / 180;
    const ex = cx + R * Math.cos(end);
    const ey = cy - R * Math.sin(end);
    // The arc runs counter-clockwise on screen; this is its direction at the end.
    const tx = -Math.sin(end);
    const ty = -Math.cos(end);
    const nx = Math.cos(end);
    const ny = -Math.sin(end);
    const L = rt * 2.6;
    const head = [
      [ex + tx * L, ey + ty * L],
      [ex - nx * L * 0.85, ey - ny * L * 0.85],
      [ex + nx * L * 0.85, ey + ny * L * 0.85],
    ];
    // Order the triangle clockwise for the half-plane test.
    const cross = (head[1][0] - head[0][0]) * (head[2][1] - head[0][1]) - (head[1][1] - head[0][1]) * (head[2][0] - head[0][0]);
    if (cross < 0) head.reverse();
    canvas.draw([ex - L * 1.5, ey - L * 1.5, ex + L * 1.5, ey + L * 1.5], convexPolygon(head), () => ring);
  }
}

// Capital letters as centre lines in a box one unit high; widths in units.
const GLYPHS = {
  K: { w: 0.66, lines: [[[0, 0], [0, 1]], [[0.64, 0], [0, 0.6]], [[0.2, 0.42], [0.66, 1]]] },
  E: { w: 0.58, lines: [[[0.58, 0], [0, 0], [0, 1], [0.58, 1]], [[0, 0.5], [0.48, 0.5]]] },
  S: { w: 0.62, lines: [[...arc(0.31, 0.25, 0.3, 0.25, 20, 270), ...arc(0.31, 0.75, 0.31, 0.25, 90, -160)]] },
  T: { w: 0.64, lines: [[[0, 0], [0.64, 0]], [[0.32, 0], [0.32, 1]]] },
  R: { w: 0.62, lines: [[[0, 1], [0, 0], [0.34, 0], ...arc(0.34, 0.26, 0.26, 0.26, 90, -90), [0, 0.52]], [[0.3, 0.52], [0.62, 1]]] },
  O: { w: 0.8, lines: [arc(0.4, 0.5, 0.4, 0.5, 0, 360, 96)] },
};

/** Draws a word of capitals with its top-left corner at (x, y), `size` pixels high. */
function drawWord(canvas, word, { x, y, size, weight, spacing, colour }) {
  const stroke = size * weight;
  let pen = x + stroke / 2;
  const polylines = [];
  for (const ch of word) {
    const glyph = GLYPHS[ch];
    for (const line of glyph.lines) polylines.push(line.map(([gx, gy]) => [pen + gx * size, y + gy * size]));
    pen += glyph.w * size + stroke + spacing * size;
  }
  const right = pen - spacing * size;
  // One glyph at a time keeps the segment loops short.
  for (const line of polylines) {
    const xs = line.map((p) => p[0]);
    const ys = line.map((p) => p[1]);
    const box = [Math.min(...xs) - stroke, Math.min(...ys) - stroke, Math.max(...xs) + stroke, Math.max(...ys) + stroke];
    canvas.draw(box, strokes([line], stroke), () => colour);
  }
  return right;
}

// ---- the pictures -----------------------------------------------------------

// The splash window is narrower than the picture and crops it to cover, so
// everything that matters stays inside the middle 1350 pixels.
function splash() {
  const W = 1672;
  const H = 941;
  const c = new Canvas(W, H);
  const deep = hex("#08213f");
  const accent = hex("#005fb8");
  const light = hex("#3d94e6");
  c.fill((x, y) => {
    const t = clamp01((x / W) * 0.7 + (y / H) * 0.3);
    const base = t < 0.6 ? mixColour(deep, accent, t / 0.6) : mixColour(accent, light, (t - 0.6) / 0.4);
    // A soft glow behind the emblem.
    const glow = Math.exp(-((x - 510) ** 2 + (y - 470) ** 2) / (2 * 260 ** 2)) * 0.18;
    return [...mixColour(base, [1, 1, 1], glow), 1];
  });
  // Faint concentric rings to the right.
  for (const [r, a] of [[420, 0.05], [560, 0.04], [700, 0.03], [840, 0.025]]) {
    c.draw([1500 - r - 4, 120 - r - 4, 1500 + r + 4, 120 + r + 4], (x, y) => Math.abs(circle(1500, 120, r)(x, y)) - 1.5, () => [1, 1, 1, a]);
  }
  // A dotted grid fading in from the left.
  for (let gy = 60; gy < H; gy += 48) {
    for (let gx = 60; gx < W; gx += 48) {
      const a = 0.07 * clamp01(1 - gx / W);
      c.draw([gx - 3, gy - 3, gx + 3, gy + 3], circle(gx, gy, 1.6), () => [1, 1, 1, a]);
    }
  }
  drawDrum(c, {
    cx: 510,
    cy: 470,
    w: 230,
    h: 290,
    body: [hex("#ffffff"), hex("#dbe9f7")],
    top: hex("#f4f9ff"),
    groove: hex("#6fa6dc"),
    ring: [1, 1, 1, 0.9],
  });
  const right = drawWord(c, "KESTRO", { x: 800, y: 418, size: 104, weight: 0.13, spacing: 0.2, colour: [1, 1, 1, 1] });
  // A thin rule under the name, ending in three dots.
  c.draw([800, 575, right, 585], strokes([[[806, 580], [right - 80, 580]]], 3), () => [1, 1, 1, 0.6]);
  for (let i = 0; i < 3; i++) {
    const dx = right - 56 + i * 22;
    c.draw([dx - 7, 573, dx + 7, 587], circle(dx, 580, 4.5), () => [1, 1, 1, 0.75 - i * 0.2]);
  }
  return c.toPng(3);
}

function icon() {
  const S = 512;
  const c = new Canvas(S, S);
  const tile = roundedRect(16, 16, 496, 496, 108);
  const topColour = hex("#2b8be0");
  const bottomColour = hex("#004a94");
  c.draw([16, 16, 496, 496], tile, (x, y) => [...mixColour(topColour, bottomColour, clamp01((x + y - 32) / 960)), 1]);
  // A gentle sheen across the top half.
  c.draw([16, 16, 496, 256], intersect(tile, (_x, y) => y - 250), (_x, y) => [1, 1, 1, 0.08 * clamp01((250 - y) / 234)]);
  drawDrum(c, {
    cx: 256,
    cy: 262,
    w: 170,
    h: 214,
    body: [hex("#ffffff"), hex("#d8e8f8")],
    top: hex("#f5faff"),
    groove: hex("#3f86cf"),
    ring: [1, 1, 1, 0.95],
  });
  return c.toPng(4);
}

function firebird() {
  const S = 90;
  const c = new Canvas(S, S);
  c.fill(() => [1, 1, 1, 1]);
  const flame = (cx, cy, r, tipY) =>
    smoothUnion(circle(cx, cy, r), convexPolygon([[cx, tipY], [cx + r * 0.82, cy - r * 0.1], [cx - r * 0.82, cy - r * 0.1]]), r * 0.35);
  const red = hex("#d6361f");
  const orange = hex("#f28a1d");
  const yellow = hex("#ffd23f");
  c.draw([10, 6, 80, 86], flame(45, 58, 25, 8), (_x, y) => [...mixColour(red, orange, clamp01((y - 8) / 70)), 1]);
  c.draw([24, 26, 66, 84], flame(45, 63, 14, 30), (_x, y) => [...mixColour(orange, yellow, clamp01((y - 30) / 40)), 1]);
  c.draw([34, 46, 56, 82], flame(45, 68, 7, 48), () => [1, 0.97, 0.85, 1]);
  return c.toPng(3);
}

function db2() {
  const S = 500;
  const c = new Canvas(S, S);
  const tile = roundedRect(20, 20, 480, 480, 96);
  const a = hex("#17a086");
  const b = hex("#0b5a4c");
  c.draw([20, 20, 480, 480], tile, (x, y) => [...mixColour(a, b, clamp01((x + y - 40) / 920)), 1]);
  // Two drums, one behind the other: a second copy of the data.
  drawDrum(c, { cx: 300, cy: 224, w: 150, h: 190, body: [hex("#cfeee6"), hex("#a9dccf")], top: hex("#e4f6f1"), groove: hex("#4fae97") });
  drawDrum(c, { cx: 210, cy: 290, w: 150, h: 190, body: [hex("#ffffff"), hex("#e0f3ee")], top: hex("#f6fcfa"), groove: hex("#2f9a80") });
  return c.toPng(4);
}

mkdirSync(publicDir, { recursive: true });
const pictures = { "splash.png": splash, "icon.png": icon, "firebird.png": firebird, "DB2.png": db2 };
for (const [name, draw] of Object.entries(pictures)) {
  const file = draw();
  writeFileSync(join(publicDir, name), file);
  console.log(`artwork: ${name} ${file.length.toLocaleString("en-US")} bytes`);
}

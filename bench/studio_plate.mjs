// studio_plate.mjs: the 4K plate the studio's benchmarks work on: detail
// and alpha everywhere, so that a blend renders real work.

import path from "node:path";

import { writePng } from "../tests/studio/png.mjs";

export const W = 3840, H = 2160;

// Writes it as plate.png in `dir`.
export function writePlate(dir) {
  const rgba = new Uint8Array(W * H * 4);
  for (let y = 0, i = 0; y < H; y++)
    for (let x = 0; x < W; x++, i += 4) {
      rgba[i] = (x * 7 + y) & 255;
      rgba[i + 1] = (y * 3 + (x >> 3)) & 255;
      rgba[i + 2] = ((x ^ y) * 5) & 255;
      rgba[i + 3] = 128 + ((x + y) & 127);
    }
  writePng(path.join(dir, "plate.png"), W, H, rgba);
}

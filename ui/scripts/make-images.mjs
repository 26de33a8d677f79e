// Draws the page's images (logo, window icon, base program image) as PNG files.
// Run with `npm run images`; the outputs are committed.
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function png(size, pixel) {
  const rows = Buffer.alloc(size * (size * 4 + 1));
  const samples = 4;
  for (let y = 0; y < size; y++) {
    rows[y * (size * 4 + 1)] = 0;
    for (let x = 0; x < size; x++) {
      let [r, g, b, a] = [0, 0, 0, 0];
      for (let sy = 0; sy < samples; sy++)
        for (let sx = 0; sx < samples; sx++) {
          const [pr, pg, pb, pa] = pixel((x + (sx + 0.5) / samples) / size, (y + (sy + 0.5) / samples) / size);
          r += pr * pa;
          g += pg * pa;
          b += pb * pa;
          a += pa;
        }
      const at = y * (size * 4 + 1) + 1 + x * 4;
      const n = samples * samples;
      rows[at] = a ? Math.round(r / a) : 0;
      rows[at + 1] = a ? Math.round(g / a) : 0;
      rows[at + 2] = a ? Math.round(b / a) : 0;
      rows[at + 3] = Math.round((a / n) * 255);
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8;
  header[9] = 6;
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([signature, chunk("IHDR", header), chunk("IDAT", deflateSync(rows, { level: 9 })), chunk("IEND", Buffer.alloc(0))]);
}

function rounded_square(x, y, radius) {
  const dx = Math.max(Math.abs(x - 0.5) - (0.5 - radius), 0);
  const dy = Math.max(Math.abs(y - 0.5) - (0.5 - radius), 0);
  return dx * dx + dy * dy <= radius * radius;
}

function mix(a, b, t) {
  return a.map((value, index) => value + (b[index] - value) * t);
}

// A wing over a rounded tile: a crescent cut from two circles, with a dot for the phone link.
function mark(top, bottom) {
  return (x, y) => {
    if (!rounded_square(x, y, 0.22)) return [0, 0, 0, 0];
    const base = mix(top, bottom, y);
    const outer = (x - 0.46) ** 2 + (y - 0.54) ** 2 < 0.3 ** 2;
    const inner = (x - 0.6) ** 2 + (y - 0.44) ** 2 < 0.27 ** 2;
    const dot = (x - 0.7) ** 2 + (y - 0.3) ** 2 < 0.075 ** 2;
    if ((outer && !inner) || dot) return [250, 250, 255, 1];
    return [...base, 1];
  };
}

const here = new URL("..", import.meta.url);
writeFileSync(new URL("src/assets/logo.png", here), png(256, mark([86, 120, 255], [40, 200, 190])));
writeFileSync(new URL("public/palomire.png", here), png(128, mark([86, 120, 255], [40, 200, 190])));
writeFileSync(new URL("public/base-program.png", here), png(128, mark([120, 120, 130], [60, 60, 70])));

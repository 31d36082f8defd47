// The maps of the batch tests and of the page's benchmark (bench/web-bench.js),
// made from MakeWebTestMaps' maps so that each is a real map and no two are
// alike: small ones (the sample, the 64 map of every kind, and 64 maps of
// one random record each) and 8192 maps of random records, each
// random-8192.map's records in an order of its own.
"use strict";

const fs = require("node:fs");
const path = require("node:path");

// A map's header, and each record of random-8192.map: a tag and 512 bytes.
const HeaderBytes = 32;
const RecordBytes = 516;

// The same numbers every run: a small linear congruential generator.
function MakeRandom(seed) {
  let state = (seed * 2654435761 + 1) >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 0x100000000;
  };
}

function ReadRecords(mapDirectory) {
  const bytes = fs.readFileSync(path.join(mapDirectory, "random-8192.map"));
  const count = (bytes.length - HeaderBytes) / RecordBytes;
  if (!Number.isInteger(count)) throw new Error("random-8192.map is not whole records");
  return {header: bytes.subarray(0, HeaderBytes), bytes, count};
}

// Writes count small maps into directory as small-001.map...; gives their
// paths.
function MakeSmallMaps(mapDirectory, directory, count) {
  const sample = fs.readFileSync(path.join(mapDirectory, "sample.map"));
  const mixed = fs.readFileSync(path.join(mapDirectory, "mixed-64.map"));
  const random = ReadRecords(mapDirectory);
  const paths = [];
  for (let i = 0; i < count; ++i) {
    let bytes;
    if (i % 3 === 0) {
      bytes = sample;
    } else if (i % 3 === 1) {
      bytes = mixed;
    } else {
      const at = HeaderBytes + (i % random.count) * RecordBytes;
      bytes = Buffer.concat([mixed.subarray(0, HeaderBytes),
                             random.bytes.subarray(at, at + RecordBytes)]);
    }
    const file = path.join(directory, `small-${String(i + 1).padStart(3, "0")}.map`);
    fs.writeFileSync(file, bytes);
    paths.push(file);
  }
  return paths;
}

// Writes count 8192 maps of random records into directory as
// random-01.map...; gives their paths.
function MakeRandomMaps(mapDirectory, directory, count) {
  const random = ReadRecords(mapDirectory);
  const paths = [];
  for (let i = 0; i < count; ++i) {
    const order = Array.from({length: random.count}, (_, index) => index);
    const next = MakeRandom(i + 1);
    for (let at = order.length - 1; at > 0; --at) {
      const other = Math.floor(next() * (at + 1));
      [order[at], order[other]] = [order[other], order[at]];
    }
    const bytes = Buffer.alloc(random.bytes.length);
    random.header.copy(bytes, 0);
    for (const [to, from] of order.entries()) {
      const start = HeaderBytes + from * RecordBytes;
      random.bytes.copy(bytes, HeaderBytes + to * RecordBytes, start, start + RecordBytes);
    }
    const file = path.join(directory, `random-${String(i + 1).padStart(2, "0")}.map`);
    fs.writeFileSync(file, bytes);
    paths.push(file);
  }
  return paths;
}

module.exports = {MakeSmallMaps, MakeRandomMaps};

// The page's worker, one of a small pool. Emscripten's module of the
// program's C++ sources stands before this text; the worker converts maps
// held in the module's in-memory file system, so that the page stays
// responsive while it runs. The zip is made by a worker of another text
// (zip-worker.js), which says what it is sent.
//
// The whole contract between the page (pool.js), this worker and the
// module:
//
// Page to worker; the worker takes them in turn, and the page may hand a
// worker a few maps at a time, each read from its File only when its turn
// comes:
//   {type: "convert", id, name, file, progress}
//                                      file is the chosen File (or Blob);
//                                      progress asks for the reading's
//                                      progress (a batch of one map)
//   {type: "clean-names", id, names}   names wanted for saving, in order
//
// Worker to page, each naming the id of the request it is about; one
// message for a map, besides its progress when asked for:
//   {type: "alive"}                    a sign of life, at least every
//                                      AliveMilliseconds while the worker
//                                      reads or converts a map
//   {type: "progress", id, read, size} bytes of the input read so far, of size
//   {type: "unreadable", id, reason}   the browser could not read the file
//   {type: "done", id, exitCode, milliseconds, endsInHeader, lines, size,
//    output, oldGrid, newGrid, oldGridOffset}
//                                      the run ended: the file's size, which
//                                      the page may not have asked for; its
//                                      console lines as
//                                      the program prints them (the
//                                      last-resort report's among them);
//                                      endsInHeader when the
//                                      input is shorter than a header; with
//                                      exit code 0 the doubled map as a
//                                      Uint8Array, its buffer handed over,
//                                      each grid as {side, kinds} (a kind per
//                                      segment: 0 all 00, 1 all FF, 2 mixed)
//                                      and where the old grid lies in the new
//                                      one
//   {type: "failed", id, reason}       the module itself broke; the page
//                                      ends this worker
//   {type: "clean-names", id, names}   each name made safe to save under
//   {type: "unstartable", reason}      the module could not start, sent once,
//                                      for no request; the page ends this
//                                      worker
//
// The module's callbacks, from src/Platform-web.cpp: onConsoleLine(line) and
// onErrorOutput(text) add to the map's lines, onInputProgress(read, size)
// is sent on when asked for, and else as a sign of life.
//
// The module's exports, from src/GorvaleWeb.cpp: GorvaleConvert,
// GorvaleDescribeMap, GorvaleOldGridOffset, GorvaleReadLimit,
// GorvaleKindsCapacity, GorvaleHeaderSize and GorvaleTestDeviceBaseName; of
// the runtime: _malloc, FS, ccall.
"use strict";

// A worker with a map in hand says something at least this often; the
// page ends one silent for far longer (pool.js).
const AliveMilliseconds = 1000;

// The map being converted: {id, progress, lines}.
let current = null;
let lastSent = 0;
// Maps being read or converted now.
let working = 0;

function Send(message, transfer = []) {
  lastSent = performance.now();
  self.postMessage(message, transfer);
}

function SendAlive() {
  if (working > 0 && performance.now() - lastSent >= AliveMilliseconds) Send({type: "alive"});
}
setInterval(SendAlive, AliveMilliseconds);

// The module, once it has started, from its factory's result, whose shape
// depends on emscripten's version: 3.1.6 (Debian 12) gives the module with a
// ready promise of itself; later ones (3.1.69, Debian 13) a promise of the
// module, or the module itself. Any other shape is refused, and the build
// fails on it (web/CheckWorker.js).
function StartModule(factory, callbacks) {
  const result = factory(callbacks);
  if (result && result.ready && typeof result.ready.then === "function") return result.ready;
  if (result && typeof result.then === "function") return result;
  if (result && typeof result.ccall === "function") return Promise.resolve(result);
  throw new Error("the converter's module came back in a shape this page does not know");
}

const modulePromise = new Promise((resolve) => resolve(StartModule(createGorvaleModule, {
  onConsoleLine(line) {
    current.lines.push(line);
  },
  onErrorOutput(text) {
    current.lines.push(...text.replace(/\r\n$/, "").split("\r\n"));
  },
  onInputProgress(read, size) {
    // A conversion holds the worker's thread: its reading is its sign of
    // life.
    if (current.progress) Send({type: "progress", id: current.id, read, size});
    else SendAlive();
  },
})));

function RemoveFile(module, path) {
  try {
    module.FS.unlink(path);
  } catch (error) {
    // not there
  }
}

function DescribeMap(context, path) {
  const {module, kindsAddress, kindsCapacity} = context;
  const side = module.ccall("GorvaleDescribeMap", "number", ["string", "number", "number"],
                            [path, kindsAddress, kindsCapacity]);
  const kinds = module.HEAPU8.slice(kindsAddress, kindsAddress + side * side);
  return {side, kinds};
}

// The doubled map's bytes as the file system holds them, taken without a
// copy where its node holds exactly them.
function TakeOutput(module, path) {
  const node = module.FS.lookupPath(path).node;
  const contents = node.contents;
  if (contents instanceof Uint8Array && contents.length === node.usedBytes &&
      contents.byteOffset === 0 && contents.buffer.byteLength === contents.length) {
    return contents;
  }
  return module.FS.readFile(path);
}

function Convert(context, request, bytes) {
  const module = context.module;
  // File names of the page hold no slash; the two maps live in directories of
  // their own so that the output never names the input.
  const name = request.name.replace(/[\/\0]/g, "_") || "input.map";
  const inputPath = "/maps/in/" + name;
  const outputPath = "/maps/out/" + name;
  // The file system keeps the bytes read as the file's own, without a copy.
  module.FS.writeFile(inputPath, new Uint8Array(bytes), {canOwn: true});
  const start = performance.now();
  current = {id: request.id, progress: request.progress, lines: []};
  const exitCode = module.ccall("GorvaleConvert", "number", ["string", "string"],
                                [inputPath, outputPath]);
  const result = {type: "done", id: request.id, exitCode, milliseconds: performance.now() - start,
                  endsInHeader: bytes.byteLength < context.headerSize, lines: current.lines,
                  // A file shorter than what is read is all read: its size
                  // needs no lookup of its own.
                  size: bytes.byteLength < context.readLimit ? bytes.byteLength : request.file.size};
  current = null;
  const transfer = [];
  if (exitCode === 0) {
    // The bytes themselves, handed over without a copy: a Blob here would
    // take room in the browser's store of Blobs until the garbage of both
    // threads is collected, which fills it after a few large batches.
    result.oldGrid = DescribeMap(context, inputPath);
    result.newGrid = DescribeMap(context, outputPath);
    result.oldGridOffset = module._GorvaleOldGridOffset(result.oldGrid.side);
    result.output = TakeOutput(module, outputPath);
    transfer.push(result.output.buffer, result.oldGrid.kinds.buffer, result.newGrid.kinds.buffer);
  }
  RemoveFile(module, inputPath);
  RemoveFile(module, outputPath);
  Send(result, transfer);
}

const readyPromise = modulePromise.then((module) => {
  module.FS.mkdirTree("/maps/in");
  module.FS.mkdirTree("/maps/out");
  const kindsCapacity = module._GorvaleKindsCapacity();
  return {
    module,
    kindsCapacity,
    kindsAddress: module._malloc(kindsCapacity),
    readLimit: module._GorvaleReadLimit(),
    headerSize: module._GorvaleHeaderSize(),
  };
}).catch((error) => {
  // A module that did not start is said once, so that the page tells a
  // converter that could not start from one that broke on a map; the
  // requests wait for the page to end this worker.
  Send({type: "unstartable", reason: String(error)});
  return new Promise(() => {});
});

// Names the page may save under, on any system the file may be copied to
// later: no folder (no separator, no "..", no leading dot), no control or
// bidirectional-override character, none of the characters Windows refuses,
// no device name of Windows as the base name, at most MaxSaveNameBytes of
// UTF-8, and always ending in .map. Whatever the page adds to tell two names
// apart (" (2)") stays within the 255 bytes file systems allow.
const MaxSaveNameBytes = 240;
const UnsafeCharacters =
    /[\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff\/\\<>:"|?*]/g;

function CleanSaveName(module, wanted) {
  let name = wanted.normalize("NFC").replace(UnsafeCharacters, "_").replace(/\.{2,}/g, ".");
  name = name.trim().replace(/^[. ]+/, "");
  const extension = /\.map$/i.test(name) ? name.slice(-4) : ".map";
  let stem = /\.map$/i.test(name) ? name.slice(0, -4) : name;
  // Windows drops trailing dots and spaces; "x..map" would lose its dot.
  stem = stem.replace(/[. ]+$/, "") || "map";
  const encoder = new TextEncoder();
  const room = MaxSaveNameBytes - extension.length - 1;
  if (encoder.encode(stem).length > room) {
    let kept = "";
    for (const character of stem) {
      if (encoder.encode(kept + character).length > room) break;
      kept += character;
    }
    stem = kept.replace(/[. ]+$/, "");
  }
  if (module.ccall("GorvaleTestDeviceBaseName", "number", ["string"], [stem + extension])) {
    stem = "_" + stem;
  }
  return stem + extension;
}

// A map's bytes are read as soon as the map comes, while the maps before it
// in this worker's hands are converted, so that no conversion waits for a
// read; reading is its promise of them.
async function Handle(request, reading) {
  try {
    const context = await readyPromise;
    ++working;
    try {
      let bytes;
      try {
        bytes = await reading;
      } catch (error) {
        Send({type: "unreadable", id: request.id, reason: error.message});
        return;
      }
      Convert(context, request, bytes);
    } finally {
      --working;
    }
  } catch (error) {
    Send({type: "failed", id: request.id, reason: String(error)});
  }
}

async function HandleCleanNames(request) {
  const {module} = await readyPromise;
  Send({type: "clean-names", id: request.id,
        names: request.names.map((name) => CleanSaveName(module, name))});
}

// One request at a time, in the order they came; a map's reading begins
// at once. The program reads no further than the read limit, whatever the
// file's size.
let queue = Promise.resolve();
self.onmessage = (event) => {
  const request = event.data;
  let handle;
  if (request.type === "convert") {
    const reading =
        readyPromise.then((context) => request.file.slice(0, context.readLimit).arrayBuffer());
    reading.catch(() => {});
    handle = () => Handle(request, reading);
  } else {
    handle = () => HandleCleanNames(request);
  }
  queue = queue.then(handle).catch((error) => {
    Send({type: "failed", id: request.id, reason: String(error)});
  });
};

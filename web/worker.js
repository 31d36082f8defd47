// The page's worker. Emscripten's module of the program's C++ sources stands
// before this text; the worker converts maps held in the module's in-memory
// file system, so that the page stays responsive while it runs.
//
// The whole contract between the page (gorvale.js), this worker and the
// module:
//
// Page to worker, one message per map; the worker takes them in turn:
//   {type: "convert", id, name, file}  file is the chosen File (or Blob)
//
// Worker to page, each naming the id of the map it is about:
//   {type: "line", id, line}           a console line, as the program prints it
//   {type: "error-output", id, text}   the last-resort report, lines ended CR LF
//   {type: "progress", id, read, size} bytes of the input read so far, of size
//   {type: "unreadable", id, reason}   the browser could not read the file
//   {type: "done", id, exitCode, milliseconds,
//    output, oldGrid, newGrid, oldGridOffset}
//                                      the run ended; with exit code 0 the
//                                      doubled map's bytes, each grid as
//                                      {side, kinds} (a kind per segment: 0
//                                      all 00, 1 all FF, 2 data) and where the
//                                      old grid lies in the new one
//   {type: "failed", id, reason}       the module itself broke; the page
//                                      starts a new worker for the next map
//
// The module's callbacks, from src/Platform-web.cpp, each sent on as the
// message of the same name: onConsoleLine(line), onErrorOutput(text),
// onInputProgress(read, size).
//
// The module's exports, from src/GorvaleWeb.cpp: GorvaleConvert,
// GorvaleDescribeMap, GorvaleOldGridOffset, GorvaleReadLimit and
// GorvaleKindsCapacity; of the runtime: _malloc, FS, ccall.
"use strict";

let currentId = 0;

// The module compiles its WebAssembly at once and comes back itself; its
// ready promise gives it once it has started.
const modulePromise = createGorvaleModule({
  onConsoleLine(line) {
    self.postMessage({type: "line", id: currentId, line});
  },
  onErrorOutput(text) {
    self.postMessage({type: "error-output", id: currentId, text});
  },
  onInputProgress(read, size) {
    self.postMessage({type: "progress", id: currentId, read, size});
  },
}).ready;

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

function Convert(context, request, bytes) {
  const module = context.module;
  // File names of the page hold no slash; the two maps live in directories of
  // their own so that the output never names the input.
  const name = request.name.replace(/[\/\0]/g, "_") || "input.map";
  const inputPath = "/maps/in/" + name;
  const outputPath = "/maps/out/" + name;
  module.FS.writeFile(inputPath, new Uint8Array(bytes));
  const start = performance.now();
  const exitCode = module.ccall("GorvaleConvert", "number", ["string", "string"],
                                [inputPath, outputPath]);
  const result = {type: "done", id: request.id, exitCode, milliseconds: performance.now() - start};
  const transfer = [];
  if (exitCode === 0) {
    result.output = module.FS.readFile(outputPath);
    transfer.push(result.output.buffer);
    result.oldGrid = DescribeMap(context, inputPath);
    result.newGrid = DescribeMap(context, outputPath);
    result.oldGridOffset = module._GorvaleOldGridOffset(result.oldGrid.side);
    transfer.push(result.oldGrid.kinds.buffer, result.newGrid.kinds.buffer);
  }
  RemoveFile(module, inputPath);
  RemoveFile(module, outputPath);
  self.postMessage(result, transfer);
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
  };
});

async function Handle(request) {
  try {
    const context = await readyPromise;
    let bytes;
    try {
      // The program reads no further than this, whatever the file's size.
      bytes = await request.file.slice(0, context.readLimit).arrayBuffer();
    } catch (error) {
      self.postMessage({type: "unreadable", id: request.id, reason: error.message});
      return;
    }
    currentId = request.id;
    Convert(context, request, bytes);
  } catch (error) {
    self.postMessage({type: "failed", id: request.id, reason: String(error)});
  }
}

// One map at a time, in the order they came.
let queue = Promise.resolve();
self.onmessage = (event) => {
  queue = queue.then(() => Handle(event.data));
};

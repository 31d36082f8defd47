// The page's worker. Emscripten's module of the program's C++ sources stands
// before this text; the worker converts maps held in the module's in-memory
// file system, so that the page stays responsive while it runs.
"use strict";

// Enough kinds for an output of 256 x 256 segments, the largest there is.
const KindsCapacity = 256 * 256;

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

function DescribeMap(module, kindsAddress, path) {
  const side = module.ccall("GorvaleDescribeMap", "number", ["string", "number", "number"],
                            [path, kindsAddress, KindsCapacity]);
  const kinds = module.HEAPU8.slice(kindsAddress, kindsAddress + side * side);
  return {side, kinds};
}

function Convert(module, kindsAddress, request) {
  // File names of the page hold no slash; the two maps live in directories of
  // their own so that the output never names the input.
  const name = request.name.replace(/[\/\0]/g, "_") || "input.map";
  const inputPath = "/maps/in/" + name;
  const outputPath = "/maps/out/" + name;
  module.FS.writeFile(inputPath, new Uint8Array(request.bytes));
  const start = performance.now();
  const exitCode = module.ccall("GorvaleConvert", "number", ["string", "string"],
                                [inputPath, outputPath]);
  const result = {type: "done", id: request.id, exitCode, milliseconds: performance.now() - start};
  const transfer = [];
  if (exitCode === 0) {
    result.output = module.FS.readFile(outputPath);
    transfer.push(result.output.buffer);
    result.oldGrid = DescribeMap(module, kindsAddress, inputPath);
    result.newGrid = DescribeMap(module, kindsAddress, outputPath);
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
  return {module, kindsAddress: module._malloc(KindsCapacity)};
});

self.onmessage = async (event) => {
  const request = event.data;
  try {
    const {module, kindsAddress} = await readyPromise;
    currentId = request.id;
    Convert(module, kindsAddress, request);
  } catch (error) {
    self.postMessage({type: "failed", id: request.id, reason: String(error)});
  }
};

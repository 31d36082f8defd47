// Run by the build once the module is made: the converter's worker text (the
// module, then worker.js, as the page joins them) started under Node as a
// worker would start it, given the sample map; it must convert it, so that
// a module whose factory comes back in a shape the worker does not know
// fails the build rather than the page. A factory of an unknown shape must
// make the worker say once that it could not start, which the page reports
// as such, and answer no request.
//   node CheckWorker.js MODULE.js worker.js sample.map STAMP
"use strict";
const fs = require("fs");
const vm = require("vm");

const [moduleFile, workerFile, sampleFile, stampFile] = process.argv.slice(2);
const moduleText = fs.readFileSync(moduleFile, "utf8");
const workerText = fs.readFileSync(workerFile, "utf8");

// A worker's global scope: its messages go to `posted`, an error thrown in
// one of its timers to `thrown`.
function StartWorker(text, globals) {
  const worker = {posted: [], thrown: []};
  const scope = {
    console, performance, TextEncoder, TextDecoder, WebAssembly, atob, btoa, crypto: globalThis.crypto,
    location: {href: "blob:null/worker"}, importScripts() {},
    postMessage: (message) => worker.posted.push(message),
    setTimeout: (run) => setTimeout(() => {
      try {
        run();
      } catch (error) {
        worker.thrown.push(error);
      }
    }),
    clearTimeout, setInterval: (run, every) => setInterval(run, every).unref(), clearInterval,
    ...globals,
  };
  scope.self = scope;
  vm.createContext(scope);
  vm.runInContext(text, scope, {filename: "worker"});
  worker.send = (data) => scope.onmessage({data});
  return worker;
}

function Fail(message) {
  console.error("CheckWorker: " + message);
  process.exit(1);
}

async function Settle(worker, until) {
  for (let tries = 0; tries < 200 && !until(); ++tries) {
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

async function Main() {
  const sample = fs.readFileSync(sampleFile);
  const request = {type: "convert", id: 1, name: "sample.map", file: new Blob([sample])};

  const worker = StartWorker(moduleText + "\n" + workerText, {});
  worker.send(request);
  await Settle(worker, () => worker.thrown.length ||
                             worker.posted.some((message) => message.type !== "alive"));
  if (worker.thrown.length) Fail("the converter did not start: " + worker.thrown[0].message);
  const done = worker.posted.find((message) => message.type === "done");
  if (!done) Fail("no conversion of the sample: " + JSON.stringify(worker.posted.at(-1)));
  const lines = done.lines || [];
  // The bytes themselves are the browser suite's to compare with the native
  // program's; here, a doubled map.
  if (done.exitCode !== 0 || !lines.length || done.newGrid.side !== 2 * done.oldGrid.side ||
      !done.output.length) {
    Fail(`the sample converted to exit code ${done.exitCode}, ${lines.length} lines, ` +
         `${done.output && done.output.length} bytes`);
  }

  const unknown = StartWorker(workerText, {createGorvaleModule: () => ({})});
  unknown.send(request);
  await Settle(unknown, () => unknown.thrown.length || unknown.posted.length);
  await new Promise((resolve) => setTimeout(resolve, 100));
  if (unknown.thrown.length || unknown.posted.length !== 1 ||
      unknown.posted[0].type !== "unstartable") {
    Fail("a factory of an unknown shape did not stop the worker's start: " +
         JSON.stringify(unknown.posted));
  }

    console.log(`CheckWorker: the worker converts the sample (${lines.length} lines, ` +
              `${done.output.length} bytes); a module of an unknown shape does not start`);
  fs.writeFileSync(stampFile, "");
}

Main().catch((error) => Fail(error.stack || String(error)));

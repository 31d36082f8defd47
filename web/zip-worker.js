// The page's zip worker: the zip writer (zip.js) stands before this text,
// and nothing else, so that making a zip never starts the converter's module,
// which is compiled and started at once and may fail to start when memory is
// short.
//
// Page to worker, once; the page ends the worker after its answer:
//   {type: "zip", id, entries}         entries {name, data, time} for MakeZip,
//                                      each data's buffer handed over
//
// Worker to page:
//   {type: "zip-done", id, zip, buffers}
//                                      the zip, a Blob, and the entries'
//                                      buffers handed back, in order
//   {type: "zip-failed", id, reason, buffers}
//                                      no zip could be made; the buffers as
//                                      for zip-done, none when an entry
//                                      could not be read
"use strict";

// The page's maps go back to it either way: it has no other copy. Every
// failure is answered, as the handler's promise would otherwise drop it and
// leave the page waiting; entries it cannot read are lost with it.
self.onmessage = async ({data: request}) => {
  let buffers = [];
  try {
    buffers = request.entries.map((entry) => entry.data.buffer);
    const zip = await MakeZip(request.entries);
    self.postMessage({type: "zip-done", id: request.id, zip, buffers}, buffers);
  } catch (error) {
    self.postMessage({type: "zip-failed", id: request.id, reason: String(error.message || error),
                      buffers}, buffers);
  }
};

// The pool: the converter's workers (worker.js says what they tell each
// other) and the Blob URLs of the workers' texts. It owns the members, each
// with one value, its job: null when idle, else the request it is answering
// ({id, kind: "names", resolve, reject} or {id, kind: "map", handlers}),
// cleared by every answer that ends the request.
// It calls nothing of the page's: its callers hand it their callbacks.
const Pool = (() => {
  // Each worker converting the largest map holds its input and output, their
  // copies in and out of the module, and the module's grown memory: about
  // this much, measured in Chromium.
  const WorkerBytes = 160 * 1024 * 1024;
  // The share of the machine's memory the page's workers may take.
  const MemoryShare = 1 / 4;
  // navigator.deviceMemory (Chromium only) says at most 8 GiB; elsewhere this
  // much is assumed.
  const AssumedMemoryGiB = 4;

  let members = [];
  let lastId = 0;

  // How many workers a batch of this many maps may keep busy.
  function Size(maps) {
    const memory = (navigator.deviceMemory || AssumedMemoryGiB) * 1024 * 1024 * 1024;
    const byMemory = Math.floor(memory * MemoryShare / WorkerBytes);
    return Math.max(1, Math.min(navigator.hardwareConcurrency || 1, byMemory, maps));
  }

  // A worker of the text in the page's element of this id: the converter's
  // (gorvale-worker) or the zip's (gorvale-zip-worker). One Blob of each
  // text for the page's life, rather than one more for every worker started.
  const workerUrls = new Map();
  function MakeWorker(textId) {
    if (!workerUrls.has(textId)) {
      const source = document.getElementById(textId).textContent;
      workerUrls.set(textId, URL.createObjectURL(new Blob([source], {type: "text/javascript"})));
    }
    return new Worker(workerUrls.get(textId));
  }

  function End(member) {
    member.worker.terminate();
    members = members.filter((each) => each !== member);
  }

  function Route(member, message) {
    const job = member.job;
    if (message.type === "unstartable") {
      // The module could not start: this worker goes, and so does its
      // request, said as such.
      End(member);
      member.job = null;
      if (!job) return;
      if (job.kind === "names") {
        job.reject(Object.assign(new Error(message.reason), {unstartable: true}));
      } else {
        job.handlers.onUnstartable(message.reason);
      }
      return;
    }
    if (!job || message.id !== job.id) return;
    if (job.kind === "names") {
      member.job = null;
      if (message.type === "clean-names") {
        job.resolve(message.names);
      } else {
        // "failed": the module broke; a fresh worker takes the next request.
        End(member);
        job.reject(new Error(message.reason));
      }
      return;
    }
    const handlers = job.handlers;
    if (message.type === "line") {
      handlers.onLine(message.line);
    } else if (message.type === "error-output") {
      handlers.onErrorOutput(message.text);
    } else if (message.type === "progress") {
      handlers.onProgress(message.read, message.size);
    } else if (message.type === "failed") {
      // The module itself broke: its worker goes, a fresh one takes the
      // next map.
      End(member);
      handlers.onFailed(message.reason);
    } else if (message.type === "unreadable") {
      member.job = null;
      handlers.onUnreadable(message.reason);
    } else if (message.type === "done") {
      member.job = null;
      handlers.onDone(message);
    }
  }

  function Start() {
    const member = {worker: MakeWorker("gorvale-worker"), job: null};
    member.worker.onmessage = (event) => Route(member, event.data);
    // A worker that fails takes only its own request with it; the others'
    // go on, and a fresh worker takes the next one.
    member.worker.onerror = (event) => {
      event.preventDefault();
      End(member);
      const job = member.job;
      member.job = null;
      const reason = "its worker failed (" + (event.message || "unknown error") + ")";
      if (!job) return;
      if (job.kind === "names") job.reject(new Error(reason));
      else job.handlers.onFailed(reason);
    };
    members.push(member);
    return member;
  }

  // Sends a request for names to save under to an idle worker, or a new
  // one; gives the answer.
  function AskNames(names) {
    const member = members.find((each) => !each.job) || Start();
    const id = ++lastId;
    return new Promise((resolve, reject) => {
      member.job = {id, kind: "names", resolve, reject};
      member.worker.postMessage({type: "clean-names", id, names});
    });
  }

  // Hands a map to an idle worker; false when none is idle. handlers:
  // onLine(line), onErrorOutput(text), onProgress(read, size), and one of
  // onDone(result), onFailed(reason), onUnstartable(reason), onUnreadable(reason) at its end.
  function Convert(name, file, handlers) {
    const member = members.find((each) => !each.job);
    if (!member) return false;
    const id = ++lastId;
    member.job = {id, kind: "map", handlers};
    member.worker.postMessage({type: "convert", id, name, file});
    return true;
  }

  // The maps being converted now.
  function MapsInHand() {
    return members.filter((member) => member.job && member.job.kind === "map").length;
  }

  // Workers up to the number a batch of this many maps may keep busy.
  function Grow(maps) {
    while (members.length < Size(maps)) Start();
  }

  // Workers past the first give their memory back between batches.
  function Shrink() {
    for (const member of members.slice(1)) {
      if (!member.job) End(member);
    }
  }

  // Every request in hand is dropped with its worker.
  function EndBusy() {
    for (const member of members.filter((each) => each.job)) {
      End(member);
      if (member.job.kind === "names") member.job.reject(new Error("abandoned"));
    }
  }

  // A worker still holding a map once its batch is over will never be
  // asked for it again: it is ended, and another started in its place
  // when the pool has no other.
  function EndStuck() {
    for (const member of members.filter((each) => each.job && each.job.kind === "map")) {
      End(member);
    }
    if (members.length === 0) Start();
  }

  return {Size, MakeWorker, AskNames, Convert, MapsInHand, Grow, Shrink, EndBusy, EndStuck};
})();

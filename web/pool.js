// The pool: the converter's workers (worker.js says what they tell each
// other) and the Blob URLs of the workers' texts. It owns the members, each
// with its jobs, the requests it is answering in the order sent ({id, kind:
// "names", resolve, reject} or {id, kind: "map", handlers}), each cleared
// by the answer that ends it, and when it was last heard from.
// It calls nothing of the page's: its callers hand it their callbacks.
const Pool = (() => {
  // Each worker converting the largest map holds its input and output, their
  // copies in and out of the module, and the module's grown memory: about
  // this much, measured in Chromium.
  const WorkerBytes = 160 * 1024 * 1024;
  // A worker is handed this many maps at a time, so that it never waits for
  // the page between two; it reads each as it comes, so that the maps after
  // the one it converts hold up to the most the program reads, each: a
  // little over 8 MiB (GorvaleReadLimit, in the worker).
  const MapsPerWorker = 4;
  const WaitingMapBytes = 9 * 1024 * 1024;
  // The share of the machine's memory the page's workers may take.
  const MemoryShare = 1 / 4;
  // navigator.deviceMemory (Chromium only) says at most 8 GiB; elsewhere this
  // much is assumed.
  const AssumedMemoryGiB = 4;
  // A worker with a map in hand says something at least every second
  // (worker.js); one silent this long is reading a file that will never
  // come, or is stuck, and is ended.
  const SilentMilliseconds = 30000;
  const CheckMilliseconds = 1000;

  let members = [];
  let lastId = 0;
  // Why no worker can be made where the page is served, once known.
  let blocked = "";

  // How many workers a batch of this many maps may keep busy, each with up
  // to MapsPerWorker maps in hand.
  function Size(maps) {
    const memory = (navigator.deviceMemory || AssumedMemoryGiB) * 1024 * 1024 * 1024;
    const perWorker = WorkerBytes + (MapsPerWorker - 1) * WaitingMapBytes;
    const byMemory = Math.floor(memory * MemoryShare / perWorker);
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

  // A member ended with its requests: those for names refused with reason;
  // of its maps, the one it was on (the given id, else the first sent)
  // ended by onMap(handlers), the others handed back (onReturned), or
  // all of them ended when all is set.
  function EndJobs(member, reason, onMap, {id = null, all = false, unstartable = false} = {}) {
    End(member);
    const jobs = [...member.jobs.values()];
    member.jobs.clear();
    const maps = jobs.filter((job) => job.kind === "map");
    const on = id !== null ? maps.find((job) => job.id === id) : maps[0];
    for (const job of jobs) {
      if (job.kind === "names") {
        job.reject(Object.assign(new Error(reason), {unstartable}));
      } else if (all || job === on) {
        onMap(job.handlers);
      } else {
        job.handlers.onReturned();
      }
    }
  }

  function Route(member, message) {
    member.heard = performance.now();
    if (message.type === "unstartable") {
      // The module could not start: this worker goes, and so do its
      // requests, said as such.
      EndJobs(member, message.reason, (handlers) => handlers.onUnstartable(message.reason),
              {all: true, unstartable: true});
      return;
    }
    const job = member.jobs.get(message.id);
    if (!job) return;
    if (message.type === "failed") {
      // The module itself broke: its worker goes, a fresh one takes the
      // next map, and the maps it had not begun go back to the queue.
      EndJobs(member, message.reason, (handlers) => handlers.onFailed(message.reason),
              {id: message.id});
      return;
    }
    if (job.kind === "names") {
      member.jobs.delete(message.id);
      job.resolve(message.names);
      return;
    }
    const handlers = job.handlers;
    if (message.type === "progress") {
      handlers.onProgress(message.read, message.size);
    } else if (message.type === "unreadable") {
      member.jobs.delete(message.id);
      handlers.onUnreadable(message.reason);
    } else if (message.type === "done") {
      member.jobs.delete(message.id);
      handlers.onDone(message);
    }
  }

  // A member silent for SilentMilliseconds with a map in hand is ended, and
  // its maps with it.
  let checkTimer = 0;
  function CheckSilent() {
    const now = performance.now();
    for (const member of members.filter((each) => each.jobs.size > 0)) {
      if (now - member.heard < SilentMilliseconds) continue;
      EndJobs(member, "no answer in time", (handlers) => handlers.onSilent());
    }
    if (!members.some((each) => each.jobs.size > 0)) {
      clearInterval(checkTimer);
      checkTimer = 0;
    }
  }
  function Watch(member) {
    if (member.jobs.size === 0) member.heard = performance.now();
    if (!checkTimer) checkTimer = setInterval(CheckSilent, CheckMilliseconds);
  }

  // A policy the page is served under (in a response header, beside the
  // page's own) may refuse its workers: the browser tells the document so,
  // or throws where the worker is made.
  let onBlocked = () => {};
  function Block(reason) {
    if (blocked) return;
    blocked = reason;
    onBlocked(reason);
  }
  document.addEventListener("securitypolicyviolation", (event) => {
    if (event.effectiveDirective === "worker-src" || event.effectiveDirective === "script-src") {
      Block("its policy refuses " + event.effectiveDirective);
    }
  });
  function OnBlocked(handler) {
    onBlocked = handler;
  }

  // A new member, or null where the page's policy lets it make no worker.
  function Start() {
    if (blocked) return null;
    let worker;
    try {
      worker = MakeWorker("gorvale-worker");
    } catch (error) {
      Block(error.message || error.name);
      return null;
    }
    const member = {worker, jobs: new Map(), heard: performance.now()};
    member.worker.onmessage = (event) => Route(member, event.data);
    // A worker that fails takes only its own requests with it; the others'
    // go on, and a fresh worker takes the next one.
    member.worker.onerror = (event) => {
      event.preventDefault();
      const reason = "its worker failed (" + (event.message || "unknown error") + ")";
      EndJobs(member, reason, (handlers) => handlers.onFailed(reason));
    };
    members.push(member);
    return member;
  }

  // Why the page can make no worker where it is served, or "".
  function Blocked() {
    return blocked;
  }

  // Sends a request for names to save under to the least busy worker, or a
  // new one; gives the answer.
  function AskNames(names) {
    const idle = members.find((each) => each.jobs.size === 0);
    const member = idle || Start() || members[0];
    if (!member) {
      return Promise.reject(Object.assign(new Error(blocked), {unstartable: true}));
    }
    const id = ++lastId;
    return new Promise((resolve, reject) => {
      Watch(member);
      member.jobs.set(id, {id, kind: "names", resolve, reject});
      member.worker.postMessage({type: "clean-names", id, names});
    });
  }

  // Hands a map to the member with the fewest in hand, under MapsPerWorker;
  // false when none has room. progress asks for the reading's progress.
  // handlers: onProgress(read, size), and one of onDone(result),
  // onFailed(reason), onUnstartable(reason), onUnreadable(reason),
  // onSilent() at its end, or onReturned() when its worker is ended before
  // it began on the map.
  function Convert(name, file, handlers, progress = false) {
    let member = null;
    for (const each of members) {
      if (each.jobs.size < MapsPerWorker && (!member || each.jobs.size < member.jobs.size)) {
        member = each;
      }
    }
    if (!member) return false;
    const id = ++lastId;
    Watch(member);
    member.jobs.set(id, {id, kind: "map", handlers});
    member.worker.postMessage({type: "convert", id, name, file, progress});
    return true;
  }

  // The maps in the workers' hands now.
  function MapsInHand() {
    let count = 0;
    for (const member of members) {
      for (const job of member.jobs.values()) count += job.kind === "map" ? 1 : 0;
    }
    return count;
  }

  // Workers up to the number a batch of this many maps may keep busy.
  function Grow(maps) {
    while (members.length < Size(maps) && Start()) {
      // started
    }
  }

  // Workers past the first give their memory back between batches.
  function Shrink() {
    for (const member of members.slice(1)) {
      if (member.jobs.size === 0) End(member);
    }
  }

  // Every request in hand is dropped with its worker.
  function EndBusy() {
    for (const member of members.filter((each) => each.jobs.size > 0)) {
      EndJobs(member, "abandoned", () => {}, {all: true});
    }
  }

  // The pool keeps a worker, for the next choice, when it has none.
  function KeepOne() {
    if (members.length === 0) Start();
  }

  return {Size, MakeWorker, Blocked, OnBlocked, AskNames, Convert, MapsInHand, Grow, Shrink, EndBusy,
          KeepOne};
})();

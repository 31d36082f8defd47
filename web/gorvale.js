// The page: hands the chosen maps to a small pool of workers (worker.js says
// what they tell each other) and a batch's doubled maps to a worker of its
// own for their zip (zip-worker.js), shows one row per map with the
// program's console lines as they come and a download of its doubled map,
// and draws both grids of the selected row once the batch is done. Nothing here reads
// or writes the map format; the workers' C++ does.
"use strict";

(function () {
  const page = document.getElementById("gorvale");
  const fileInput = document.getElementById("map-file");
  const currentFile = document.getElementById("current-file");
  const overlay = document.getElementById("drop-overlay");
  const status = document.getElementById("status");
  const resultSection = document.getElementById("result");
  const progressRow = document.getElementById("progress-row");
  const progress = document.getElementById("progress");
  const progressLabel = document.getElementById("progress-label");
  const stopButton = document.getElementById("stop");
  const mapList = document.getElementById("maps");
  const downloadAllRow = document.getElementById("download-all-row");
  const downloadAllButton = document.getElementById("download-all");
  const picture = document.getElementById("picture");
  const pictureName = document.getElementById("picture-name");
  const oldCanvas = document.getElementById("old-grid");
  const newCanvas = document.getElementById("new-grid");

  // The progress bar shows up only for conversions that take longer than this.
  const ProgressDelayMilliseconds = 300;
  // The new grid is drawn at most this wide, the old one at the same scale.
  const PictureWidth = 512;
  const LargestSquare = 48;
  // Room around a grid for the outline of the old grid's place; its outer
  // pixel is the frame.
  const Margin = 4;
  const ZipName = "doubled-maps.zip";

  // Plain words under the program's own message, by how the message begins.
  const HelpLines = [
    ["Info maps not supported yet.",
     "This does not look like a path map, or it is an info map, which the program does not " +
         "convert."],
    ["Error reading file",
     "The file ends before its last segment: it may be cut short, or it is not a path map."],
    ["Map resolution not supported: ",
     "The header gives a size the program does not convert: this may not be a path map."],
    ["Error opening file: ", "The page could not open the file it was handed."],
    ["Error creating file: ", "The page could not make the doubled map: memory may be short."],
    ["Error writing file", "The page could not hold the doubled map: memory may be short."],
  ];
  const FolderHelp = "This is a folder: choose or drop the map files inside it instead.";
  const ShortHelp =
      "The file ends before the end of its header: it is far too short to be a path map.";
  const BrokenHelp =
      "The converter inside the page broke on this map and was replaced for the others; " +
      "choose this map again to retry it.";
  const StartHelp =
      "The converter inside the page could not start in this browser, so no map can be " +
      "converted here.";
  const OtherHelp = "The program's message above says why.";
  const UnreadableHelp =
      "The browser could not read this file: it may have been moved, changed or removed " +
      "since it was chosen.";

  // Each worker converting the largest map holds its input and output, their
  // copies in and out of the module, and the module's grown memory: about
  // this much, measured in Chromium.
  const WorkerBytes = 160 * 1024 * 1024;
  // The share of the machine's memory the page's workers may take.
  const MemoryShare = 1 / 4;
  // navigator.deviceMemory (Chromium only) says at most 8 GiB; elsewhere this
  // much is assumed.
  const AssumedMemoryGiB = 4;
  // A batch tells the live region at most one thing in this long, besides
  // its start and its end.
  const AnnounceMilliseconds = 1000;

  // A download's Blob URL is revoked this long after the click that starts
  // it: Chromium takes the Blob at the click; the wait leaves room for a
  // browser that reads the URL a little later.
  const RevokeMilliseconds = 1000;

  // The pool: {worker, busy}, busy the row being converted, "names", or null
  // when idle.
  let pool = [];
  let lastId = 0;
  let rows = [];
  let batch = null;
  let selected = null;
  let chosenByHand = false;
  let progressTimer = 0;
  const pending = new Map();
  // The zip being made, while its worker has the rows' maps: {worker,
  // promise, reject}, the promise giving the zip.
  let zip = null;

  function PoolSize(maps) {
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

  function StartWorker() {
    const member = {worker: MakeWorker("gorvale-worker"), busy: null};
    member.worker.onmessage = (event) => HandleMessage(member, event.data);
    member.worker.onerror = (event) => {
      event.preventDefault();
      EndWorker(member);
      // A module that cannot start will not start in another worker either.
      const reason = "The converter could not start: " + (event.message || "unknown error");
      if (batch) {
        for (const row of [...batch.queue, ...rows.filter((each) => each.state === "converting")]) {
          FailRow(row, reason, StartHelp);
        }
        batch.queue = [];
        EndBatch();
      }
      for (const [id, {reject}] of pending) {
        pending.delete(id);
        reject(new Error(reason));
      }
    };
    pool.push(member);
    return member;
  }

  function EndWorker(member) {
    member.worker.terminate();
    pool = pool.filter((each) => each !== member);
  }

  // Sends a request that gives one answer (the names to save under) to an
  // idle worker, or a new one; gives the answer.
  function Ask(message, busy) {
    const member = pool.find((each) => !each.busy) || StartWorker();
    member.busy = busy;
    const id = ++lastId;
    return new Promise((resolve, reject) => {
      pending.set(id, {resolve, reject, member});
      member.worker.postMessage({...message, id});
    });
  }

  function FormatBytes(count) {
    return count.toLocaleString("en-US") + (count === 1 ? " byte" : " bytes");
  }

  // NAME.map becomes NAME-doubled.map, so that saving beside the input never
  // replaces it.
  function MakeDefaultName(name) {
    return (/\.map$/i.test(name) ? name.slice(0, -4) : name) + "-doubled.map";
  }

  // The worker makes each name safe (CleanSaveName in worker.js); here a
  // name taken by another row of the batch gets " (2)", " (3)"... before its
  // extension. Names differing only in case are the same name on Windows and
  // macOS.
  function MakeUnique(name, taken) {
    const key = (text) => text.toLowerCase();
    const used = new Set(taken.map(key));
    if (!used.has(key(name))) return name;
    const stem = name.slice(0, -4);
    const extension = name.slice(-4);
    for (let number = 2;; ++number) {
      const candidate = stem + " (" + number + ")" + extension;
      if (!used.has(key(candidate))) return candidate;
    }
  }

  function MakeElement(tag, className, text) {
    const element = document.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = text;
    return element;
  }

  function MakeRow(entry) {
    const id = ++lastId;
    const row = {id, file: entry.file, name: entry.name, size: entry.size, lines: [],
                 state: "waiting", result: null, saveName: null, time: 0};
    const item = MakeElement("li", "map-row");
    item.id = "map-" + id;
    item.dataset.state = "waiting";
    const heading = MakeElement("h3", "map-name");
    const title = MakeElement("span", "map-title", entry.name);
    title.id = "map-" + id + "-name";
    heading.append(title);
    if (!entry.folder) {
      heading.append(" ", MakeElement("span", "size", "(" + FormatBytes(entry.size) + ")"));
    }
    row.outcome = MakeElement("p", "outcome", "Waiting.");
    row.console = MakeElement("pre", "console");
    row.help = MakeElement("p", "help");
    row.help.hidden = true;
    item.append(heading, row.outcome, row.console, row.help);
    row.element = item;
    row.heading = heading;
    return row;
  }

  function ShowLines(row) {
    row.console.textContent = row.lines.join("\n");
  }

  function SetRowState(row, state, text) {
    row.state = state;
    row.element.dataset.state = state;
    row.outcome.textContent = text;
  }

  // The live region: the start and the end of a batch at once, anything else
  // at most once in AnnounceMilliseconds, the latest news winning.
  let lastAnnounced = -Infinity;
  let announceTimer = 0;
  let nextNews = "";
  function Announce(text, atOnce) {
    clearTimeout(announceTimer);
    announceTimer = 0;
    const wait = lastAnnounced + AnnounceMilliseconds - performance.now();
    if (atOnce || wait <= 0) {
      status.textContent = text;
      lastAnnounced = performance.now();
      return;
    }
    nextNews = text;
    announceTimer = setTimeout(() => Announce(nextNews, true), wait);
  }

  // reason is the program's message, or the page's own when the program did
  // not run; help puts it in plain words. Every failed row has both.
  function FailRow(row, reason, help) {
    SetRowState(row, "failed", "Not converted: " + reason);
    row.help.textContent = help;
    row.help.hidden = false;
    if (batch && batch.rows.length > 1) Announce(row.name + " was not converted: " + reason);
  }

  // Ends the batch under way at once: the maps in progress are dropped with
  // their workers.
  function AbandonBatch() {
    if (!batch) return;
    clearTimeout(announceTimer);
    for (const member of pool.filter((each) => each.busy)) EndWorker(member);
    for (const [id, {reject}] of pending) {
      pending.delete(id);
      reject(new Error("abandoned"));
    }
    batch = null;
  }

  // The rows' doubled maps are plain bytes in the page's memory, which goes
  // back once they are dropped here: no Blob or URL of theirs outlives its
  // download. A zip in progress is given up, and its promise settled, so
  // that nothing waiting on it holds the old rows.
  function ForgetRows() {
    if (zip) {
      zip.worker.terminate();
      zip.reject(new Error("abandoned"));
      zip = null;
    }
    rows = [];
    selected = null;
    chosenByHand = false;
    mapList.replaceChildren();
    downloadAllRow.hidden = true;
    picture.hidden = true;
  }

  // One sentence: the rows list the names.
  function DescribeChoice(entries) {
    if (entries.length === 1) {
      const entry = entries[0];
      return entry.folder ? entry.name + " (a folder)." :
                            entry.name + ", " + FormatBytes(entry.size) + ".";
    }
    const total = entries.reduce((sum, entry) => sum + (entry.folder ? 0 : entry.size), 0);
    return entries.length + " maps, " + FormatBytes(total) + " in all.";
  }

  // The user has moved when the page scrolled or the focus went elsewhere
  // since the choice; then the page stays where it is at the end.
  function NoteMove() {
    if (batch) batch.moved = true;
  }
  for (const type of ["wheel", "touchmove", "keydown", "pointerdown"]) {
    document.addEventListener(type, (event) => {
      if (!(type === "keydown" && event.key === "Escape")) NoteMove();
    }, {capture: true, passive: true});
  }

  // entries: {file, name, size, folder}, in the order chosen.
  function StartBatch(entries) {
    if (entries.length === 0) return;
    AbandonBatch();
    ForgetRows();
    page.dataset.run = String(Number(page.dataset.run || 0) + 1);
    currentFile.textContent = "Chosen: " + DescribeChoice(entries);
    page.dataset.state = "converting";
    batch = {rows: [], queue: [], done: 0, stopped: false, moved: false,
             scrollY: window.scrollY, focus: document.activeElement, start: performance.now()};
    const current = batch;
    for (const entry of entries) {
      const row = MakeRow(entry);
      rows.push(row);
      batch.rows.push(row);
      mapList.append(row.element);
      if (entry.folder) {
        FailRow(row, "a folder, not a map file", FolderHelp);
      } else {
        batch.queue.push(row);
      }
    }
    const maps = batch.queue;
    Announce(maps.length === 1 ? "Converting " + maps[0].name + "..." :
                                 "Converting " + rows.length + " maps...",
             true);
    stopButton.hidden = rows.length < 2;
    stopButton.disabled = false;
    progressLabel.textContent = rows.length > 1 ? "Maps done so far" : "Map read so far";
    // Indeterminate until the worker measures how far it has read.
    progress.removeAttribute("value");
    clearTimeout(progressTimer);
    progressTimer = setTimeout(() => {
      if (batch === current) progressRow.hidden = false;
    }, ProgressDelayMilliseconds);
    if (maps.length === 0) {
      EndBatch();
      return;
    }
    // Every row's name is settled before the first map is sent, in the
    // order chosen, so that the names never depend on which map finishes
    // first.
    Ask({type: "clean-names", names: maps.map((row) => MakeDefaultName(row.name))}, "names")
        .then((names) => {
          if (batch !== current) return;
          const taken = [];
          for (const [index, row] of maps.entries()) {
            row.saveName = MakeUnique(names[index], taken);
            taken.push(row.saveName);
          }
          const size = PoolSize(maps.length);
          while (pool.length < size) StartWorker();
          SendNext();
        }, (error) => {
          if (batch !== current) return;
          for (const row of maps) {
            FailRow(row, "the converter stopped: " + error.message, BrokenHelp);
          }
          batch.queue = [];
          EndBatch();
        });
  }

  // Gives each idle worker of the pool its next map.
  function SendNext() {
    if (!batch) return;
    for (const member of pool) {
      if (member.busy || batch.stopped) continue;
      const row = batch.queue.shift();
      if (!row) break;
      member.busy = row;
      SetRowState(row, "converting", "Converting...");
      member.worker.postMessage({type: "convert", id: row.id, name: row.name, file: row.file});
    }
    if (!pool.some((member) => member.busy instanceof Object && rows.includes(member.busy))) {
      EndBatch();
    }
  }

  // Stop: the maps in progress finish; the others wait for another choice.
  function StopBatch() {
    if (!batch || batch.stopped) return;
    batch.stopped = true;
    stopButton.disabled = true;
    for (const row of batch.queue) {
      SetRowState(row, "stopped", "Not converted: stopped before its turn.");
    }
    batch.queue = [];
    Announce("Stopping after the maps in progress...", true);
    SendNext();
  }

  function HandleMessage(member, message) {
    const asked = pending.get(message.id);
    if (asked) {
      pending.delete(message.id);
      member.busy = null;
      if (message.type === "clean-names") {
        asked.resolve(message.names);
      } else {
        // "failed": the module broke; a fresh worker takes the next request.
        EndWorker(member);
        asked.reject(new Error(message.reason));
      }
      return;
    }
    const row = member.busy instanceof Object && member.busy.id === message.id ? member.busy : null;
    if (!row || !batch) return;
    if (message.type === "line") {
      row.lines.push(message.line);
      ShowLines(row);
    } else if (message.type === "error-output") {
      row.lines.push(...message.text.replace(/\r\n$/, "").split("\r\n"));
      ShowLines(row);
    } else if (message.type === "progress") {
      if (batch.rows.length === 1 && message.size > 0) progress.value = message.read / message.size;
    } else if (message.type === "failed") {
      // The module itself broke: its worker goes, a fresh one takes the
      // next map.
      EndWorker(member);
      FailRow(row, "the converter stopped: " + message.reason, BrokenHelp);
      MapDone();
    } else if (message.type === "unreadable") {
      member.busy = null;
      FailRow(row, "the file could not be read", UnreadableHelp);
      MapDone();
    } else if (message.type === "done") {
      member.busy = null;
      FinishRow(row, message);
      MapDone();
    }
  }

  function MapDone() {
    ++batch.done;
    const maps = batch.rows.length;
    if (maps > 1) {
      progress.value = batch.done / maps;
      if (batch.queue.length > 0) {
        Announce("Converted " + batch.done + " of " + maps + " maps so far...");
      }
    }
    if (batch.queue.length > 0 && pool.length < PoolSize(batch.queue.length)) StartWorker();
    SendNext();
  }

  function FindHelp(line, result) {
    if (result.endsInHeader && line.startsWith("Error reading file")) return ShortHelp;
    const found = HelpLines.find(([start]) => line.startsWith(start));
    return found ? found[1] : OtherHelp;
  }

  function FinishRow(row, result) {
    // The conversion alone, in the worker.
    page.dataset.milliseconds = result.milliseconds.toFixed(1);
    const last = row.lines[row.lines.length - 1] || "";
    if (result.exitCode !== 0) {
      FailRow(row, last, FindHelp(last, result));
      return;
    }
    row.result = result;
    row.time = Date.now();
    const milliseconds = Math.max(1, Math.round(result.milliseconds));
    SetRowState(row, "converted", "Converted in " + milliseconds + " ms.");
    AddDownload(row);
  }

  function NewSizeOf(row) {
    return (row.lines.find((line) => line.startsWith("New map resolution: ")) || "")
        .replace("New map resolution: ", "");
  }

  function AddDownload(row) {
    const line = MakeElement("div", "download-row");
    const label = MakeElement("label", "", "Save as");
    const field = MakeElement("input", "save-name");
    field.type = "text";
    field.id = "save-name-" + row.id;
    field.spellcheck = false;
    field.autocomplete = "off";
    field.value = row.saveName;
    label.htmlFor = field.id;
    // Each row's controls name their map, so that they are told apart out
    // of the row too.
    field.setAttribute("aria-label", "Save as, for " + row.name);
    const button = MakeElement("button", "download", "Download the doubled map");
    button.type = "button";
    button.setAttribute("aria-label", "Download the doubled map of " + row.name);
    button.addEventListener("click", () => Download(row));
    field.addEventListener("change", () => Rename(row));
    field.addEventListener("keydown", (event) => {
      if (event.key === "Enter") Download(row);
    });
    line.append(label, field, button);
    // With several maps, a row's choice shows it in the picture.
    if (rows.length > 1) {
      const choice = MakeElement("label", "show-map-label");
      const radio = MakeElement("input", "show-map");
      radio.type = "radio";
      radio.name = "shown-map";
      radio.setAttribute("aria-label", "Show in the picture: " + row.name);
      radio.addEventListener("change", () => {
        chosenByHand = true;
        Select(row);
      });
      choice.append(radio, " Show in the picture");
      row.radio = radio;
      line.append(choice);
    }
    row.field = field;
    row.element.append(line);
  }

  // The name typed in a row's field, made safe and unique as the default
  // was, and shown: what the field says is what the file is saved as.
  function Rename(row) {
    const wanted = row.field.value.trim() || MakeDefaultName(row.name);
    if (wanted === row.saveName && row.field.value === wanted) {
      row.renaming = Promise.resolve();
      return row.renaming;
    }
    row.renaming = Ask({type: "clean-names", names: [wanted]}, "names").then(([name]) => {
      const others = rows.filter((each) => each !== row && each.saveName).map((each) => each.saveName);
      row.saveName = MakeUnique(name, others);
      row.field.value = row.saveName;
    }, () => {});
    return row.renaming;
  }

  // A Blob is made only for the moment of a download, and its URL revoked
  // once the download has begun. The browser keeps Blobs in a store far
  // smaller than memory, and one no longer used leaves it only when the
  // page's garbage is collected: Blobs made early, or kept, fill it after a
  // few large batches, and then every new one is refused.
  async function Save(blob, name, what) {
    try {
      // A Blob the browser refused to store fails to read; saved, it would
      // be cancelled by the browser without a word.
      await blob.slice(blob.size - 1).arrayBuffer();
    } catch (error) {
      throw new Error(what + " could not be saved: the browser would not hold its " +
                      FormatBytes(blob.size) + " for the download (" + error.name + ")");
    }
    const url = URL.createObjectURL(blob);
    const link = document.createElement("a");
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), RevokeMilliseconds);
  }

  // A map's bytes are lost when the worker making the zip fails before it
  // hands them back; only converting the map again brings them back.
  function LostMessage(row) {
    return "The doubled map of " + row.name + " was lost with the worker making the zip: " +
           "choose the map again to convert it again";
  }

  // Saved at once when the field holds the name settled for it, as it does
  // once the user has left the field; else once the name is settled. While
  // the zip is made, its worker holds the map, and gives it back after.
  async function Download(row) {
    const forRows = rows;
    if (row.field.value !== row.saveName) await Rename(row);
    if (!row.result.output && zip) await zip.promise.catch(() => {});
    if (forRows !== rows) return;
    try {
      if (!row.result.output) throw new Error(LostMessage(row));
      const blob = new Blob([row.result.output], {type: "application/octet-stream"});
      await Save(blob, row.saveName, "The doubled map of " + row.name);
    } catch (error) {
      if (forRows === rows) Announce(error.message + ".", true);
    }
  }

  function Select(row) {
    if (selected) selected.element.classList.remove("selected");
    selected = row;
    row.element.classList.add("selected");
    if (row.radio) row.radio.checked = true;
    DrawPicture(row);
  }

  function EndBatch() {
    if (!batch) return;
    const ended = batch;
    batch = null;
    clearTimeout(progressTimer);
    progressRow.hidden = true;
    const stopHadFocus = document.activeElement === stopButton;
    stopButton.hidden = true;
    // Workers past the first give their memory back between batches.
    for (const member of pool.slice(1)) {
      if (!member.busy) EndWorker(member);
    }
    const converted = rows.filter((row) => row.state === "converted");
    const last = converted[converted.length - 1];
    if (rows.length === 1) {
      if (last) Announce("Converted " + last.name + ": the new map is " + NewSizeOf(last) + ".", true);
      else Announce(rows[0].name + " was not converted: " +
                    rows[0].outcome.textContent.replace("Not converted: ", ""), true);
    } else {
      const failed = rows.filter((row) => row.state === "failed").length;
      Announce((ended.stopped ? "Stopped: " : "Done: ") + converted.length + " of " + rows.length +
                   " maps converted" + (failed ? "; " + failed + " could not be." : "."),
               true);
    }
    if (last && !chosenByHand) Select(last);
    page.dataset.state = converted.length > 0 ? "converted" : "failed";
    downloadAllRow.hidden = converted.length < 2;
    downloadAllButton.disabled = false;
    if (stopHadFocus) (downloadAllRow.hidden ? fileInput : downloadAllButton).focus();
    // From the choice of the files to the last picture, everything included.
    page.dataset.totalMilliseconds = (performance.now() - ended.start).toFixed(1);
    // Only a user who has not moved since the choice is brought to the
    // results; the chooser, when it has the focus, stays in view.
    const focus = document.activeElement;
    if (!ended.moved && window.scrollY === ended.scrollY && focus === ended.focus) {
      const chooserFocused = focus && document.getElementById("choose").contains(focus);
      (chooserFocused ? document.getElementById("choose") : resultSection)
          .scrollIntoView({block: "start"});
    }
  }

  // The zip is made in a worker of its own, ended once it has handed the
  // zip over: a worker lets go of its Blobs only when its garbage is
  // collected, which an idle one may put off for as long as the page is
  // open. Its text is the zip writer's alone: no converter module to start.
  // The rows' maps go to it and come back without a copy.
  function MakeZipInWorker(done) {
    const worker = MakeWorker("gorvale-zip-worker");
    const outputs = done.map((row) => row.result.output);
    for (const row of done) row.result.output = null;
    let resolve;
    let reject;
    const promise = new Promise((resolveZip, rejectZip) => {
      resolve = resolveZip;
      reject = rejectZip;
    });
    const current = {worker, promise, reject};
    zip = current;
    // Once the rows are forgotten, the worker's answer is for nobody.
    const End = (buffers) => {
      worker.terminate();
      if (zip !== current) return false;
      zip = null;
      for (const [index, buffer] of (buffers || []).entries()) {
        done[index].result.output = new Uint8Array(buffer);
      }
      return true;
    };
    worker.onmessage = ({data}) => {
      if (!End(data.buffers)) return;
      if (data.type === "zip-done") resolve(data.zip);
      else reject(new Error("The zip could not be made: " + data.reason));
    };
    worker.onerror = (event) => {
      event.preventDefault();
      if (End(null)) reject(new Error("The zip could not be made: " + event.message));
    };
    const entries = done.map((row, index) => ({name: row.saveName, data: outputs[index],
                                               time: row.time}));
    worker.postMessage({type: "zip", id: 0, entries}, outputs.map((output) => output.buffer));
    return promise;
  }

  // A disabled button takes no click, but a click event a script sends still
  // comes here: the maps are then with the zip worker, or about to be.
  async function DownloadAll() {
    if (downloadAllButton.disabled) return;
    const done = rows.filter((row) => row.state === "converted");
    // Refused before a worker is started, as a single download of the map is.
    const lost = done.find((row) => !row.result.output);
    if (lost) {
      Announce(LostMessage(lost) + ".", true);
      return;
    }
    const forRows = rows;
    downloadAllButton.disabled = true;
    Announce("Making the zip of " + done.length + " maps...", true);
    try {
      await Promise.all(done.map((row) => row.renaming));
      if (forRows !== rows) return;
      const made = await MakeZipInWorker(done);
      if (forRows !== rows) return;
      await Save(made, ZipName, "The zip of " + done.length + " maps");
      Announce("The zip of " + done.length + " maps is made: " + ZipName + ".", true);
    } catch (error) {
      if (forRows === rows) Announce(error.message + ".", true);
    } finally {
      if (forRows === rows) downloadAllButton.disabled = false;
    }
  }

  // The picture's colours are the legend's custom properties, as RGB.
  function ReadColour(name) {
    const context = document.createElement("canvas").getContext("2d");
    context.fillStyle = getComputedStyle(picture).getPropertyValue(name).trim();
    const hex = context.fillStyle;
    return [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16));
  }

  // The whole grid in one ImageData: a frame, the page's colour between the
  // squares, a square per segment.
  function DrawGrid(canvas, grid, square) {
    const size = grid.side * square + 2 * Margin;
    canvas.width = size;
    canvas.height = size;
    canvas.dataset.margin = String(Margin);
    canvas.dataset.square = String(square);
    // The figure as wide as its grid, so that two fit side by side.
    canvas.parentElement.style.width = size + "px";
    const context = canvas.getContext("2d");
    const image = context.createImageData(size, size);
    const pixels = image.data;
    const Paint = (x0, y0, width, height, [r, g, b]) => {
      for (let y = y0; y < y0 + height; ++y) {
        let at = (y * size + x0) * 4;
        for (let x = 0; x < width; ++x, at += 4) {
          pixels[at] = r;
          pixels[at + 1] = g;
          pixels[at + 2] = b;
          pixels[at + 3] = 255;
        }
      }
    };
    Paint(0, 0, size, size, ReadColour("--frame"));
    Paint(1, 1, size - 2, size - 2, ReadColour("--page"));
    // Large squares keep a line of the page's colour between them.
    const gap = square >= 8 ? 1 : 0;
    const shades = [ReadColour("--zero"), ReadColour("--full"), ReadColour("--data")];
    for (let index = 0; index < grid.kinds.length; ++index) {
      const row = Math.floor(index / grid.side);
      const column = index % grid.side;
      Paint(Margin + column * square, Margin + row * square, square - gap, square - gap,
            shades[grid.kinds[index]]);
    }
    context.putImageData(image, 0, 0);
  }

  function CountKinds(grid) {
    const counts = [0, 0, 0];
    for (const kind of grid.kinds) ++counts[kind];
    return counts[0] + " all 00, " + counts[1] + " all FF, " + counts[2] + " mixed";
  }

  function DrawPicture(row) {
    const result = row.result;
    const oldGrid = result.oldGrid;
    const newGrid = result.newGrid;
    if (oldGrid.side === 0 || newGrid.side === 0) return;
    const square = Math.max(1, Math.min(LargestSquare, Math.floor(PictureWidth / newGrid.side)));
    DrawGrid(oldCanvas, oldGrid, square);
    DrawGrid(newCanvas, newGrid, square);

    // The outline lies just outside the old grid's place, over the filler
    // around it, so that no square of the old grid is covered.
    const line = square >= 4 ? 3 : 2;
    const context = newCanvas.getContext("2d");
    const [r, g, b] = ReadColour("--outline");
    context.strokeStyle = `rgb(${r}, ${g}, ${b})`;
    context.lineWidth = line;
    const start = Margin + result.oldGridOffset * square - line / 2;
    const length = oldGrid.side * square + line;
    context.strokeRect(start, start, length, length);

    const first = result.oldGridOffset + 1;
    const last = result.oldGridOffset + oldGrid.side;
    document.getElementById("old-grid-caption").textContent =
        "Old grid: " + oldGrid.side + " x " + oldGrid.side + " segments (" + CountKinds(oldGrid) +
        ")";
    document.getElementById("new-grid-caption").textContent =
        "New grid: " + newGrid.side + " x " + newGrid.side + " segments (" + CountKinds(newGrid) +
        "); the old grid is outlined at rows and columns " + first + " to " + last;
    pictureName.textContent = row.name;
    picture.hidden = false;
  }

  function EntriesOfFiles(files) {
    return [...files].map((file) => ({file, name: file.name, size: file.size, folder: false}));
  }

  // A drop's files, with its folders told apart: those can only be known
  // while the drop's event lasts.
  function EntriesOfDrop(transfer) {
    const files = [...transfer.files];
    const items = [...(transfer.items || [])].filter((item) => item.kind === "file");
    return files.map((file, index) => {
      const item = items.length === files.length ? items[index] : null;
      const entry = item && item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
      return {file, name: file.name, size: file.size, folder: Boolean(entry && entry.isDirectory)};
    });
  }

  // Emptied on each choice, so that choosing the same file again converts it
  // again; a cancelled chooser changes nothing on the page.
  fileInput.addEventListener("click", () => {
    fileInput.value = "";
  });
  fileInput.addEventListener("change", () => {
    StartBatch(EntriesOfFiles(fileInput.files));
  });
  downloadAllButton.addEventListener("click", DownloadAll);
  stopButton.addEventListener("click", StopBatch);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && batch && !event.defaultPrevented) StopBatch();
  });

  // Files dragged anywhere over the page: the overlay covers the window, to
  // be seen whatever the scroll, and takes the drop. Dragged text is left
  // alone, so that it drops into a text field as usual.
  function CarriesFiles(event) {
    return Boolean(event.dataTransfer) && [...event.dataTransfer.types].includes("Files");
  }
  // A drag over the page brings dragover events every few hundred
  // milliseconds; when they stop with neither a drop nor a leave (a drag
  // cancelled elsewhere), the overlay goes after this long.
  const DragQuietMilliseconds = 1000;
  let dragTimer = 0;
  function HideOverlay() {
    clearTimeout(dragTimer);
    overlay.hidden = true;
  }
  function ShowOverlay() {
    overlay.hidden = false;
    clearTimeout(dragTimer);
    dragTimer = setTimeout(HideOverlay, DragQuietMilliseconds);
  }
  document.addEventListener("dragenter", (event) => {
    if (!CarriesFiles(event)) return;
    event.preventDefault();
    ShowOverlay();
  });
  document.addEventListener("dragover", (event) => {
    if (!CarriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
    ShowOverlay();
  });
  // Leaving the window, or a cancelled drag (Escape), leaves the overlay.
  overlay.addEventListener("dragleave", (event) => {
    if (event.target === overlay) HideOverlay();
  });
  document.addEventListener("dragend", HideOverlay);
  document.addEventListener("drop", (event) => {
    if (!CarriesFiles(event)) return;
    event.preventDefault();
    HideOverlay();
    StartBatch(EntriesOfDrop(event.dataTransfer));
  });

  StartWorker();
})();

// The page: hands each chosen map to the worker (worker.js says what they
// tell each other), shows one row per map with the program's console lines as
// they come and a download of its doubled map, and draws both grids of the
// selected row. Nothing here reads or writes the map format; the worker's C++
// does.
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
  const UnreadableHelp =
      "The browser could not read this file: it may have been moved, changed or removed " +
      "since it was chosen.";

  let worker = null;
  let lastId = 0;
  let rows = [];
  let queue = [];
  let running = null;
  let selected = null;
  let chosenByHand = false;
  let progressTimer = 0;
  let startTime = 0;

  function StartWorker() {
    const source = document.getElementById("gorvale-worker").textContent;
    const url = URL.createObjectURL(new Blob([source], {type: "text/javascript"}));
    worker = new Worker(url);
    URL.revokeObjectURL(url);
    worker.onmessage = (event) => HandleMessage(event.data);
    worker.onerror = (event) => {
      event.preventDefault();
      worker.terminate();
      worker = null;
      const reason = "The converter could not start: " + (event.message || "unknown error");
      for (const row of [running, ...queue]) {
        if (row) FailRow(row, reason, "");
      }
      running = null;
      queue = [];
      EndBatch();
    };
  }

  function FormatBytes(count) {
    return count.toLocaleString("en-US") + (count === 1 ? " byte" : " bytes");
  }

  // NAME.map becomes NAME-doubled.map, so that saving beside the input never
  // replaces it.
  function MakeSaveName(name) {
    return (/\.map$/i.test(name) ? name.slice(0, -4) : name) + "-doubled.map";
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
                 state: "waiting", url: null, result: null};
    const item = MakeElement("li", "map-row");
    item.id = "map-" + id;
    item.dataset.state = "waiting";
    const heading = MakeElement("h3", "map-name", entry.name);
    heading.id = "map-" + id + "-name";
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

  // reason is the program's message, or the page's own when the program did
  // not run; help puts it in plain words.
  function FailRow(row, reason, help) {
    SetRowState(row, "failed", "Not converted: " + reason);
    if (help) {
      row.help.textContent = help;
      row.help.hidden = false;
    }
    status.textContent = row.name + " was not converted: " + reason;
  }

  function ForgetRows() {
    for (const row of rows) {
      if (row.url) URL.revokeObjectURL(row.url);
    }
    rows = [];
    queue = [];
    running = null;
    selected = null;
    chosenByHand = false;
    mapList.replaceChildren();
    downloadAllRow.hidden = true;
    picture.hidden = true;
  }

  function DescribeChoice(entries) {
    if (entries.length === 1) {
      const entry = entries[0];
      return entry.folder ? entry.name + " (a folder)" :
                            entry.name + ", " + FormatBytes(entry.size);
    }
    const total = entries.reduce((sum, entry) => sum + (entry.folder ? 0 : entry.size), 0);
    return entries.length + " maps, " + FormatBytes(total) + " in all: " +
           entries.map((entry) => entry.name).join(", ");
  }

  // entries: {file, name, size, folder}, in the order chosen.
  function StartBatch(entries) {
    if (entries.length === 0) return;
    ForgetRows();
    page.dataset.run = String(Number(page.dataset.run || 0) + 1);
    currentFile.textContent = "Chosen: " + DescribeChoice(entries);
    startTime = performance.now();
    page.dataset.state = "converting";
    for (const entry of entries) {
      const row = MakeRow(entry);
      rows.push(row);
      mapList.append(row.element);
      if (entry.folder) {
        FailRow(row, "a folder, not a map file", FolderHelp);
      } else {
        queue.push(row);
      }
    }
    SendNext();
  }

  function SendNext() {
    if (running) return;
    running = queue.shift() || null;
    if (!running) {
      EndBatch();
      return;
    }
    const row = running;
    SetRowState(row, "converting", "Converting...");
    const place =
        rows.length > 1 ? " (" + (rows.indexOf(row) + 1) + " of " + rows.length + ")" : "";
    status.textContent = "Converting " + row.name + place + "...";
    // Indeterminate until the worker measures how far it has read.
    progress.removeAttribute("value");
    clearTimeout(progressTimer);
    progressTimer = setTimeout(() => {
      if (running === row) progressRow.hidden = false;
    }, ProgressDelayMilliseconds);
    if (!worker) StartWorker();
    PostConvert(row);
  }

  function PostConvert(row) {
    worker.postMessage({type: "convert", id: row.id, name: row.name, file: row.file});
  }

  function FindRow(id) {
    return running && running.id === id ? running : null;
  }

  function HandleMessage(message) {
    if (message.type === "failed") {
      // The module itself broke; a fresh worker takes the next map, or again
      // the one it had not come to yet.
      worker.terminate();
      worker = null;
      const row = FindRow(message.id);
      if (row) {
        FailRow(row, "the converter stopped: " + message.reason, "");
        running = null;
      } else if (running) {
        StartWorker();
        PostConvert(running);
      }
      SendNext();
      return;
    }
    const row = FindRow(message.id);
    if (!row) return;
    if (message.type === "line") {
      row.lines.push(message.line);
      ShowLines(row);
    } else if (message.type === "error-output") {
      row.lines.push(...message.text.replace(/\r\n$/, "").split("\r\n"));
      ShowLines(row);
    } else if (message.type === "progress") {
      if (message.size > 0) progress.value = message.read / message.size;
    } else if (message.type === "unreadable") {
      FailRow(row, "the file could not be read", UnreadableHelp);
      running = null;
      SendNext();
    } else if (message.type === "done") {
      FinishRow(row, message);
      running = null;
      SendNext();
    }
  }

  function FindHelp(line) {
    const found = HelpLines.find(([start]) => line.startsWith(start));
    return found ? found[1] : "";
  }

  function FinishRow(row, result) {
    // The conversion alone, in the worker.
    page.dataset.milliseconds = result.milliseconds.toFixed(1);
    const last = row.lines[row.lines.length - 1] || "";
    if (result.exitCode !== 0) {
      FailRow(row, last, FindHelp(last));
      return;
    }
    row.result = result;
    row.url = URL.createObjectURL(new Blob([result.output], {type: "application/octet-stream"}));
    const newSize = (row.lines.find((line) => line.startsWith("New map resolution: ")) || "")
                        .replace("New map resolution: ", "");
    const milliseconds = Math.max(1, Math.round(result.milliseconds));
    SetRowState(row, "converted", "Converted in " + milliseconds + " ms.");
    AddDownload(row);
    status.textContent = "Converted " + row.name + ": the new map is " + newSize + ".";
    if (!chosenByHand) Select(row);
  }

  function AddDownload(row) {
    const line = MakeElement("div", "download-row");
    const label = MakeElement("label", "", "Save as");
    const field = MakeElement("input", "save-name");
    field.type = "text";
    field.id = "save-name-" + row.id;
    field.spellcheck = false;
    field.autocomplete = "off";
    field.value = MakeSaveName(row.name);
    label.htmlFor = field.id;
    const button = MakeElement("button", "download", "Download the doubled map");
    button.type = "button";
    button.setAttribute("aria-describedby", row.heading.id);
    button.addEventListener("click", () => Download(row));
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

  function SaveNameOf(row) {
    return row.field.value.trim() || MakeSaveName(row.name);
  }

  function Save(blobUrl, name) {
    const link = document.createElement("a");
    link.href = blobUrl;
    link.download = name;
    link.hidden = true;
    document.body.appendChild(link);
    link.click();
    link.remove();
  }

  function Download(row) {
    if (row.url) Save(row.url, SaveNameOf(row));
  }

  function Select(row) {
    if (selected) selected.element.classList.remove("selected");
    selected = row;
    row.element.classList.add("selected");
    if (row.radio) row.radio.checked = true;
    DrawPicture(row);
  }

  function EndBatch() {
    clearTimeout(progressTimer);
    progressRow.hidden = true;
    const converted = rows.filter((row) => row.state === "converted").length;
    page.dataset.state = converted > 0 ? "converted" : "failed";
    if (rows.length > 1) {
      status.textContent += " " + converted + " of " + rows.length + " maps converted.";
    }
    downloadAllRow.hidden = converted < 2;
    // From the choice of the files to the last picture, everything included.
    page.dataset.totalMilliseconds = (performance.now() - startTime).toFixed(1);
    resultSection.scrollIntoView({block: "start"});
  }

  // A zip of stored (uncompressed) entries, small enough to write here.
  const CrcTable = (() => {
    const table = new Uint32Array(256);
    for (let n = 0; n < 256; ++n) {
      let c = n;
      for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      table[n] = c >>> 0;
    }
    return table;
  })();

  function ComputeCrc(bytes) {
    let c = 0xffffffff;
    for (let i = 0; i < bytes.length; ++i) c = CrcTable[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  }

  // entries: {name, bytes}. Null when the zip would pass its format's 4 GiB.
  function MakeZip(entries) {
    const DosDate = (1 << 5) | 1;  // 1980-01-01, the same for every zip
    const Utf8Names = 0x0800;
    const parts = [];
    const central = [];
    let offset = 0;
    for (const {name, bytes} of entries) {
      const nameBytes = new TextEncoder().encode(name);
      const crc = ComputeCrc(bytes);
      const local = new DataView(new ArrayBuffer(30));
      local.setUint32(0, 0x04034b50, true);
      local.setUint16(4, 20, true);
      local.setUint16(6, Utf8Names, true);
      local.setUint16(12, DosDate, true);
      local.setUint32(14, crc, true);
      local.setUint32(18, bytes.length, true);
      local.setUint32(22, bytes.length, true);
      local.setUint16(26, nameBytes.length, true);
      const record = new DataView(new ArrayBuffer(46));
      record.setUint32(0, 0x02014b50, true);
      record.setUint16(4, 20, true);
      record.setUint16(6, 20, true);
      record.setUint16(8, Utf8Names, true);
      record.setUint16(14, DosDate, true);
      record.setUint32(16, crc, true);
      record.setUint32(20, bytes.length, true);
      record.setUint32(24, bytes.length, true);
      record.setUint16(28, nameBytes.length, true);
      record.setUint32(42, offset, true);
      parts.push(local, nameBytes, bytes);
      central.push(record, nameBytes);
      offset += 30 + nameBytes.length + bytes.length;
      if (offset > 0xffffffff) return null;
    }
    const centralSize = central.reduce((sum, part) => sum + part.byteLength, 0);
    const end = new DataView(new ArrayBuffer(22));
    end.setUint32(0, 0x06054b50, true);
    end.setUint16(8, entries.length, true);
    end.setUint16(10, entries.length, true);
    end.setUint32(12, centralSize, true);
    end.setUint32(16, offset, true);
    return new Blob([...parts, ...central, end], {type: "application/zip"});
  }

  function DownloadAll() {
    const done = rows.filter((row) => row.state === "converted");
    const zip = MakeZip(done.map((row) => ({name: SaveNameOf(row), bytes: row.result.output})));
    if (!zip) {
      status.textContent = "These maps are too large for one zip: download them one by one.";
      return;
    }
    const url = URL.createObjectURL(zip);
    Save(url, ZipName);
    setTimeout(() => URL.revokeObjectURL(url), 60000);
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
    return counts[0] + " all 00, " + counts[1] + " all FF, " + counts[2] + " data";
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

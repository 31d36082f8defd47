// The page: hands a chosen map to the worker, shows the program's console
// lines as they come, offers the doubled map for download and draws both
// grids. Nothing here reads or writes the map format; the worker's C++ does.
"use strict";

(function () {
  const page = document.getElementById("gorvale");
  const fileInput = document.getElementById("map-file");
  const dropZone = document.getElementById("drop-zone");
  const status = document.getElementById("status");
  const progressRow = document.getElementById("progress-row");
  const progress = document.getElementById("progress");
  const consoleOutput = document.getElementById("console-output");
  const downloadSection = document.getElementById("download-section");
  const saveName = document.getElementById("save-name");
  const downloadButton = document.getElementById("download");
  const picture = document.getElementById("picture");
  const oldCanvas = document.getElementById("old-grid");
  const newCanvas = document.getElementById("new-grid");

  // The progress bar shows up only for conversions that take longer than this.
  const ProgressDelayMilliseconds = 300;
  // The new grid is drawn at most this wide, the old one at the same scale.
  const PictureWidth = 512;
  const LargestSquare = 48;
  // Room around a grid for the outline of the old grid's place.
  const Margin = 4;

  let worker = null;
  let lastId = 0;
  let lines = [];
  let output = null;
  let outputUrl = null;
  let inputName = "";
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
      Fail("The converter could not start: " + (event.message || "unknown error"));
      worker.terminate();
      worker = null;
    };
  }

  function SetState(state, text) {
    page.dataset.state = state;
    status.textContent = text;
  }

  function ShowLines() {
    consoleOutput.textContent = lines.join("\n");
  }

  function StopProgress() {
    clearTimeout(progressTimer);
    progressRow.hidden = true;
  }

  function Fail(text) {
    StopProgress();
    SetState("failed", text);
  }

  function ForgetOutput() {
    if (outputUrl) URL.revokeObjectURL(outputUrl);
    output = null;
    outputUrl = null;
    downloadSection.hidden = true;
    picture.hidden = true;
  }

  function StartConversion(file) {
    if (!file) return;
    ForgetOutput();
    lines = [];
    ShowLines();
    inputName = file.name;
    const id = ++lastId;
    page.dataset.run = String(id);
    startTime = performance.now();
    SetState("converting", "Converting " + file.name + "...");
    progress.value = 0;
    clearTimeout(progressTimer);
    progressTimer = setTimeout(() => {
      if (id === lastId && page.dataset.state === "converting") progressRow.hidden = false;
    }, ProgressDelayMilliseconds);
    file.arrayBuffer().then(
        (bytes) => {
          if (id !== lastId) return;
          if (!worker) StartWorker();
          worker.postMessage({type: "convert", id, name: file.name, bytes}, [bytes]);
        },
        (error) => {
          if (id === lastId) Fail("The file could not be read: " + error.message);
        });
  }

  function HandleMessage(message) {
    if (message.id !== lastId) return;
    if (message.type === "line") {
      lines.push(message.line);
      ShowLines();
    } else if (message.type === "error-output") {
      lines.push(...message.text.replace(/\r\n$/, "").split("\r\n"));
      ShowLines();
    } else if (message.type === "progress") {
      if (message.size > 0) progress.value = message.read / message.size;
    } else if (message.type === "failed") {
      // The module itself broke; a fresh worker takes the next map.
      worker.terminate();
      worker = null;
      Fail("The converter stopped: " + message.reason);
    } else if (message.type === "done") {
      Finish(message);
    }
  }

  function Finish(result) {
    StopProgress();
    // The conversion alone, in the worker.
    page.dataset.milliseconds = result.milliseconds.toFixed(1);
    if (result.exitCode !== 0) {
      SetState("failed", "The map was not converted: " + lines[lines.length - 1]);
      return;
    }
    output = new Blob([result.output], {type: "application/octet-stream"});
    outputUrl = URL.createObjectURL(output);
    saveName.value = inputName;
    downloadSection.hidden = false;
    DrawPicture(result);
    // From the choice of the file to the picture, everything included.
    page.dataset.totalMilliseconds = (performance.now() - startTime).toFixed(1);
    SetState("converted",
             "Converted " + inputName + " in " + Math.max(1, Math.round(result.milliseconds)) +
                 " ms. The doubled map is ready to save.");
  }

  function Download() {
    if (!outputUrl) return;
    const link = document.createElement("a");
    link.href = outputUrl;
    link.download = saveName.value.trim() || inputName;
    link.hidden = true;
    document.body.appendChild(link);
    link.click();
    link.remove();
  }

  // The shades come from the legend, so that picture and legend always agree.
  function Shade(id) {
    return getComputedStyle(document.getElementById(id)).backgroundColor;
  }

  function DrawGrid(canvas, grid, square) {
    const size = grid.side * square;
    canvas.width = size + 2 * Margin;
    canvas.height = size + 2 * Margin;
    canvas.dataset.margin = String(Margin);
    canvas.dataset.square = String(square);
    const context = canvas.getContext("2d");
    context.clearRect(0, 0, canvas.width, canvas.height);
    // Large squares keep a line of background between them.
    const gap = square >= 8 ? 1 : 0;
    const shades = [Shade("swatch-zero"), Shade("swatch-full"), Shade("swatch-data")];
    for (let kind = 0; kind < shades.length; ++kind) {
      context.fillStyle = shades[kind];
      for (let index = 0; index < grid.kinds.length; ++index) {
        if (grid.kinds[index] !== kind) continue;
        const row = Math.floor(index / grid.side);
        const column = index % grid.side;
        context.fillRect(Margin + column * square, Margin + row * square, square - gap,
                         square - gap);
      }
    }
  }

  function CountKinds(grid) {
    const counts = [0, 0, 0];
    for (const kind of grid.kinds) ++counts[kind];
    return counts[0] + " all 00, " + counts[1] + " all FF, " + counts[2] + " data";
  }

  function DrawPicture(result) {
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
    context.strokeStyle = Shade("swatch-outline");
    context.lineWidth = line;
    const start = Margin + result.oldGridOffset * square - line / 2;
    const length = oldGrid.side * square + line;
    context.strokeRect(start, start, length, length);

    const first = result.oldGridOffset + 1;
    const last = result.oldGridOffset + oldGrid.side;
    const oldText = "Old grid: " + oldGrid.side + " x " + oldGrid.side + " segments (" +
                    CountKinds(oldGrid) + ")";
    const newText = "New grid: " + newGrid.side + " x " + newGrid.side + " segments (" +
                    CountKinds(newGrid) + "); the old grid is outlined at rows and columns " +
                    first + " to " + last;
    document.getElementById("old-grid-caption").textContent = oldText;
    document.getElementById("new-grid-caption").textContent = newText;
    oldCanvas.setAttribute("aria-label", oldText);
    newCanvas.setAttribute("aria-label", newText);
    picture.hidden = false;
  }

  // Emptied on each choice, so that choosing the same file again converts it
  // again.
  fileInput.addEventListener("click", () => {
    fileInput.value = "";
  });
  fileInput.addEventListener("change", () => {
    StartConversion(fileInput.files[0]);
  });
  downloadButton.addEventListener("click", Download);
  saveName.addEventListener("keydown", (event) => {
    if (event.key === "Enter") Download();
  });

  // A map dropped anywhere on the page is converted.
  document.addEventListener("dragover", (event) => {
    event.preventDefault();
    dropZone.classList.add("dragging");
  });
  document.addEventListener("dragleave", (event) => {
    if (event.relatedTarget === null) dropZone.classList.remove("dragging");
  });
  document.addEventListener("drop", (event) => {
    event.preventDefault();
    dropZone.classList.remove("dragging");
    const files = event.dataTransfer && event.dataTransfer.files;
    if (files && files.length > 0) StartConversion(files[0]);
  });

  StartWorker();
})();

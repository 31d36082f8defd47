// The files: the chooser and drops anywhere on the page, with the drop
// target shown while files are dragged over it; each choice becomes a batch.
// It owns the chooser's value and the drop target; calls the batch, and
// starts the pool's first worker once the page is set up.
(() => {
  const fileInput = document.getElementById("map-file");
  const overlay = document.getElementById("drop-overlay");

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
    Batch.Start(EntriesOfFiles(fileInput.files));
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
    Batch.Start(EntriesOfDrop(event.dataTransfer));
  });

  Pool.Grow(1);
})();

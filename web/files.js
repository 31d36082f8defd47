// The files: the choosers (of files, and of a folder) and drops anywhere on
// the page, with the drop target shown while files are dragged over it; the
// folders dropped or chosen walked to every depth, their .map files kept and
// the others listed as skipped. Each choice becomes a batch. It owns the
// choosers' values, the drop target and the walk under way; calls the
// batch, and tells it once the page is set up.
(() => {
  const fileInput = document.getElementById("map-file");
  const folderInput = document.getElementById("map-folder");
  const overlay = document.getElementById("drop-overlay");

  // Inside a folder, a map is a file whose name ends in .map, in any case.
  const IsMapName = (name) => /\.map$/i.test(name);
  const Compare = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  const ByName = (a, b) => Compare(a.name, b.name);
  // Paths as lists of names, compared name by name: a folder's files and
  // folders in the order of their names, as a walk meets them.
  const ByPath = (a, b) => {
    for (let index = 0; index < Math.min(a.length, b.length); ++index) {
      if (a[index] !== b[index]) return Compare(a[index], b[index]);
    }
    return a.length - b.length;
  };

  // Choices counted: a newer one makes an older walk's result void.
  let choices = 0;

  // entries: {file, name, size, folders}, folders the names of the folders
  // from the one chosen or dropped down to the file's, none for a file
  // chosen or dropped itself; size null where it is not yet known.
  function EntryOf(file, folders) {
    return {file, name: file.name, size: file.size, folders};
  }

  function EntriesOfFiles(files) {
    return [...files].map((file) => EntryOf(file, []));
  }

  // A folder chosen through the folder input: every file of it, to any
  // depth, each with its path from the folder chosen. A file's folders are
  // its path without its own name, which may hold a backslash (on Linux)
  // that Chromium's path shows as a slash. The files are taken in the order
  // a walk of the dropped folder gives, folder by folder by name, so that
  // its tree is the same either way. Chromium looks up a file's size only
  // when asked, and waits for the answer, a fraction of a millisecond: no
  // size is asked for here, the maps' are told by the workers. The files
  // are taken a thousand to a task, after the task of the browser's own
  // listing, so that thousands leave the page responsive.
  const FilesPerTask = 1000;
  async function ChoiceOfFolder(files) {
    const all = [];
    for (let start = 0; start < files.length; start += FilesPerTask) {
      await new Promise((resolve) => setTimeout(resolve));
      for (let index = start; index < Math.min(files.length, start + FilesPerTask); ++index) {
        const file = files[index];
        const path = file.webkitRelativePath || file.name;
        const above = path.slice(0, Math.max(0, path.length - file.name.length - 1));
        const folders = above ? above.split("/") : [];
        all.push({file, folders, key: [...folders, file.name]});
      }
    }
    all.sort((a, b) => ByPath(a.key, b.key));
    const maps = [];
    const skipped = [];
    for (const {file, folders, key} of all) {
      if (IsMapName(file.name)) maps.push({file, name: file.name, size: null, folders});
      else skipped.push(key.join("/"));
    }
    return {entries: maps, skipped, folders: true};
  }

  // A folder's entries, all of them: readEntries gives them in batches, and
  // none once they are all read.
  function ReadFolder(folder) {
    const reader = folder.createReader();
    const all = [];
    return new Promise((resolve, reject) => {
      const Next = () => reader.readEntries((some) => {
        if (some.length === 0) {
          resolve(all.sort(ByName));
        } else {
          all.push(...some);
          Next();
        }
      }, reject);
      Next();
    });
  }

  // A dropped folder is read through its entry, or where the browser will
  // not read entries for the page (Chromium, for a page opened from a file)
  // through its file system handle, which lists every file but those whose
  // names the browser holds unsafe (Windows' device names, a colon...).
  const Entries = {
    List: ReadFolder,
    IsFolder: (entry) => entry.isDirectory,
    Open: (entry) => new Promise((resolve, reject) => entry.file(resolve, reject)),
  };
  const Handles = {
    async List(folder) {
      const all = [];
      for await (const handle of folder.values()) all.push(handle);
      return all.sort(ByName);
    },
    IsFolder: (handle) => handle.kind === "directory",
    Open: (handle) => handle.getFile(),
  };

  // Every file under a dropped folder, in order of name, folder by folder.
  // Each folder read and each file opened is a task of its own, so that a
  // folder of thousands of files leaves the page responsive.
  async function WalkFolder(folder, folders, found, via) {
    const inner = [...folders, folder.name];
    const children = await via.List(folder);
    const IsMap = (child) => !via.IsFolder(child) && IsMapName(child.name);
    const opened = await Promise.all(children.filter(IsMap).map(via.Open));
    let next = 0;
    for (const child of children) {
      if (via.IsFolder(child)) {
        await WalkFolder(child, inner, found, via);
      } else if (IsMap(child)) {
        found.entries.push(EntryOf(opened[next++], inner));
      } else {
        found.skipped.push([...inner, child.name].join("/"));
      }
    }
  }

  // A drop's files and folders, in the order dropped. Its items and their
  // files can only be had while the drop's event lasts; the folders are
  // walked after.
  function TakeDrop(transfer) {
    const items = [...(transfer.items || [])].filter((item) => item.kind === "file");
    const files = [...transfer.files];
    const dropped = items.length === files.length ?
        items.map((item, index) => {
          const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
          if (!entry || !entry.isDirectory) return {file: files[index]};
          const handle = item.getAsFileSystemHandle ? item.getAsFileSystemHandle() : null;
          if (handle) handle.catch(() => {});
          return {folder: entry, handle};
        }) :
        files.map((file) => ({file}));
    if (dropped.every(({file}) => file)) {
      return {entries: dropped.map(({file}) => EntryOf(file, [])), skipped: []};
    }
    return (async () => {
      const found = {entries: [], skipped: []};
      for (const {folder, handle, file} of dropped) {
        if (!folder) {
          found.entries.push(EntryOf(file, []));
          continue;
        }
        let via = Entries;
        let top = folder;
        if (handle) {
          try {
            await ReadFolder(folder);
          } catch (error) {
            via = Handles;
            top = await handle;
            found.unsafeLeftOut = true;
          }
        }
        await WalkFolder(top, [], found, via);
      }
      found.folders = true;
      return found;
    })();
  }

  // What was chosen: at once when it holds no folder to walk, so that the
  // batch before ends in the choice's own task; else once its folders are
  // walked. A walk that fails (a folder moved away meanwhile) is told as the
  // choice.
  function Choose(found) {
    const choice = ++choices;
    if (!(found instanceof Promise)) {
      Batch.Start(found.entries, found.skipped);
      return;
    }
    found.catch((error) => ({entries: [], skipped: [], problem: error.message || error.name}))
        .then((walked) => {
          if (choice === choices) {
            Batch.Start(walked.entries, walked.skipped, walked.problem || "", walked.folders,
                        walked.unsafeLeftOut);
          }
        });
  }

  // Emptied on each choice, so that choosing the same file again converts it
  // again; a cancelled chooser changes nothing on the page.
  for (const input of [fileInput, folderInput]) {
    input.addEventListener("click", () => {
      input.value = "";
    });
  }
  fileInput.addEventListener("change", () => {
    Choose({entries: EntriesOfFiles(fileInput.files), skipped: []});
  });
  folderInput.addEventListener("change", () => {
    Choose(ChoiceOfFolder(folderInput.files));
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
    Choose(TakeDrop(event.dataTransfer));
  });

  overlay.hidden = true;
  Batch.Ready();
})();

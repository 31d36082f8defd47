// The downloads: the doubled maps' bytes, kept for the batch's rows until
// they are forgotten, their single downloads and the zip, made by a worker
// of its own (zip-worker.js). It owns the bytes, the zip in progress and its
// own count of forgettings, by which an answer for rows forgotten since is
// dropped. Calls the pool (for the zip's worker) and the view (the status
// and the zip's button).
const Downloads = (() => {
  const ZipName = "doubled-maps.zip";
  // A download's Blob URL is revoked this long after the click that starts
  // it: Chromium takes the Blob at the click; the wait leaves room for a
  // browser that reads the URL a little later.
  const RevokeMilliseconds = 1000;
  // Downloads begin at least this far apart: Chromium silently drops a
  // page's download that comes too soon after several others.
  const SaveGapMilliseconds = 300;
  // Past this many single downloads in a batch of more maps, the page
  // points to the zip.
  const SinglesBeforeHint = 3;

  // Each converted row's doubled map, as plain bytes in the page's memory,
  // which goes back once they are dropped here: no Blob or URL of theirs
  // outlives its download. While the zip is made, its worker holds them
  // (null here), and gives them back after.
  let outputs = new Map();
  let forgotten = 0;
  // The zip being made, while its worker has the rows' maps: {worker,
  // promise, reject}, the promise giving the zip.
  let zip = null;
  // From the zip's button pressed to its zip saved or refused.
  let zipping = false;
  // From a folder picked to its last map written.
  let saving = false;
  // When the next download may begin, and the batch's single downloads.
  let nextSaveAt = 0;
  let singles = 0;

  function Keep(row, bytes) {
    outputs.set(row, bytes);
  }

  // A zip in progress is given up, and its promise settled, so that nothing
  // waiting on it holds the old rows.
  function Forget() {
    ++forgotten;
    if (zip) {
      zip.worker.terminate();
      zip.reject(new Error("abandoned"));
      zip = null;
    }
    outputs = new Map();
    zipping = false;
    saving = false;
    singles = 0;
  }

  // Waits for this download's turn, SaveGapMilliseconds after the one before.
  function WaitTurn() {
    const now = performance.now();
    const at = Math.max(now, nextSaveAt);
    nextSaveAt = at + SaveGapMilliseconds;
    return new Promise((resolve) => setTimeout(resolve, at - now));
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
                      View.FormatBytes(blob.size) + " for the download (" + error.name + ")");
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

  // Saved under the row's name once named settles; while the zip is made,
  // once its worker has given the map back.
  async function SaveMap(row, named) {
    const generation = forgotten;
    await named;
    if (!outputs.get(row) && zip) await zip.promise.catch(() => {});
    if (generation !== forgotten) return;
    await WaitTurn();
    if (generation !== forgotten) return;
    try {
      const output = outputs.get(row);
      if (!output) throw new Error(LostMessage(row));
      const blob = new Blob([output], {type: "application/octet-stream"});
      await Save(blob, row.saveName, "The doubled map of " + row.name);
      if (++singles === SinglesBeforeHint && outputs.size > SinglesBeforeHint) {
        View.Announce("Saved " + row.saveName + ". To save every doubled map at once, use " +
                          "\u201cDownload every doubled map in one zip\u201d.",
                      true);
      }
    } catch (error) {
      if (generation === forgotten) View.Announce(error.message + ".", true);
    }
  }

  // The zip is made in a worker of its own, ended once it has handed the
  // zip over: a worker lets go of its Blobs only when its garbage is
  // collected, which an idle one may put off for as long as the page is
  // open. Its text is the zip writer's alone: no converter module to start.
  // The rows' maps go to it and come back without a copy.
  function MakeZipInWorker(done) {
    const worker = Pool.MakeWorker("gorvale-zip-worker");
    const lent = done.map((row) => outputs.get(row));
    for (const row of done) outputs.set(row, null);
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
        outputs.set(done[index], new Uint8Array(buffer));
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
    const entries = done.map((row, index) => ({name: row.folder + row.saveName, data: lent[index],
                                               time: row.time}));
    worker.postMessage({type: "zip", id: 0, entries}, lent.map((output) => output.buffer));
    return promise;
  }

  // The zip of the converted rows, under their names once named settles. A
  // disabled button takes no click, but a click event a script sends still
  // comes here: the maps are then with the zip worker, or about to be.
  async function SaveZip(done, named) {
    // While maps are written into a folder the zip waits: it would take
    // their bytes from under the save.
    if (zipping || saving) return;
    // Refused before a worker is started, as a single download of the map is.
    const lost = done.find((row) => !outputs.get(row));
    if (lost) {
      View.Announce(LostMessage(lost) + ".", true);
      return;
    }
    const generation = forgotten;
    zipping = true;
    View.ShowBusy("zip");
    View.Announce("Making the zip of " + done.length + " maps...", true);
    try {
      await named;
      if (generation !== forgotten) return;
      const made = await MakeZipInWorker(done);
      if (generation !== forgotten) return;
      await WaitTurn();
      if (generation !== forgotten) return;
      await Save(made, ZipName, "The zip of " + done.length + " maps");
      View.Announce("The zip of " + done.length + " maps is made: " + ZipName + ".", true);
    } catch (error) {
      if (generation === forgotten) View.Announce(error.message + ".", true);
    } finally {
      if (generation === forgotten) {
        zipping = false;
        View.ShowBusy(null);
      }
    }
  }

  // A file of this name in the folder, or a folder: a name taken.
  async function IsTaken(folder, name) {
    for (const Get of [(each) => folder.getFileHandle(each),
                       (each) => folder.getDirectoryHandle(each)]) {
      try {
        await Get(name);
        return true;
      } catch (error) {
        if (error.name !== "NotFoundError" && error.name !== "TypeMismatchError") throw error;
      }
    }
    return false;
  }

  // The first of NAME, NAME (2), NAME (3)... not taken in the folder, looked
  // for just before the write. The folder interface has no exclusive create:
  // a file another program makes under that name between the look and the
  // write is replaced.
  async function FreeName(folder, name) {
    const stem = name.slice(0, -4);
    const extension = name.slice(-4);
    for (let number = 1;; ++number) {
      const candidate = number === 1 ? name : stem + " (" + number + ")" + extension;
      if (!(await IsTaken(folder, candidate))) return candidate;
    }
  }

  // The folder of this name in the folder, made if need be; where a file
  // has the name, the first of NAME (2), NAME (3)... that is a folder or
  // free.
  async function FreeFolder(folder, name) {
    for (let number = 1;; ++number) {
      const candidate = number === 1 ? name : name + " (" + number + ")";
      try {
        return await folder.getDirectoryHandle(candidate, {create: true});
      } catch (error) {
        if (error.name !== "TypeMismatchError") throw error;
      }
    }
  }

  // The converted rows written into a folder the user picks, each under its
  // path, never over a file already there. The picker is asked first, in the
  // click's own task, as the browser requires.
  async function SaveIntoFolder(done, named) {
    if (saving || zipping) return;
    const generation = forgotten;
    let root;
    try {
      root = await window.showDirectoryPicker({id: "gorvale", mode: "readwrite"});
    } catch (error) {
      // AbortError: the user closed the picker.
      if (error.name !== "AbortError") View.Announce("No folder to save into: " + error.message, true);
      return;
    }
    if (generation !== forgotten) return;
    saving = true;
    View.ShowBusy("folder");
    View.Announce("Saving " + done.length + " maps into " + root.name + "...", true);
    let written = 0;
    try {
      await named;
      if (!outputs.get(done[0]) && zip) await zip.promise.catch(() => {});
      // Each of the maps' folders, by its path in the zip, once opened.
      const folders = new Map([["", root]]);
      for (const row of done) {
        if (generation !== forgotten) return;
        const output = outputs.get(row);
        if (!output) throw new Error(LostMessage(row));
        let path = "";
        let folder = root;
        for (const name of row.folder.split("/").slice(0, -1)) {
          path += name + "/";
          if (!folders.has(path)) folders.set(path, await FreeFolder(folder, name));
          folder = folders.get(path);
        }
        const name = await FreeName(folder, row.saveName);
        const writable = await (await folder.getFileHandle(name, {create: true})).createWritable();
        await writable.write(output);
        await writable.close();
        ++written;
      }
      View.Announce("Saved " + written + (written === 1 ? " map" : " maps") + " into " +
                        root.name + ".",
                    true);
    } catch (error) {
      if (generation === forgotten) {
        View.Announce("Saved " + written + " of " + done.length + " maps into " + root.name +
                          "; then: " + error.message.replace(/\.+$/, "") + ".",
                      true);
      }
    } finally {
      if (generation === forgotten) {
        saving = false;
        View.ShowBusy(null);
      }
    }
  }

  return {Keep, Forget, SaveMap, SaveZip, SaveIntoFolder};
})();

// The batch: the maps of one choice, their queue through the pool, Stop, a
// new choice abandoning the batch before, what each map's result means, and
// the summary at the end. It owns the rows of the batch (each {id, file,
// name, size, folders, lines, state, result, folder, saveName, time,
// renaming}, folders the names of the folders it came from, folder the
// path it is saved under) and the
// batch under way. Calls the pool, the names, the view and the downloads;
// the files start a batch.
const Batch = (() => {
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
  const ShortHelp =
      "The file ends before the end of its header: it is far too short to be a path map.";
  const BrokenHelp =
      "The converter inside the page broke on this map and was replaced for the others; " +
      "choose this map again to retry it.";
  const StartHelp =
      "The converter inside the page could not start in this browser, so no map can be " +
      "converted here.";
  const OtherHelp = "The program's message above says why.";
  const SilentHelp =
      "The browser gave no answer for this file for half a minute: it may be on a drive or " +
      "share that no longer answers. Copy it to a local folder and choose it again.";
  const CannotConvert =
      "This page cannot convert maps where it is served: the server's security policy does " +
      "not let it start its converter. Open the page from your own disk instead, or use the " +
      "console program";
  const UnreadableHelp =
      "The browser could not read this file: it may have been moved, changed or removed " +
      "since it was chosen.";

  let lastId = 0;
  let rows = [];
  // The batch under way: {rows, queue, done, stopped, start, empty}, empty
  // when the choice held no map.
  let batch = null;

  function SetRowState(row, state, text) {
    row.state = state;
    View.ShowState(row, text);
  }

  // reason is the program's message, or the page's own when the program did
  // not run; help puts it in plain words. Every failed row has both.
  function FailRow(row, reason, help) {
    SetRowState(row, "failed", "Not converted: " + reason);
    View.ShowHelp(row, help);
    if (batch && batch.rows.length > 1) View.Announce(row.name + " was not converted: " + reason);
  }

  // Ends the batch under way at once: the maps in progress are dropped with
  // their workers.
  function Abandon() {
    if (!batch) return;
    View.DropNews();
    Pool.EndBusy();
    batch = null;
  }

  function ForgetRows() {
    Downloads.Forget();
    rows = [];
    View.Clear();
  }

  // One sentence: the rows list the names.
  function DescribeChoice(entries, skipped) {
    const others = skipped.length === 0 ? "" :
        " " + skipped.length + (skipped.length === 1 ? " other file" : " other files") +
        " skipped.";
    if (entries.length === 0) return "no map file." + others;
    // Sizes not yet known are told once every map is done.
    const known = entries.every((entry) => entry.size !== null);
    if (entries.length === 1) {
      return entries[0].name + (known ? ", " + View.FormatBytes(entries[0].size) : "") + "." +
             others;
    }
    const total = entries.reduce((sum, entry) => sum + entry.size, 0);
    return entries.length + " maps" + (known ? ", " + View.FormatBytes(total) + " in all" : "") +
           "." + others;
  }

  // entries: {file, name, size, folders}, in the order chosen; skipped: the
  // paths of the files of the folders chosen that are not maps; problem:
  // why the folders could not be read, if they could not; folders, whether
  // folders were chosen (an empty one is still a choice); unsafeLeftOut,
  // whether the browser may have left out names it holds unsafe.
  function Start(entries, skipped = [], problem = "", folders = false, unsafeLeftOut = false) {
    if (entries.length === 0 && !folders) return;
    Abandon();
    ForgetRows();
    View.NextRun();
    View.ShowChoice(DescribeChoice(entries, skipped));
    View.ShowSkipped(skipped);
    View.ShowLeftOut(folders, unsafeLeftOut);
    if (Pool.Blocked()) {
      // Said once for the choice, rather than for each of its maps.
      View.Announce(CannotConvert + " (" + Pool.Blocked() + ").", true);
      View.ShowPageState("failed");
      return;
    }
    View.ShowPageState("converting");
    View.NoteArrival();
    batch = {rows: [], queue: [], inHand: new Set(), done: 0, stopped: false,
             start: performance.now(), skipped};
    const current = batch;
    View.BeginList(entries.length > 1);
    for (const entry of entries) {
      const row = {id: ++lastId, file: entry.file, name: entry.name, size: entry.size,
                   folders: entry.folders, lines: [], state: "waiting", result: null,
                   folder: "", saveName: null, time: 0};
      rows.push(row);
      batch.rows.push(row);
      batch.queue.push(row);
    }
    batch.sizesUnknown = batch.rows.some((row) => row.size === null);
    const added = View.AddRows(batch.rows);
    const maps = batch.queue;
    if (maps.length === 0) {
      View.Announce(problem ? "The folder could not be read: " + problem + "." :
                    skipped.length > 0 ? "No map file to convert: the files chosen are not " +
                                             "map files (their names do not end in .map)." :
                                         "No map file to convert: the folders chosen are empty.",
                    true);
      batch.empty = true;
      End();
      return;
    }
    View.Announce(maps.length === 1 ? "Converting " + maps[0].name + "..." :
                                      "Converting " + rows.length + " maps...",
                  true);
    View.StartBatchControls(rows.length > 1);
    // The workers start with the batch, while its names are settled.
    Pool.Grow(maps.length);
    // Every row's name is settled before the first map is sent, in the
    // order chosen, so that the names never depend on which map finishes
    // first.
    // The rows are all in the list first, a few hundred to a task.
    const placed = Names.Place(maps);
    placed.catch(() => {});
    added.then(() => placed)
        .then((places) => {
          if (batch !== current) return;
          for (const [index, row] of maps.entries()) {
            row.folder = places[index].folder;
            row.saveName = places[index].saveName;
          }
          SendNext();
        }, (error) => {
          if (batch !== current) return;
          for (const row of maps) {
            if (error.unstartable) {
              FailRow(row, "the converter could not start: " + error.message, StartHelp);
            } else {
              FailRow(row, "the converter stopped: " + error.message, BrokenHelp);
            }
          }
          batch.queue = [];
          End();
        });
  }

  // What the pool tells of one map, for its row while its batch lasts.
  function HandlersOf(row) {
    const current = batch;
    const handlers = {
      onProgress(read, size) {
        if (size > 0) View.ShowProgress(read / size);
      },
      onFailed(reason) {
        FailRow(row, "the converter stopped: " + reason, BrokenHelp);
        MapDone(row);
      },
      onUnstartable(reason) {
        FailRow(row, "the converter could not start: " + reason, StartHelp);
        MapDone(row);
      },
      onUnreadable() {
        FailRow(row, "the file could not be read", UnreadableHelp);
        MapDone(row);
      },
      onSilent() {
        FailRow(row, "its file could not be read or converted in time", SilentHelp);
        MapDone(row);
      },
      // Its worker went before it began on this map: it waits for another.
      onReturned() {
        batch.inHand.delete(row);
        batch.queue.unshift(row);
        SetRowState(row, "waiting", "Waiting.");
        SendNext();
      },
      onDone(result) {
        if (row.size === null) {
          row.size = result.size;
          View.ShowSize(row);
        }
        row.lines = result.lines;
        View.ShowLines(row);
        FinishRow(row, result);
        MapDone(row);
      },
    };
    for (const [name, handler] of Object.entries(handlers)) {
      handlers[name] = (...values) => {
        if (batch === current) handler(...values);
      };
    }
    return handlers;
  }

  // Gives each worker of the pool with room its next maps.
  function SendNext() {
    if (!batch) return;
    const one = batch.rows.length === 1;
    while (!batch.stopped && batch.queue.length > 0) {
      const row = batch.queue[0];
      if (!Pool.Convert(row.name, row.file, HandlersOf(row), one)) break;
      batch.queue.shift();
      batch.inHand.add(row);
      SetRowState(row, "converting", "Converting...");
    }
    if (batch.inHand.size === 0) End();
  }

  // Stop: the batch ends at once, the maps in the workers' hands dropped
  // with their workers; the finished rows stay.
  function Stop() {
    if (!batch || batch.stopped) return;
    batch.stopped = true;
    View.DisableStop();
    for (const row of batch.inHand) {
      SetRowState(row, "stopped", "Not converted: stopped while it was converted.");
    }
    for (const row of batch.queue) {
      SetRowState(row, "stopped", "Not converted: stopped before its turn.");
    }
    batch.queue = [];
    batch.inHand.clear();
    View.DropNews();
    Pool.EndBusy();
    End();
  }

  function MapDone(row) {
    batch.inHand.delete(row);
    ++batch.done;
    const maps = batch.rows.length;
    if (maps > 1) {
      View.ShowProgress(batch.done / maps);
      if (batch.queue.length > 0) {
        View.Announce("Converted " + batch.done + " of " + maps + " maps so far...");
      }
    }
    if (batch.queue.length > 0) Pool.Grow(batch.queue.length);
    SendNext();
  }

  function FindHelp(line, result) {
    if (result.endsInHeader && line.startsWith("Error reading file")) return ShortHelp;
    const found = HelpLines.find(([start]) => line.startsWith(start));
    return found ? found[1] : OtherHelp;
  }

  function FinishRow(row, result) {
    // The conversion alone, in the worker, of a batch's one map.
    if (rows.length === 1) View.RecordTimes({milliseconds: result.milliseconds});
    const last = row.lines[row.lines.length - 1] || "";
    if (result.exitCode !== 0) {
      FailRow(row, last, FindHelp(last, result));
      return;
    }
    Downloads.Keep(row, result.output);
    row.result = {oldGrid: result.oldGrid, newGrid: result.newGrid,
                  oldGridOffset: result.oldGridOffset};
    row.time = Date.now();
    const milliseconds = Math.max(1, Math.round(result.milliseconds));
    SetRowState(row, "converted", "Converted in " + milliseconds + " ms.");
    View.AddDownload(row, rows.length > 1,
                     {onDownload: () => Download(row), onRename: () => Rename(row)});
  }

  function NewSizeOf(row) {
    return (row.lines.find((line) => line.startsWith("New map resolution: ")) || "")
        .replace("New map resolution: ", "");
  }

  // The name typed in a row's field, made safe and unique as the default
  // was, and shown: what the field says is what the file is saved as.
  function Rename(row) {
    const typed = View.FieldValue(row);
    const wanted = typed.trim() || Names.MakeDefault(row.name);
    if (wanted === row.saveName && typed === wanted) {
      row.renaming = Promise.resolve();
      return row.renaming;
    }
    row.renaming = Names.Clean([wanted]).then(([name]) => {
      // What the row's folder holds besides: the other maps and the folders
      // of the maps below.
      // Never the map's own name, as for the default.
      const others = [row.name];
      for (const each of rows) {
        if (each === row || !each.saveName || !each.folder.startsWith(row.folder)) continue;
        const rest = each.folder.slice(row.folder.length);
        others.push(rest ? rest.slice(0, rest.indexOf("/")) : each.saveName);
      }
      row.saveName = Names.MakeUnique(name, others);
      View.ShowSaveName(row);
    }, (error) => {
      View.ShowSaveName(row, "The name " + JSON.stringify(wanted) + " could not be applied (" +
                                 error.message + "): the map is saved as " + row.saveName + ".");
    });
    return row.renaming;
  }

  // Saved at once when the field holds the name settled for it, as it does
  // once the user has left the field; else once the name is settled.
  function Download(row) {
    return Downloads.SaveMap(row, View.FieldValue(row) !== row.saveName ? Rename(row) : null);
  }

  function DownloadAll() {
    const done = rows.filter((row) => row.state === "converted");
    return Downloads.SaveZip(done, Promise.all(done.map((row) => row.renaming)));
  }

  function SaveIntoFolder() {
    const done = rows.filter((row) => row.state === "converted");
    return Downloads.SaveIntoFolder(done, Promise.all(done.map((row) => row.renaming)));
  }

  function End() {
    if (!batch) return;
    const ended = batch;
    batch = null;
    View.ShowChanges();
    // The choice's size once the workers have told every map's.
    if (ended.sizesUnknown && rows.every((row) => row.size !== null)) {
      View.ShowChoice(DescribeChoice(ended.rows, ended.skipped));
    }
    Pool.Shrink();
    Pool.KeepOne();
    const converted = rows.filter((row) => row.state === "converted");
    const last = converted[converted.length - 1];
    if (ended.empty) {
      // The choice's problem is told already.
    } else if (rows.length === 1) {
      if (last) {
        View.Announce("Converted " + last.name + ": the new map is " + NewSizeOf(last) + ".", true);
      } else {
        View.Announce(rows[0].name + " was not converted: " +
                          View.OutcomeOf(rows[0]).replace("Not converted: ", ""),
                      true);
      }
    } else {
      const failed = rows.filter((row) => row.state === "failed").length;
      View.ShowSummary(converted.length, failed, rows.length - converted.length - failed);
      View.Announce((ended.stopped ? "Stopped: " : "Done: ") + converted.length + " of " +
                        rows.length + " maps converted" +
                        (failed ? "; " + failed + " could not be." : "."),
                    true);
    }
    if (last) View.SelectUnlessChosen(last);
    View.ShowPageState(converted.length > 0 ? "converted" : "failed");
    View.EndBatchControls(converted.length >= 2);
    // From the choice of the files to the last picture, everything included.
    View.RecordTimes({totalMilliseconds: performance.now() - ended.start});
    View.BringToResults();
  }

  // The pool's first worker, started once the page is set up.
  function Ready() {
    Pool.OnBlocked((reason) => View.Announce(CannotConvert + " (" + reason + ").", true));
    Pool.Grow(1);
  }

  View.OnStop(Stop);
  View.OnZip(DownloadAll);
  View.OnSaveFolder(SaveIntoFolder);
  document.addEventListener("keydown", (event) => {
    // Escape in a text field undoes its edit there (in the find field, clears
    // it), and stops nothing.
    const inField = event.target instanceof HTMLInputElement &&
                    ["text", "search"].includes(event.target.type);
    if (event.key === "Escape" && batch && !event.defaultPrevented && !inField) Stop();
  });

  return {Start, Ready};
})();

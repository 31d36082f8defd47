// The view: the results section and everything the page shows of a batch
// (the choice's sentence, the live region, the progress, the Stop button,
// the files skipped, the summary and its filter of the failed, the banner
// said once, one row per map with its console lines, its help and its
// download controls, the zip's and the folder's buttons; a long list holds
// elements only for the rows in view, with a field to find maps by name), the row selected
// for the picture, and where the user was when the batch began. It owns those elements, each row's
// parts (row.parts) and the timers of its announcements and progress; the
// batch's rows themselves are the batch's. Calls the picture; the batch
// hands it the callbacks of the controls it makes.
const View = (() => {
  const page = document.getElementById("gorvale");
  const currentFile = document.getElementById("current-file");
  const status = document.getElementById("status");
  const resultSection = document.getElementById("result");
  const progressRow = document.getElementById("progress-row");
  const progress = document.getElementById("progress");
  const progressLabel = document.getElementById("progress-label");
  const stopButton = document.getElementById("stop");
  const mapList = document.getElementById("maps");
  const downloadAllRow = document.getElementById("download-all-row");
  const downloadAllButton = document.getElementById("download-all");
  const saveFolderButton = document.getElementById("save-folder");
  // Writing into a folder the user picks is offered where the browser can.
  saveFolderButton.hidden = !("showDirectoryPicker" in window);
  const skippedPart = document.getElementById("skipped");
  const summary = document.getElementById("summary");
  const showFailedButton = document.getElementById("show-failed");
  const banner = document.getElementById("banner");

  // The progress bar shows up only for conversions that take longer than this.
  const ProgressDelayMilliseconds = 300;
  // A batch tells the live region at most one thing in this long, besides
  // its start and its end.
  const AnnounceMilliseconds = 1000;

  let selected = null;
  let chosenByHand = false;
  let progressTimer = 0;

  // One formatter for the page's life: toLocaleString makes one for each
  // call, which thousands of rows feel.
  const Digits = new Intl.NumberFormat("en-US");
  function FormatBytes(count) {
    return Digits.format(count) + (count === 1 ? " byte" : " bytes");
  }

  function MakeElement(tag, className, text) {
    const element = document.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = text;
    return element;
  }

  // The page's own record of its runs, for whoever watches it.
  function NextRun() {
    page.dataset.run = String(Number(page.dataset.run || 0) + 1);
  }
  function ShowPageState(state) {
    page.dataset.state = state;
  }
  function RecordTimes(times) {
    for (const [name, milliseconds] of Object.entries(times)) {
      page.dataset[name] = milliseconds.toFixed(1);
    }
  }

  function ShowChoice(text) {
    currentFile.textContent = "Chosen: " + text;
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
  // News not yet told is dropped.
  function DropNews() {
    clearTimeout(announceTimer);
  }

  // The user has moved when the page scrolled or the focus went elsewhere
  // since the batch began; then the page stays where it is at the end.
  let arrival = {moved: true, scrollY: 0, focus: null};
  for (const type of ["wheel", "touchmove", "keydown", "pointerdown"]) {
    document.addEventListener(type, (event) => {
      if (!(type === "keydown" && event.key === "Escape")) arrival.moved = true;
    }, {capture: true, passive: true});
  }
  function NoteArrival() {
    arrival = {moved: false, scrollY: window.scrollY, focus: document.activeElement};
  }
  // Only a user who has not moved since the choice is brought to the
  // results; the chooser, when it has the focus, stays in view.
  function BringToResults() {
    const focus = document.activeElement;
    if (!arrival.moved && window.scrollY === arrival.scrollY && focus === arrival.focus) {
      const chooserFocused = focus && document.getElementById("choose").contains(focus);
      (chooserFocused ? document.getElementById("choose") : resultSection)
          .scrollIntoView({block: "start"});
    }
  }

  // The rows of the batch before are gone, with the picture of one of them.
  let listGeneration = 0;
  function Clear() {
    ++listGeneration;
    clearTimeout(changeTimer);
    changeTimer = 0;
    changes = new Map();
    dirty.clear();
    selected = null;
    chosenByHand = false;
    listRows = [];
    shownRows = [];
    windowed = false;
    findField.value = "";
    findRow.hidden = true;
    mapList.replaceChildren();
    mapList.style.paddingTop = mapList.style.paddingBottom = "";
    mapList.classList.remove("compact", "failed-only", "windowed");
    showFailedButton.setAttribute("aria-pressed", "false");
    summary.hidden = true;
    banner.hidden = true;
    skippedPart.hidden = true;
    document.getElementById("left-out").hidden = true;
    downloadAllRow.hidden = true;
    Picture.Hide();
  }

  // Several maps are listed one compact line each: the program's text of a
  // row (its banner said once, above the list) shown for the selected row,
  // and for any other on demand; one map shows its whole text.
  function BeginList(several) {
    mapList.classList.toggle("compact", several);
  }

  // The program's opening lines, up to its second blank line, are its
  // banner, the same for every map.
  function BannerLength(lines) {
    if (lines[0] !== "") return 0;
    const end = lines.indexOf("", 1);
    return end < 0 ? 0 : end + 1;
  }

  // A row's text shown, or not, and its button saying so.
  function SyncText(row) {
    if (!row.parts || !row.parts.textButton) return;
    const shown = row.look.open || row === selected;
    row.parts.textButton.setAttribute("aria-expanded", String(shown));
    const text = shown ? "Hide the text" : "Show the text";
    row.parts.textButton.textContent = text;
    // The program's text, named with its map out of the row too.
    row.parts.textButton.setAttribute("aria-label", text + " of " + row.name);
  }

  // A row's size, once known.
  function ShowSize(row) {
    const text = row.size === null ? "" : "(" + FormatBytes(row.size) + ")";
    Later(() => {
      row.look.size = text;
      if (row.parts) row.parts.size.textContent = text;
    }, row.look.keys.size);
  }

  // A row for the map: its name, the folder it came from, its size, what
  // became of it, the program's lines and the help for a failure.
  function BuildRow(row) {
    const look = row.look;
    const item = MakeElement("li", "map-row");
    item.id = "map-" + row.id;
    item.dataset.index = String(look.index);
    item.dataset.state = look.state;
    const heading = MakeElement("h3", "map-name");
    const title = MakeElement("span", "map-title", row.name);
    title.id = "map-" + row.id + "-name";
    heading.append(title);
    if (row.folders.length > 0) {
      heading.append(" ", MakeElement("span", "map-folder", "in " + row.folders.join("/")));
    }
    const size = MakeElement("span", "size", look.size);
    heading.append(" ", size);
    const parts = {element: item, heading, size};
    row.parts = parts;
    parts.outcome = MakeElement("p", "outcome", look.outcome);
    parts.console = MakeElement("pre", "console");
    parts.help = MakeElement("p", "help", look.help);
    parts.help.hidden = look.help === "";
    parts.console.id = "map-" + row.id + "-text";
    item.append(heading, parts.outcome);
    if (mapList.classList.contains("compact")) {
      const button = MakeElement("button", "show-text", "Show the text");
      button.type = "button";
      button.setAttribute("aria-controls", parts.console.id);
      button.setAttribute("aria-label", "Show the text of " + row.name);
      button.addEventListener("click", () => {
        const shown = button.getAttribute("aria-expanded") === "true";
        look.open = !shown;
        look.closed = shown && row === selected;
        ShowClasses(row);
        SyncText(row);
        ShowWindowSoon();
      });
      parts.textButton = button;
      item.append(button);
    }
    item.append(parts.console, parts.help);
    if (row.lines.length > 0) WriteLines(row);
    if (look.download) MakeDownload(row, look.download.several, look.download.actions);
    ShowClasses(row);
    SyncText(row);
    return item;
  }
  // A row's own record of what it shows, from which its element is made
  // whenever it comes into view; keys: the keys of its waiting changes.
  function NewLook(row) {
    return {state: "waiting", outcome: "Waiting.", help: "",
            size: row.size === null ? "" : "(" + FormatBytes(row.size) + ")", download: null,
            saveName: null, problem: "", open: false, closed: false, height: 0,
            keys: {size: {}, outcome: {}}};
  }
  function ShowClasses(row) {
    if (!row.parts) return;
    const item = row.parts.element;
    item.classList.toggle("open", row.look.open);
    item.classList.toggle("closed", row.look.closed);
    item.classList.toggle("selected", row === selected);
  }
  // The rows of a batch made and put in the list a few hundred to a task,
  // so that thousands of them leave the page responsive; gives whether the
  // list is still the batch's once they are all in.
  const RowsPerTask = 250;
  async function AddRows(rows) {
    const generation = listGeneration;
    rows.forEach((row, index) => {
      row.look = NewLook(row);
      row.look.index = index;
      row.parts = null;
    });
    listRows = rows;
    windowed = rows.length > WholeListRows;
    if (windowed) {
      mapList.classList.add("windowed");
      findRow.hidden = false;
      Filter();
      return true;
    }
    for (let start = 0; start < rows.length; start += RowsPerTask) {
      if (start > 0) await new Promise((resolve) => setTimeout(resolve));
      if (generation !== listGeneration) return false;
      const made = document.createDocumentFragment();
      for (const row of rows.slice(start, start + RowsPerTask)) made.append(BuildRow(row));
      mapList.append(made);
    }
    return generation === listGeneration;
  }

  // A list of more rows than this holds elements only for the rows in view
  // and a few on either side: thousands of rows, each with its name field,
  // cost the browser far more than the conversions. A shorter list holds
  // them all, and the browser's find sees every name.
  const WholeListRows = 2000;
  const MarginRows = 12;
  // A row not yet drawn is taken to be as tall as the last one measured.
  let rowHeight = 44;
  let listRows = [];
  let shownRows = [];
  let windowed = false;
  let windowFrame = 0;
  const findRow = document.getElementById("find-row");
  const findField = document.getElementById("find-map");
  const findCount = document.getElementById("find-count");
  // The rows the filters let through: the failed alone on demand, and
  // those whose name or folder holds the text to find.
  function Filter() {
    const failedOnly = mapList.classList.contains("failed-only");
    const wanted = findField.value.trim().toLowerCase();
    shownRows = listRows.filter((row) =>
      (!failedOnly || row.look.state === "failed") &&
      (wanted === "" || (row.folders.join("/") + "/" + row.name).toLowerCase().includes(wanted)));
    findCount.textContent = shownRows.length === listRows.length ? "" :
        Digits.format(shownRows.length) + " of " + Digits.format(listRows.length) +
            " maps shown.";
    ShowWindow();
  }
  let findTimer = 0;
  findField.addEventListener("input", () => {
    clearTimeout(findTimer);
    findTimer = setTimeout(Filter, 150);
  });
  function ShowWindowSoon() {
    if (windowed && !windowFrame) windowFrame = requestAnimationFrame(ShowWindow);
  }
  addEventListener("scroll", ShowWindowSoon, {passive: true});
  addEventListener("resize", ShowWindowSoon, {passive: true});
  // The rows in view made, those out of it dropped; the focused row's
  // element stays, in its place, until the focus leaves it.
  function ShowWindow() {
    cancelAnimationFrame(windowFrame);
    windowFrame = 0;
    if (!windowed) return;
    const children = [...mapList.children];
    if (children.length > 0) {
      const gap = parseFloat(getComputedStyle(children[0]).marginBottom) || 0;
      for (const element of children) {
        const row = listRows[Number(element.dataset.index)];
        row.look.height = element.offsetHeight + gap;
        if (!row.look.open && row !== selected) rowHeight = row.look.height;
      }
    }
    const top = -mapList.getBoundingClientRect().top;
    const bottom = top + window.innerHeight;
    const offsets = new Array(shownRows.length + 1);
    let first = -1;
    let last = shownRows.length;
    offsets[0] = 0;
    for (let index = 0; index < shownRows.length; ++index) {
      const look = shownRows[index].look;
      const height = look.open || shownRows[index] === selected ? look.height || rowHeight :
                                                                  rowHeight;
      offsets[index + 1] = offsets[index] + height;
      if (first < 0 && offsets[index + 1] > top) first = index;
      if (last === shownRows.length && offsets[index] > bottom) last = index;
    }
    if (first < 0) first = shownRows.length;
    const start = Math.max(0, Math.min(first, last) - MarginRows);
    const end = Math.min(shownRows.length, last + MarginRows);
    const focused = document.activeElement;
    const kept = listRows.find((row) => row.parts && row.parts.element.contains(focused));
    const keptAt = kept ? shownRows.indexOf(kept) : -1;
    const indices = [];
    if (keptAt >= 0 && keptAt < start) indices.push(keptAt);
    for (let index = start; index < end; ++index) indices.push(index);
    if (keptAt >= end) indices.push(keptAt);
    const wanted = indices.map((index) => {
      const row = shownRows[index];
      const element = row.parts ? row.parts.element : BuildRow(row);
      element.setAttribute("aria-posinset", String(index + 1));
      element.setAttribute("aria-setsize", String(shownRows.length));
      // Out of the window, the focused row is laid where it belongs.
      const alone = index < start || index >= end;
      element.classList.toggle("kept", alone);
      element.style.top = alone ? offsets[index] + "px" : "";
      return element;
    });
    const keep = new Set(wanted);
    for (const element of children) {
      if (!keep.has(element)) element.remove();
    }
    for (const row of listRows) {
      if (row.parts && !keep.has(row.parts.element)) row.parts = null;
    }
    let cursor = mapList.firstChild;
    for (const element of wanted) {
      if (element === cursor) cursor = cursor.nextSibling;
      else mapList.insertBefore(element, cursor);
    }
    mapList.style.paddingTop = offsets[start] + "px";
    mapList.style.paddingBottom = offsets[shownRows.length] - offsets[end] + "px";
  }
  // The focus that leaves a kept row lets it go.
  mapList.addEventListener("focusout", () => setTimeout(ShowWindowSoon));

  // In a list of several maps, what the rows show changes a few times a
  // second, all at once, rather than once for each map: each change of a
  // list of thousands of rows costs the browser a frame of its own.
  // A change given a key replaces the one of that key still waiting, as a
  // row's state does its state before.
  const ChangeMilliseconds = 250;
  let changes = new Map();
  let changeTimer = 0;
  let lastChange = 0;
  function Later(change, key = ++lastChange) {
    if (!mapList.classList.contains("compact")) {
      change();
      return;
    }
    changes.set(key, change);
    if (!changeTimer) changeTimer = setTimeout(ShowChanges, ChangeMilliseconds);
  }
  // Every change waiting is shown now.
  function ShowChanges() {
    clearTimeout(changeTimer);
    changeTimer = 0;
    const waiting = changes;
    changes = new Map();
    for (const change of waiting.values()) change();
    ShowWindowSoon();
  }

  // What a folder's listing leaves out without a word: the links in it
  // (the browser neither follows nor lists them), and in a folder dropped
  // where the browser reads it through its handle, the names it holds
  // unsafe. folders: whether folders were chosen; unsafeLeftOut: whether
  // the browser may have left names out.
  function ShowLeftOut(folders, unsafeLeftOut) {
    const leftOut = document.getElementById("left-out");
    leftOut.hidden = !folders;
    leftOut.textContent = !folders ? "" :
        "Links inside a folder are left out: the browser neither follows nor lists them." +
        (unsafeLeftOut ? " So are the files of a dropped folder whose names this browser holds " +
                             "unsafe (such as Windows' device names, or names with a colon): " +
                             "choose the folder with \u201cChoose a folder\u201d to convert them too." :
                         "");
  }

  // The files of the folders chosen that are not maps, listed once.
  function ShowSkipped(paths) {
    skippedPart.hidden = paths.length === 0;
    if (paths.length === 0) return;
    document.getElementById("skipped-summary").textContent =
        paths.length + (paths.length === 1 ? " file was" : " files were") +
        " skipped: not map files (their names do not end in .map)";
    // Appended one by one: a folder may hold hundreds of thousands of other
    // files, far more than a call takes arguments.
    const items = document.createDocumentFragment();
    for (const each of paths) items.append(MakeElement("li", "", each));
    document.getElementById("skipped-list").replaceChildren(items);
  }

  // A row's lines as they come are shown once a frame at most, and at once
  // when its state changes: a long batch brings tens of thousands of lines.
  const dirty = new Set();
  let linesFrame = 0;
  function ShowLines(row) {
    dirty.add(row);
    // In a list of several maps they are written with the row's state.
    if (mapList.classList.contains("compact")) return;
    if (!linesFrame) {
      linesFrame = requestAnimationFrame(() => {
        linesFrame = 0;
        for (const each of dirty) WriteLines(each);
        dirty.clear();
      });
    }
  }

  // The banner's lines are kept in each row's text, but shown once.
  function WriteLines(row) {
    if (!row.parts) return;
    const length = BannerLength(row.lines);
    const opening = row.lines.slice(0, length);
    const rest = row.lines.slice(length).join("\n");
    if (length > 0 && banner.hidden && mapList.classList.contains("compact")) {
      banner.textContent = opening.slice(1, -1).join("\n");
      banner.hidden = false;
    }
    const part = MakeElement("span", "banner-lines", opening.map((line) => line + "\n").join(""));
    row.parts.console.replaceChildren(...(length > 0 ? [part] : []), rest);
  }

  // The batch's end in one line: how many converted, how many failed, and
  // the filter that shows only the failed.
  function ShowSummary(converted, failed, stopped) {
    document.getElementById("summary-text").textContent =
        converted + " converted, " + failed + " failed" +
        (stopped ? ", " + stopped + " stopped" : "") + (failed > 0 ? ":" : ".");
    showFailedButton.hidden = failed === 0;
    summary.hidden = false;
  }
  showFailedButton.addEventListener("click", () => {
    const only = showFailedButton.getAttribute("aria-pressed") !== "true";
    showFailedButton.setAttribute("aria-pressed", String(only));
    mapList.classList.toggle("failed-only", only);
    showFailedButton.textContent = only ? "Show every map" : "Show only the failed";
    if (windowed) Filter();
  });

  function ShowState(row, text) {
    const state = row.state;
    Later(() => {
      if (dirty.delete(row)) WriteLines(row);
      row.look.state = state;
      row.look.outcome = text;
      if (!row.parts) return;
      row.parts.element.dataset.state = state;
      row.parts.outcome.textContent = text;
    }, row.look.keys.outcome);
  }

  function OutcomeOf(row) {
    return row.look.outcome;
  }

  function ShowHelp(row, help) {
    Later(() => {
      row.look.help = help;
      if (!row.parts) return;
      row.parts.help.textContent = help;
      row.parts.help.hidden = false;
    });
  }

  // A converted map's controls: its save name, its download and, with
  // several maps, its choice for the picture. actions: onDownload(),
  // onRename().
  function AddDownload(row, several, actions) {
    Later(() => {
      row.look.download = {several, actions};
      if (row.parts) MakeDownload(row, several, actions);
    });
  }
  function MakeDownload(row, several, actions) {
    const line = MakeElement("div", "download-row");
    const label = MakeElement("label", "", "Save as");
    const field = MakeElement("input", "save-name");
    field.type = "text";
    field.id = "save-name-" + row.id;
    field.spellcheck = false;
    field.autocomplete = "off";
    field.value = row.look.saveName ?? row.saveName;
    label.htmlFor = field.id;
    // Each row's controls name their map, so that they are told apart out
    // of the row too.
    field.setAttribute("aria-label", "Save as, for " + row.name);
    const compact = mapList.classList.contains("compact");
    const button = MakeElement("button", "download", compact ? "Download" : "Download the doubled map");
    button.type = "button";
    button.setAttribute("aria-label", "Download the doubled map of " + row.name);
    button.addEventListener("click", actions.onDownload);
    field.addEventListener("change", actions.onRename);
    field.addEventListener("keydown", (event) => {
      if (event.key === "Enter") actions.onDownload();
    });
    // Why the name typed could not be applied, beside the field.
    const problem = MakeElement("p", "rename-problem");
    problem.id = "rename-problem-" + row.id;
    problem.textContent = row.look.problem;
    problem.hidden = row.look.problem === "";
    field.setAttribute("aria-describedby", problem.id);
    row.parts.problem = problem;
    line.append(label, field, button);
    if (several) {
      const choice = MakeElement("label", "show-map-label");
      const radio = MakeElement("input", "show-map");
      radio.type = "radio";
      radio.name = "shown-map";
      radio.setAttribute("aria-label", "Show in the picture: " + row.name);
      radio.addEventListener("change", () => {
        chosenByHand = true;
        Select(row);
      });
      choice.append(radio, compact ? " Picture" : " Show in the picture");
      radio.checked = row === selected;
      row.parts.radio = radio;
      line.append(choice);
    }
    // A name typed but not yet applied outlives the row's element.
    field.addEventListener("input", () => {
      row.look.saveName = field.value;
    });
    row.parts.field = field;
    row.parts.element.append(line, problem);
  }

  function FieldValue(row) {
    return row.parts && row.parts.field ? row.parts.field.value : row.look.saveName ?? row.saveName;
  }
  // The name the map is saved under, with why the one typed was not
  // applied, if it was not.
  function ShowSaveName(row, problem) {
    row.look.saveName = null;
    row.look.problem = problem || "";
    if (!row.parts || !row.parts.field) return;
    row.parts.field.value = row.saveName;
    row.parts.problem.textContent = problem || "";
    row.parts.problem.hidden = !problem;
  }

  function Select(row) {
    const before = selected;
    selected = row;
    if (before) {
      before.look.closed = false;
      ShowClasses(before);
      SyncText(before);
    }
    ShowClasses(row);
    SyncText(row);
    if (row.parts && row.parts.radio) row.parts.radio.checked = true;
    Picture.Draw(row.result, row.name);
    ShowWindowSoon();
  }
  // The row the user chose for the picture stays chosen.
  function SelectUnlessChosen(row) {
    if (!chosenByHand) Select(row);
  }

  // The batch's controls as it begins: Stop for several maps, the progress
  // (indeterminate until the worker measures how far it has read) once the
  // batch has lasted ProgressDelayMilliseconds.
  function StartBatchControls(several) {
    stopButton.hidden = !several;
    stopButton.disabled = false;
    stopHadFocus = false;
    progressLabel.textContent = several ? "Maps done so far" : "Map read so far";
    progress.removeAttribute("value");
    progressShown = 0;
    clearTimeout(progressTimer);
    progressTimer = setTimeout(() => {
      progressRow.hidden = false;
    }, ProgressDelayMilliseconds);
  }

  let progressShown = 0;
  function ShowProgress(fraction) {
    if (progressShown === fraction) return;
    progressShown = fraction;
    Later(() => {
      progress.value = fraction;
    }, progress);
  }

  // A focused button that is disabled loses the focus: whether Stop had it
  // is known only before.
  let stopHadFocus = false;
  function DisableStop() {
    stopHadFocus = document.activeElement === stopButton;
    stopButton.disabled = true;
  }

  // The batch's controls at its end; the focus that was on Stop goes to the
  // zip's button, or to the chooser when there is no zip.
  function EndBatchControls(zipShown) {
    clearTimeout(progressTimer);
    progressRow.hidden = true;
    const refocus = stopHadFocus || document.activeElement === stopButton;
    stopHadFocus = false;
    stopButton.hidden = true;
    downloadAllRow.hidden = !zipShown;
    ShowBusy(null);
    if (refocus) (downloadAllRow.hidden ? document.getElementById("map-file") :
                                          downloadAllButton).focus();
  }

  // While the zip is made, or maps are saved into a folder, neither can be
  // started, and the reason is said beside the buttons. what: "zip",
  // "folder" or null.
  const busyReason = document.getElementById("busy-reason");
  function ShowBusy(what) {
    downloadAllButton.disabled = what !== null;
    saveFolderButton.disabled = what !== null;
    busyReason.textContent = what === "zip" ?
        "Saving into a folder waits until the zip is made." :
        what === "folder" ? "The zip waits until the maps are saved into the folder." : "";
    busyReason.hidden = what === null;
  }

  function OnStop(handler) {
    stopButton.addEventListener("click", handler);
  }
  function OnZip(handler) {
    downloadAllButton.addEventListener("click", handler);
  }
  function OnSaveFolder(handler) {
    saveFolderButton.addEventListener("click", handler);
  }

  // The page as it opens: a page saved after a conversion holds that
  // conversion's rows, texts and state, which are dropped, as is the note
  // for a page whose script cannot run.
  function OpenClean() {
    document.getElementById("cannot-run")?.remove();
    Clear();
    for (const name of Object.keys(page.dataset)) delete page.dataset[name];
    ShowPageState("idle");
    currentFile.textContent = "No map chosen yet.";
    status.textContent = "No map converted yet.";
    progressRow.hidden = true;
    stopButton.hidden = true;
  }
  OpenClean();

  return {
    FormatBytes, NextRun, ShowPageState, RecordTimes, ShowChoice, Announce, DropNews,
    NoteArrival, BringToResults, Clear, BeginList, AddRows, ShowChanges, ShowSkipped, ShowLeftOut,
    ShowLines,
    ShowSummary, ShowState, ShowSize, OutcomeOf, ShowHelp,
    AddDownload, FieldValue, ShowSaveName, Select, SelectUnlessChosen, StartBatchControls,
    ShowProgress, DisableStop, EndBatchControls, ShowBusy, OnStop, OnZip,
    OnSaveFolder,
  };
})();

// The page's batches timed in headless chromium, beside the native program
// converting the same maps one after another (xargs -P 1) and as many at
// once as the page has workers (xargs -P N, one process per map): 100 small
// maps, 40 random 8192 maps and a folder of 5,000 small maps in 50
// subfolders, each batch from the input's change event to the page's end
// of the batch ("Done"), the median of a few runs. From the change event to
// the end a long-task and a long-animation-frame observer record the
// page's longest; after each folder batch the JS heap is measured after a
// forced garbage collection, and the browser's memory as the proportional
// set size of its processes. While the zip of the large maps is made, the
// long-task observer records how long the page's own thread was busy.
//
//   node bench/web-bench.js PAGE [BASELINE_PAGE]
//
// GORVALE_PROGRAM is the native program (build/bench/gorvale by default),
// GORVALE_MAKE_TEST_MAPS the maker of the test maps, GORVALE_CHROMIUM the
// browser, GORVALE_BENCH_RUNS the runs of each batch (5). Run by
// scripts/run-web-bench, which builds all of these and pins them to cores.
"use strict";

const childProcess = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const {pathToFileURL} = require("node:url");

const root = path.resolve(__dirname, "..");
const testsDirectory = path.join(root, "web/tests");
const puppeteer = require(require.resolve("puppeteer-core", {paths: [testsDirectory]}));
const {MakeRandomMaps, MakeSmallMaps} = require(path.join(testsDirectory, "batch-maps.js"));

const [pagePath, baselinePath] = process.argv.slice(2);
if (!pagePath) {
  console.error("usage: node bench/web-bench.js PAGE [BASELINE_PAGE]");
  process.exit(2);
}
const programPath = path.resolve(process.env.GORVALE_PROGRAM || path.join(root, "build/bench/gorvale"));
const makeMapsPath = path.resolve(process.env.GORVALE_MAKE_TEST_MAPS ||
                                  path.join(root, "build/default/tests/MakeWebTestMaps"));
const chromiumPath = process.env.GORVALE_CHROMIUM || "/usr/bin/chromium";
const Runs = Number(process.env.GORVALE_BENCH_RUNS || 5);
const LargeMaps = 40;
const FolderMapCount = 5000;
const Timeout = 600000;

const Median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// The native program on every map, jobs at once (xargs -P), one process per
// map, timed whole: the median of Runs.
function TimeNativeAtOnce(inputs, jobs) {
  const times = [];
  for (let run = 0; run < Runs; ++run) {
    const start = process.hrtime.bigint();
    const result = childProcess.spawnSync(
        "sh", ["-c", 'printf "%s\\0" "$@" | xargs -0 -P "$JOBS" -I{} "$PROGRAM" {} {}.out',
               "sh", ...inputs],
        {stdio: "ignore", env: {...process.env, JOBS: String(jobs), PROGRAM: programPath}});
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (result.status !== 0) throw new Error(`xargs -P ${jobs}: exit ${result.status}`);
    for (const input of inputs) fs.rmSync(input + ".out");
  }
  return Median(times);
}

// A folder of count small maps, 100 to a subfolder; gives the folder and its
// maps.
function MakeFolderOfMaps(mapDirectory, directory, count) {
  const folder = path.join(directory, "folder-of-maps");
  const inputs = [];
  for (let part = 1; part <= count / 100; ++part) {
    const sub = path.join(folder, "part-" + String(part).padStart(2, "0"));
    fs.mkdirSync(sub, {recursive: true});
    inputs.push(...MakeSmallMaps(mapDirectory, sub, 100));
  }
  return {folder, inputs};
}

// One batch through one of the page's inputs (#map-file or #map-folder):
// from the input's change event to the page's end of the batch, with the
// longest task and animation frame of the page's thread in that time.
async function TimeChoice(page, inputId, paths) {
  await page.evaluate((id) => {
    const watch = {start: 0, end: 0, longTask: 0, longFrame: 0, over50: 0,
                   worstFrame: {duration: 0, render: 0, styleAndLayout: 0, scripts: []}};
    window.gorvaleBench = watch;
    const main = document.getElementById("gorvale");
    const run = Number(main.dataset.run || 0);
    document.getElementById(id).addEventListener("change", () => {
      watch.start = performance.now();
    }, {capture: true, once: true});
    watch.stateObserver = new MutationObserver(() => {
      if (!watch.end && Number(main.dataset.run) === run + 1 &&
          ["converted", "failed"].includes(main.dataset.state)) {
        watch.end = performance.now();
      }
    });
    watch.stateObserver.observe(main, {attributes: true});
    // Entries that begin after the change event count: the task in which
    // the browser lists a chosen folder's files, then dispatches the event,
    // is the browser's (the page's handler takes the files in tasks of its
    // own).
    const Observe = (type, field) => {
      try {
        const observer = new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) {
            if (!watch.start || entry.startTime < watch.start) continue;
            if (watch.end && entry.startTime > watch.end) continue;
            watch[field] = Math.max(watch[field], entry.duration);
            if (entry.duration > 50) ++watch.over50;
            // Where the longest frame's time went: its scripts, and the
            // style, layout and paint after them.
            if (type === "long-animation-frame" && entry.duration >= watch.worstFrame.duration) {
              const end = entry.startTime + entry.duration;
              watch.worstFrame = {
                duration: entry.duration,
                render: entry.renderStart ? end - entry.renderStart : 0,
                styleAndLayout: entry.styleAndLayoutStart ? end - entry.styleAndLayoutStart : 0,
                scripts: (entry.scripts || []).map((script) =>
                    `${script.invoker || script.sourceFunctionName} ${script.duration.toFixed(0)}`),
              };
            }
          }
        });
        observer.observe({type, buffered: false});
        watch[field + "Observer"] = observer;
      } catch (error) {
        watch[field] = NaN;
      }
    };
    Observe("longtask", "longTask");
    Observe("long-animation-frame", "longFrame");
  }, inputId);
  const input = await page.$("#" + inputId);
  await input.evaluate((element) => {
    element.value = "";
  });
  await input.uploadFile(...paths);
  await page.waitForFunction(() => window.gorvaleBench.end > 0, {timeout: Timeout, polling: 50});
  // A long task is reported once it ends; a moment for the last.
  await new Promise((resolve) => setTimeout(resolve, 200));
  return page.evaluate(() => {
    const watch = window.gorvaleBench;
    watch.stateObserver.disconnect();
    watch.longTaskObserver?.disconnect();
    watch.longFrameObserver?.disconnect();
    return {milliseconds: watch.end - watch.start, longTask: watch.longTask,
            longFrame: watch.longFrame, over50: watch.over50, worstFrame: watch.worstFrame,
            status: document.getElementById("status").textContent};
  });
}

// The page's JS heap after a forced garbage collection, in MiB.
async function MeasureHeap(page) {
  const session = await page.createCDPSession();
  try {
    await session.send("HeapProfiler.collectGarbage");
    const {usedSize} = await session.send("Runtime.getHeapUsage");
    return usedSize / 1024 / 1024;
  } finally {
    await session.detach();
  }
}

// The browser's memory: the proportional set size (Pss of
// /proc/PID/smaps_rollup, pages shared between processes counted once in
// all) summed over the browser's process tree (its GPU, utility and
// renderer processes, the page's workers inside its renderer), in MiB, and
// by kind of process (the browser's own, and each --type).
function MeasureBrowserMemory(browserPid) {
  const Children = (pid) => {
    try {
      return fs.readdirSync(`/proc/${pid}/task`).flatMap((task) =>
          fs.readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").split(" ").filter(Boolean));
    } catch (error) {
      return [];  // ended meanwhile
    }
  };
  const kinds = {};
  const pending = [String(browserPid)];
  while (pending.length) {
    const pid = pending.pop();
    try {
      const pss = /^Pss:\s+(\d+) kB$/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
      const type = /(?:^|[\0 ])--type=([^\0 ]+)/.exec(fs.readFileSync(`/proc/${pid}/cmdline`, "utf8"));
      const kind = type ? type[1] : "browser";
      if (pss) kinds[kind] = (kinds[kind] || 0) + Number(pss[1]) / 1024;
    } catch (error) {
      continue;  // ended meanwhile
    }
    pending.push(...Children(pid));
  }
  return {total: Object.values(kinds).reduce((a, b) => a + b, 0), kinds};
}

async function Launch(directory) {
  const args = ["--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update",
                "--disable-extensions", `--user-data-dir=${path.join(directory, "profile")}`,
                "--window-size=1280,1000"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({executablePath: chromiumPath, ignoreDefaultArgs: true,
                                          pipe: true, args: [...args, "about:blank"],
                                          defaultViewport: {width: 1280, height: 1000}});
  const cdp = await browser.target().createCDPSession();
  const downloads = path.join(directory, "downloads");
  fs.mkdirSync(downloads, {recursive: true});
  await cdp.send("Browser.setDownloadBehavior",
                 {behavior: "allowAndName", downloadPath: downloads, eventsEnabled: true});
  return {browser, cdp};
}

// The zip of the batch shown, with a long-task observer on the page's
// thread: the longest task and the time to the download's start.
async function TimeZip(page, cdp) {
  await page.evaluate(() => {
    window.gorvaleLongTasks = [];
    window.gorvaleLongTaskObserver = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.gorvaleLongTasks.push(entry.duration);
    });
    window.gorvaleLongTaskObserver.observe({type: "longtask"});
  });
  const begun = new Promise((resolve) => cdp.once("Browser.downloadWillBegin", resolve));
  const finished = begun.then(({guid}) => new Promise((resolve) => {
    const check = (event) => {
      if (event.guid === guid && event.state !== "inProgress") {
        cdp.off("Browser.downloadProgress", check);
        resolve(event.state);
      }
    };
    cdp.on("Browser.downloadProgress", check);
  }));
  const start = Date.now();
  await page.click("#download-all");
  await Promise.race([begun, new Promise((resolve, reject) => setTimeout(
      () => reject(new Error("the zip's download did not begin in 2 minutes")), 120000))]);
  const toDownload = Date.now() - start;
  const state = await finished;
  // A long task is reported once it ends; a moment for the last.
  await new Promise((resolve) => setTimeout(resolve, 200));
  const tasks = await page.evaluate(() => {
    window.gorvaleLongTaskObserver.disconnect();
    return window.gorvaleLongTasks;
  });
  return {toDownload, state, longest: Math.max(0, ...tasks), over100: tasks.filter((t) => t > 100)};
}

const Summary = (runs) => {
  const times = runs.map((each) => each.milliseconds);
  return `${Median(times).toFixed(0)} ms [${times.map((t) => t.toFixed(0)).join(", ")}], ` +
         `longest task ${Math.max(...runs.map((each) => each.longTask)).toFixed(0)} ms, ` +
         `longest animation frame ${Math.max(...runs.map((each) => each.longFrame)).toFixed(0)} ms, ` +
         `${runs.reduce((sum, each) => sum + each.over50, 0)} entries over 50 ms`;
};
// The longest animation frame over 50 ms of the runs (the browser reports
// none shorter): its render part (style and layout within it) and its
// scripts, in ms.
const WorstFrame = (runs) => {
  const worst = runs.map((each) => each.worstFrame)
                    .reduce((a, b) => (b.duration > a.duration ? b : a));
  if (worst.duration === 0) return "none over 50 ms";
  return `${worst.duration.toFixed(0)} ms: render ${worst.render.toFixed(0)} ` +
         `(style and layout ${worst.styleAndLayout.toFixed(0)}), scripts ` +
         `[${worst.scripts.join("; ")}]`;
};

async function Main() {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), "gorvale-web-bench-"));
  try {
    const mapDirectory = path.join(directory, "maps");
    fs.mkdirSync(mapDirectory);
    const made = childProcess.spawnSync(makeMapsPath, [mapDirectory], {stdio: "inherit"});
    if (made.status !== 0) throw new Error("MakeWebTestMaps failed");
    fs.copyFileSync(path.join(root, "examples/sample.map"), path.join(mapDirectory, "sample.map"));
    const small = MakeSmallMaps(mapDirectory, mapDirectory, 100);
    const large = MakeRandomMaps(mapDirectory, mapDirectory, LargeMaps);
    const {folder, inputs: folderMaps} = MakeFolderOfMaps(mapDirectory, directory, FolderMapCount);

    const cores = os.cpus().length;
    const affinity = childProcess.spawnSync("taskset", ["-pc", String(process.pid)]).stdout;
    console.log(`machine's cores ${cores}; ${affinity ? affinity.toString().trim() : ""}`);

    const {browser, cdp} = await Launch(directory);
    try {
      const native = new Map();
      for (const [what, file] of [["this page", pagePath], ["baseline page", baselinePath]]) {
        if (!file) continue;
        const page = (await browser.pages())[0] || (await browser.newPage());
        await page.goto(pathToFileURL(path.resolve(file)).href, {waitUntil: "load"});
        const workers = await page.evaluate(() => navigator.hardwareConcurrency);
        if (!native.has(workers)) {
          const times = {};
          for (const [name, inputs] of [["small", small], ["large", large],
                                        ["folder", folderMaps]]) {
            times[name] = {one: TimeNativeAtOnce(inputs, 1), many: TimeNativeAtOnce(inputs, workers)};
          }
          native.set(workers, times);
          console.log(`native (median of ${Runs}), one after another (xargs -P 1) and ${workers} ` +
                      `at once (xargs -P ${workers}): 100 small maps ${times.small.one.toFixed(0)} ` +
                      `and ${times.small.many.toFixed(0)} ms, ${LargeMaps} random 8192 maps ` +
                      `${times.large.one.toFixed(0)} and ${times.large.many.toFixed(0)} ms, ` +
                      `${FolderMapCount} small maps in ${FolderMapCount / 100} subfolders ` +
                      `${times.folder.one.toFixed(0)} and ${times.folder.many.toFixed(0)} ms`);
        }
        const times = native.get(workers);
        const smallRuns = [];
        const largeRuns = [];
        const folderRuns = [];
        const heaps = [];
        const memories = [];
        for (let run = 0; run < Runs; ++run) {
          smallRuns.push(await TimeChoice(page, "map-file", small));
          console.error(`${what}: 100 small maps, ${smallRuns.at(-1).milliseconds.toFixed(0)} ms`);
        }
        let zip = null;
        for (let run = 0; run < Runs; ++run) {
          largeRuns.push(await TimeChoice(page, "map-file", large));
          console.error(`${what}: ${LargeMaps} random 8192 maps, ` +
                        `${largeRuns.at(-1).milliseconds.toFixed(0)} ms`);
          // The zip of the first batch of large maps.
          if (!zip) zip = await TimeZip(page, cdp);
        }
        for (let run = 0; run < Runs; ++run) {
          folderRuns.push(await TimeChoice(page, "map-folder", [folder]));
          heaps.push(await MeasureHeap(page));
          memories.push(MeasureBrowserMemory(browser.process().pid));
          console.error(`${what}: a folder of ${FolderMapCount} maps, ` +
                        `${folderRuns.at(-1).milliseconds.toFixed(0)} ms (${folderRuns.at(-1).status})`);
        }
        const Ratio = (runs, against) =>
            (Median(runs.map((each) => each.milliseconds)) / against).toFixed(2);
        console.log(`${what} (${file}; hardwareConcurrency ${workers}), median of ${Runs} from ` +
                    "the input's change event to the batch's end:");
        console.log(`  ${FolderMapCount} small maps in ${FolderMapCount / 100} subfolders, folder ` +
                    `input: ${Summary(folderRuns)}; ${Ratio(folderRuns, times.folder.many)}x ` +
                    `native -P ${workers}, ${Ratio(folderRuns, times.folder.one)}x native -P 1; ` +
                    `JS heap after GC ${heaps.map((heap) => heap.toFixed(1)).join(", ")} MiB, ` +
                    `browser's memory (Pss of its processes) ` +
                    `${memories.map((memory) => memory.total.toFixed(0)).join(", ")} MiB ` +
                    `(${memories.map((memory) => Object.entries(memory.kinds).map(
                        ([kind, mib]) => `${kind} ${mib.toFixed(0)}`).join(" ")).join("; ")}); ` +
                    `its longest frame ${WorstFrame(folderRuns)}`);
        console.log(`  ${LargeMaps} random 8192 maps: ${Summary(largeRuns)}; ` +
                    `${Ratio(largeRuns, times.large.many)}x native -P ${workers}, ` +
                    `${Ratio(largeRuns, times.large.one)}x native -P 1; ` +
                    `its longest frame ${WorstFrame(largeRuns)}`);
        console.log(`  100 small maps: ${Summary(smallRuns)}; ` +
                    `${Ratio(smallRuns, times.small.many)}x native -P ${workers}`);
        console.log(`  zip of the ${LargeMaps}: download ${zip.state} after ${zip.toDownload} ms, ` +
                    `longest task on the page's thread ${zip.longest.toFixed(0)} ms, ` +
                    `${zip.over100.length} over 100 ms`);
      }
    } finally {
      await browser.close();
    }
  } finally {
    fs.rmSync(directory, {recursive: true, force: true});
  }
}

Main().catch((error) => {
  console.error(error);
  process.exit(1);
});

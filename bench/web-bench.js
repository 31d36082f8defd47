// The page's batches timed in headless chromium, beside the native program
// converting the same maps one after another: 100 small maps and 20 random
// 8192 maps, each batch from the choice of the files to its last row shown
// (the page's data-total-milliseconds), the median of a few runs. While the
// zip of the 20 large maps is made, a long-task observer records how long
// the page's own thread was busy at a stretch.
//
//   node bench/web-bench.js PAGE [BASELINE_PAGE]
//
// GORVALE_PROGRAM is the native program (build/bench/gorvale by default),
// GORVALE_MAKE_TEST_MAPS the maker of the test maps, GORVALE_CHROMIUM the
// browser, GORVALE_BENCH_RUNS the runs of each batch (3). Run by
// scripts/run-web-bench, which builds all of these.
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
const Runs = Number(process.env.GORVALE_BENCH_RUNS || 3);
const Timeout = 600000;

const Median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// The native program on each map in turn, one after another: the wall time
// of all of them, the median of Runs.
function TimeNative(inputs, directory) {
  const times = [];
  for (let run = 0; run < Runs; ++run) {
    const start = process.hrtime.bigint();
    for (const input of inputs) {
      const output = path.join(directory, "out-" + path.basename(input));
      const result = childProcess.spawnSync(programPath, [input, output], {stdio: "ignore"});
      if (result.status !== 0) throw new Error(`${programPath} ${input}: exit ${result.status}`);
      fs.rmSync(output);
    }
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return Median(times);
}

// The native program on every map, jobs at once (xargs -P), one process per
// map, timed whole.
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

// The folder chosen through the page's folder input, with a long-task
// observer on the page's thread: the batch's time and the longest task.
async function TimeFolder(page, folder) {
  await page.evaluate(() => {
    window.gorvaleLongest = 0;
    window.gorvaleFolderObserver = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        window.gorvaleLongest = Math.max(window.gorvaleLongest, entry.duration);
      }
    });
    window.gorvaleFolderObserver.observe({type: "longtask"});
  });
  const input = await page.$("#map-folder");
  await input.evaluate((element) => {
    element.value = "";
  });
  const run = await page.evaluate(() => Number(document.getElementById("gorvale").dataset.run || 0));
  await input.uploadFile(folder);
  await page.waitForFunction(
      (next) => {
        const main = document.getElementById("gorvale");
        return Number(main.dataset.run) === next &&
               ["converted", "failed"].includes(main.dataset.state);
      },
      {timeout: Timeout, polling: 50}, run + 1);
  return page.evaluate(() => {
    window.gorvaleFolderObserver.disconnect();
    return {milliseconds: Number(document.getElementById("gorvale").dataset.totalMilliseconds),
            longest: window.gorvaleLongest,
            status: document.getElementById("status").textContent};
  });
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

// One batch through the page's chooser: its time from the choice to the last
// row shown.
async function TimeBatch(page, inputs) {
  const input = await page.$("#map-file");
  await input.evaluate((element) => {
    element.value = "";
  });
  const run = await page.evaluate(() => Number(document.getElementById("gorvale").dataset.run || 0));
  await input.uploadFile(...inputs);
  await page.waitForFunction(
      (next) => {
        const main = document.getElementById("gorvale");
        return Number(main.dataset.run) === next &&
               ["converted", "failed"].includes(main.dataset.state);
      },
      {timeout: Timeout, polling: 10}, run + 1);
  return page.evaluate(() => Number(document.getElementById("gorvale").dataset.totalMilliseconds));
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

async function Main() {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), "gorvale-web-bench-"));
  try {
    const mapDirectory = path.join(directory, "maps");
    fs.mkdirSync(mapDirectory);
    const made = childProcess.spawnSync(makeMapsPath, [mapDirectory], {stdio: "inherit"});
    if (made.status !== 0) throw new Error("MakeWebTestMaps failed");
    fs.copyFileSync(path.join(root, "examples/sample.map"), path.join(mapDirectory, "sample.map"));
    const small = MakeSmallMaps(mapDirectory, mapDirectory, 100);
    const large = MakeRandomMaps(mapDirectory, mapDirectory, 20);
    const FolderMaps = 5000;
    const {folder, inputs: folderMaps} = MakeFolderOfMaps(mapDirectory, directory, FolderMaps);

    const cores = os.cpus().length;
    const affinity = childProcess.spawnSync("taskset", ["-pc", String(process.pid)]).stdout;
    console.log(`machine's cores ${cores}; ${affinity ? affinity.toString().trim() : ""}`);
    console.log(`native, one map after another (median of ${Runs}): 100 small maps ` +
                `${TimeNative(small, directory).toFixed(0)} ms, 20 random 8192 maps ` +
                `${TimeNative(large, directory).toFixed(0)} ms`);

    const {browser, cdp} = await Launch(directory);
    try {
      for (const [what, file] of [["this page", pagePath], ["baseline page", baselinePath]]) {
        if (!file) continue;
        const page = (await browser.pages())[0] || (await browser.newPage());
        await page.goto(pathToFileURL(path.resolve(file)).href, {waitUntil: "load"});
        const threads = await page.evaluate(() => navigator.hardwareConcurrency);
        const smallTimes = [];
        const largeTimes = [];
        for (let run = 0; run < Runs; ++run) {
          smallTimes.push(await TimeBatch(page, small));
          console.error(`${what}: 100 small maps, ${smallTimes.at(-1)} ms`);
        }
        let zip = null;
        for (let run = 0; run < Runs; ++run) {
          largeTimes.push(await TimeBatch(page, large));
          console.error(`${what}: 20 random 8192 maps, ${largeTimes.at(-1)} ms`);
          // The zip of the first batch of large maps.
          if (!zip) zip = await TimeZip(page, cdp);
        }
        // A folder of maps, for a page with a folder input.
        if (await page.$("#map-folder")) {
          const folderRuns = [];
          for (let run = 0; run < Runs; ++run) {
            folderRuns.push(await TimeFolder(page, folder));
            console.error(`${what}: a folder of ${FolderMaps} maps, ` +
                          `${folderRuns.at(-1).milliseconds} ms (${folderRuns.at(-1).status})`);
          }
          const workers = await page.evaluate(() => navigator.hardwareConcurrency);
          console.log(`${what}: a folder of ${FolderMaps} small maps in ${FolderMaps / 100} ` +
                      `subfolders, median of ${Runs}: ` +
                      `${Median(folderRuns.map((each) => each.milliseconds)).toFixed(0)} ms ` +
                      `[${folderRuns.map((each) => each.milliseconds.toFixed(0)).join(", ")}], ` +
                      "longest task on the page's thread " +
                      `${Math.max(...folderRuns.map((each) => each.longest)).toFixed(0)} ms; ` +
                      `native, one map after another ${TimeNative(folderMaps, directory).toFixed(0)} ` +
                      `ms, ${workers} at once (xargs -P) ` +
                      `${TimeNativeAtOnce(folderMaps, workers).toFixed(0)} ms`);
        }
        console.log(`${what} (${file}; hardwareConcurrency ${threads}), median of ${Runs}: ` +
                    `100 small maps ${Median(smallTimes).toFixed(0)} ms ` +
                    `[${smallTimes.map((t) => t.toFixed(0)).join(", ")}], ` +
                    `20 random 8192 maps ${Median(largeTimes).toFixed(0)} ms ` +
                    `[${largeTimes.map((t) => t.toFixed(0)).join(", ")}]; zip of the 20: ` +
                    `download ${zip.state} after ${zip.toDownload} ms, longest task on the ` +
                    `page's thread ${zip.longest.toFixed(0)} ms, ${zip.over100.length} over 100 ms`);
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

// gorvale.html in a real browser: Debian's chromium, headless, opened from
// file://. Every map goes through the page and through the native program,
// and the two must agree byte for byte: the lines shown, the map downloaded.
//
// Environment: GORVALE_PAGE (the built page), GORVALE_PROGRAM (the native
// program), GORVALE_MAKE_TEST_MAPS (tests/MakeWebTestMaps), GORVALE_BROWSER
// (chromium, the default, or firefox), GORVALE_CHROMIUM and GORVALE_FIREFOX
// (the browsers' programs), GORVALE_SCREENSHOT (where the picture of a
// finished conversion goes).
//
// Chromium is driven over its DevTools protocol, Firefox over WebDriver BiDi.
"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const {after, before, describe, test} = require("node:test");
const {pathToFileURL} = require("node:url");
const puppeteer = require("puppeteer-core");

const root = path.resolve(__dirname, "../..");
const pagePath = path.resolve(process.env.GORVALE_PAGE || path.join(root, "build/web/gorvale.html"));
const programPath =
    path.resolve(process.env.GORVALE_PROGRAM || path.join(root, "build/default/gorvale"));
const makeMapsPath = path.resolve(process.env.GORVALE_MAKE_TEST_MAPS ||
                                  path.join(root, "build/default/tests/MakeWebTestMaps"));
const browserName = process.env.GORVALE_BROWSER || "chromium";
assert.ok(["chromium", "firefox"].includes(browserName),
          `GORVALE_BROWSER is chromium or firefox, not ${browserName}`);
const IsFirefox = browserName === "firefox";
const chromiumPath = process.env.GORVALE_CHROMIUM || "/usr/bin/chromium";
const firefoxPath = process.env.GORVALE_FIREFOX || "/usr/bin/firefox-esr";
const screenshotPath = path.resolve(
    process.env.GORVALE_SCREENSHOT ||
    path.join(root, IsFirefox ? "build/web/screenshot-firefox.png" : "build/web/screenshot.png"));
const pageUrl = pathToFileURL(pagePath).href;

const ConversionTimeout = 120000;

let workDirectory;
let mapDirectory;
let downloadDirectory;
let browser;
let page;
let cdp;
let proxy;
const proxyConnections = [];
const requests = [];
const pageErrors = [];
const downloads = new Map();

// What the native program prints and writes for an input, run in a
// directory of its own.
function RunNative(inputPath) {
  const runDirectory = fs.mkdtempSync(path.join(workDirectory, "native-"));
  const outputPath = path.join(runDirectory, path.basename(inputPath));
  const start = process.hrtime.bigint();
  const run = childProcess.spawnSync(programPath, [inputPath, outputPath], {cwd: runDirectory});
  const milliseconds = Number(process.hrtime.bigint() - start) / 1e6;
  assert.equal(run.error, undefined, "the native program runs");
  const stdout = run.stdout.toString("latin1");
  assert.ok(stdout.endsWith("\r\n"), "native console output ends with CR LF");
  return {
    exitCode: run.status,
    lines: stdout.slice(0, -2).split("\r\n"),
    output: fs.existsSync(outputPath) ? fs.readFileSync(outputPath) : null,
    milliseconds,
  };
}

function PageState() {
  return page.evaluate(() => {
    const main = document.getElementById("gorvale");
    return {
      state: main.dataset.state,
      run: Number(main.dataset.run || 0),
      milliseconds: Number(main.dataset.milliseconds),
      totalMilliseconds: Number(main.dataset.totalMilliseconds),
      lines: document.getElementById("console-output").textContent.split("\n"),
      status: document.getElementById("status").textContent,
      downloadHidden: document.getElementById("download-section").hidden,
      pictureHidden: document.getElementById("picture").hidden,
      saveName: document.getElementById("save-name").value,
    };
  });
}

// Chooses the file in the page's file input and waits for the conversion to
// end, either way.
async function ConvertInPage(inputPath) {
  const before = await PageState();
  const input = await page.$("#map-file");
  // As the page does on every click, so that the same file can come again.
  await input.evaluate((element) => {
    element.value = "";
  });
  await input.uploadFile(inputPath);
  await page.waitForFunction(
      (run) => {
        const main = document.getElementById("gorvale");
        return Number(main.dataset.run) === run &&
               (main.dataset.state === "converted" || main.dataset.state === "failed");
      },
      {timeout: ConversionTimeout}, before.run + 1);
  return PageState();
}

// Watches for the next download: begun gives the name the page suggests,
// finished its name and bytes once it is saved.
async function ExpectDownload() {
  if (!IsFirefox) {
    const begun = new Promise((resolve) => {
      cdp.once("Browser.downloadWillBegin", resolve);
    });
    const finished = begun.then(({guid, suggestedFilename}) => new Promise((resolve) => {
      const check = () => {
        const found = downloads.get(guid);
        if (found === "completed" || found === "canceled") {
          assert.equal(found, "completed");
          resolve({name: suggestedFilename,
                   bytes: fs.readFileSync(path.join(downloadDirectory, guid))});
        } else {
          setTimeout(check, 20);
        }
      };
      check();
    }));
    return {begun: begun.then((event) => event.suggestedFilename), finished};
  }
  // Firefox suggests "name(1)" for a name already in the folder, so each
  // download goes into an empty folder of its own.
  const folder = fs.mkdtempSync(path.join(downloadDirectory, "download-"));
  await browser.connection.send(
      "browser.setDownloadBehavior",
      {downloadBehavior: {type: "allowed", destinationFolder: folder}});
  const connection = browser.connection;
  const begun = new Promise((resolve) => {
    connection.once("browsingContext.downloadWillBegin", resolve);
  });
  const ended = new Promise((resolve) => {
    connection.once("browsingContext.downloadEnd", resolve);
  });
  const finished = Promise.all([begun, ended]).then(([start, end]) => {
    assert.equal(end.status, "complete");
    assert.equal(path.dirname(end.filepath), folder);
    return {name: start.suggestedFilename, bytes: fs.readFileSync(end.filepath)};
  });
  return {begun: begun.then((event) => event.suggestedFilename), finished};
}

// Clicks the download button and gives the file's name and bytes.
async function DownloadFromPage() {
  const download = await ExpectDownload();
  await page.click("#download");
  return download.finished;
}

// The colour of a canvas's square for a segment, read at its middle.
function SquareColour(canvasId, row, column) {
  return page.evaluate(
      (id, segmentRow, segmentColumn) => {
        const canvas = document.getElementById(id);
        const margin = Number(canvas.dataset.margin);
        const square = Number(canvas.dataset.square);
        const x = margin + segmentColumn * square + Math.floor(square / 2);
        const y = margin + segmentRow * square + Math.floor(square / 2);
        const [r, g, b] = canvas.getContext("2d").getImageData(x, y, 1, 1).data;
        return `rgb(${r}, ${g}, ${b})`;
      },
      canvasId, row, column);
}

function LegendShades() {
  return page.evaluate(() => {
    const shade = (id) => getComputedStyle(document.getElementById(id)).backgroundColor;
    return {
      zero: shade("swatch-zero"),
      full: shade("swatch-full"),
      data: shade("swatch-data"),
      outline: shade("swatch-outline"),
    };
  });
}

// A script error that reports the page's policy refusing a probe's fetch.
function IsProbeRefusal(error) {
  return error.includes("Content-Security-Policy") && error.includes("connect-src") &&
         error.includes("/gorvale-probe-");
}

// Records every connection the browser opens through its proxy. The proxy is
// set for every host, loopback included, so that nothing of the browser's own
// goes out either and a request of the page would show up here.
function StartProxy() {
  return new Promise((resolve) => {
    const server = net.createServer((socket) => {
      socket.once("data", (data) => {
        proxyConnections.push(data.toString("latin1").split("\r\n")[0]);
        socket.destroy();
      });
      socket.on("error", () => {});
    });
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

before(async () => {
  assert.ok(fs.existsSync(pagePath), `the page is built: ${pagePath}`);
  workDirectory = fs.mkdtempSync(path.join(os.tmpdir(), "gorvale-browser-"));
  mapDirectory = path.join(workDirectory, "maps");
  downloadDirectory = path.join(workDirectory, "downloads");
  fs.mkdirSync(mapDirectory);
  fs.mkdirSync(downloadDirectory);
  const made = childProcess.spawnSync(makeMapsPath, [mapDirectory], {stdio: "inherit"});
  assert.equal(made.status, 0, "MakeWebTestMaps wrote the maps");
  fs.copyFileSync(path.join(root, "examples/sample.map"), path.join(mapDirectory, "sample.map"));

  proxy = await StartProxy();
  if (IsFirefox) {
    await LaunchFirefox();
  } else {
    await LaunchChromium();
  }
  page.on("request", (request) => requests.push(request.url()));
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  await page.goto(pageUrl, {waitUntil: "load"});
});

async function LaunchChromium() {
  const args = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-extensions",
    `--user-data-dir=${path.join(workDirectory, "profile")}`,
    `--proxy-server=http://127.0.0.1:${proxy.address().port}`,
    "--proxy-bypass-list=<-loopback>",
    "--window-size=1280,1000",
  ];
  // Chromium's sandbox cannot start as root, as in CI; anyone else keeps it.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  browser = await puppeteer.launch({
    executablePath: chromiumPath,
    ignoreDefaultArgs: true,
    pipe: true,
    args: [...args, "about:blank"],
    defaultViewport: {width: 1280, height: 1000},
  });
  page = (await browser.pages())[0] || (await browser.newPage());
  cdp = await browser.target().createCDPSession();
  cdp.on("Browser.downloadProgress", (event) => downloads.set(event.guid, event.state));
  await cdp.send("Browser.setDownloadBehavior",
                 {behavior: "allowAndName", downloadPath: downloadDirectory, eventsEnabled: true});
}

// Firefox in a fresh profile of puppeteer's, with every connection, loopback
// included, through the proxy, as for chromium.
async function LaunchFirefox() {
  const port = proxy.address().port;
  browser = await puppeteer.launch({
    browser: "firefox",
    executablePath: firefoxPath,
    headless: true,
    extraPrefsFirefox: {
      "network.proxy.type": 1,
      "network.proxy.http": "127.0.0.1",
      "network.proxy.http_port": port,
      "network.proxy.ssl": "127.0.0.1",
      "network.proxy.ssl_port": port,
      "network.proxy.no_proxies_on": "",
      "network.proxy.allow_hijacking_localhost": true,
    },
    defaultViewport: {width: 1280, height: 1000},
  });
  page = (await browser.pages())[0] || (await browser.newPage());
}

after(async () => {
  if (browser) await browser.close();
  if (proxy) proxy.close();
  if (workDirectory) fs.rmSync(workDirectory, {recursive: true, force: true});
});

describe("maps that convert", () => {
  for (const name of ["sample.map", "mixed-64.map", "mixed-2048.map", "mixed-8192.map"]) {
    test(`${name}: the page shows the native program's lines and saves its map`, async () => {
      const inputPath = path.join(mapDirectory, name);
      const native = RunNative(inputPath);
      assert.equal(native.exitCode, 0);
      const shown = await ConvertInPage(inputPath);
      assert.equal(shown.state, "converted", shown.status);
      assert.deepEqual(shown.lines, native.lines);
      assert.equal(shown.downloadHidden, false);
      assert.equal(shown.pictureHidden, false);
      assert.equal(shown.saveName, name, "the input's name is the default");
      const downloaded = await DownloadFromPage();
      assert.equal(downloaded.name, name);
      assert.ok(downloaded.bytes.equals(native.output), "downloaded bytes equal the native output");
    });
  }

  test("the name to save under can be edited", async () => {
    const inputPath = path.join(mapDirectory, "sample.map");
    await ConvertInPage(inputPath);
    if (IsFirefox) {
      // Puppeteer's triple click over WebDriver BiDi selects nothing in
      // Firefox; the keyboard selects the whole name instead.
      await page.click("#save-name");
      await page.keyboard.down("Control");
      await page.keyboard.press("a");
      await page.keyboard.up("Control");
    } else {
      await page.click("#save-name", {clickCount: 3});
    }
    await page.keyboard.type("doubled sample.map");
    const downloaded = await DownloadFromPage();
    assert.equal(downloaded.name, "doubled sample.map");
    assert.ok(downloaded.bytes.equals(RunNative(inputPath).output));
  });
});

describe("maps that fail", () => {
  const cases = [
    {name: "info.map", message: "Info maps not supported yet."},
    {name: "cut.map", message: "Error reading file"},
    {name: "short-31.map", message: "Error reading file"},
  ];
  for (const {name, message} of cases) {
    test(`${name}: the page shows its one message and offers no download`, async () => {
      // A good map first, so that its download has to go away.
      await ConvertInPage(path.join(mapDirectory, "mixed-64.map"));
      const inputPath = path.join(mapDirectory, name);
      const native = RunNative(inputPath);
      assert.equal(native.exitCode, 1);
      assert.equal(native.lines.at(-1), message);
      const shown = await ConvertInPage(inputPath);
      assert.equal(shown.state, "failed");
      assert.deepEqual(shown.lines, native.lines);
      assert.equal(shown.downloadHidden, true);
      assert.equal(shown.pictureHidden, true);
      assert.ok(shown.status.includes(message), shown.status);
    });
  }

  test("a good map converts after a failed one", async () => {
    await ConvertInPage(path.join(mapDirectory, "short-31.map"));
    const shown = await ConvertInPage(path.join(mapDirectory, "sample.map"));
    assert.equal(shown.state, "converted");
    assert.deepEqual(shown.lines, RunNative(path.join(mapDirectory, "sample.map")).lines);
  });
});

describe("the picture", () => {
  test("sample.map: each kind of segment in its shade, the filler, the outline", async () => {
    await ConvertInPage(path.join(mapDirectory, "sample.map"));
    const shades = await LegendShades();
    assert.equal(new Set(Object.values(shades)).size, 4, "four different shades");
    // The sample's 4 x 4 grid: a diagonal of data, a data record of all 00 at
    // row 0, column 3, one of all FF at row 3, column 0, and zero and full
    // records in a checkerboard elsewhere.
    const oldExpected = [
      [0, 0, "data"], [0, 1, "full"], [0, 2, "zero"], [0, 3, "zero"],
      [3, 0, "full"], [3, 3, "data"], [1, 2, "full"], [2, 1, "full"],
    ];
    for (const [row, column, kind] of oldExpected) {
      assert.equal(await SquareColour("old-grid", row, column), shades[kind],
                   `old grid row ${row}, column ${column} is ${kind}`);
    }
    // In the new 8 x 8 grid the old one fills rows and columns 2 to 5.
    for (const [row, column, kind] of oldExpected) {
      assert.equal(await SquareColour("new-grid", row + 2, column + 2), shades[kind],
                   `new grid row ${row + 2}, column ${column + 2} is ${kind}`);
    }
    for (const [row, column] of [[0, 0], [0, 7], [7, 0], [7, 7], [1, 3], [6, 6]]) {
      assert.equal(await SquareColour("new-grid", row, column), shades.full,
                   `filler at row ${row}, column ${column}`);
    }
    // The outline runs through the filler just outside the old grid's place.
    const outline = await page.evaluate(() => {
      const canvas = document.getElementById("new-grid");
      const margin = Number(canvas.dataset.margin);
      const square = Number(canvas.dataset.square);
      const edge = margin + 2 * square - 1;
      const [r, g, b] = canvas.getContext("2d").getImageData(edge, margin + 4 * square, 1, 1).data;
      return `rgb(${r}, ${g}, ${b})`;
    });
    assert.equal(outline, shades.outline);

    await page.screenshot({path: screenshotPath, fullPage: true});
  });

  test("an 8192 map is drawn whole, scaled down", async () => {
    await ConvertInPage(path.join(mapDirectory, "mixed-8192.map"));
    // The worker reported the input's reading to its end; the bar is gone.
    const progress = await page.evaluate(() => ({
      value: document.getElementById("progress").value,
      hidden: document.getElementById("progress-row").hidden,
    }));
    assert.deepEqual(progress, {value: 1, hidden: true});
    const shades = await LegendShades();
    const size = await page.evaluate(() => {
      const canvas = document.getElementById("new-grid");
      return {width: canvas.width, margin: Number(canvas.dataset.margin),
              square: Number(canvas.dataset.square),
              shownWidth: canvas.getBoundingClientRect().width};
    });
    assert.equal(size.width, 2 * size.margin + 256 * size.square);
    assert.ok(size.shownWidth <= 1280, "the new grid fits the window");
    // The mixed segments repeat data, zero, full, data of 00, data of FF,
    // tagged 7; the old grid starts at row and column 64 of the new one.
    const expected = [[0, 0, "data"], [0, 1, "zero"], [0, 2, "full"], [0, 3, "zero"],
                      [0, 4, "full"], [0, 5, "data"]];
    for (const [row, column, kind] of expected) {
      assert.equal(await SquareColour("old-grid", row, column), shades[kind]);
      assert.equal(await SquareColour("new-grid", row + 64, column + 64), shades[kind]);
    }
    assert.equal(await SquareColour("new-grid", 0, 0), shades.full);
    assert.equal(await SquareColour("new-grid", 255, 255), shades.full);
    // The outline runs over the filler around the old grid's place.
    assert.equal(await SquareColour("new-grid", 62, 64), shades.full);
    assert.equal(await SquareColour("new-grid", 63, 64), shades.outline);
    assert.equal(await SquareColour("new-grid", 64, 192), shades.outline);
  });
});

describe("the page itself", () => {
  test("every control is reachable by keyboard and labelled", async () => {
    await ConvertInPage(path.join(mapDirectory, "sample.map"));
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    const reached = [];
    for (let i = 0; i < 12; ++i) {
      await page.keyboard.press("Tab");
      reached.push(await page.evaluate(() => document.activeElement.id));
    }
    for (const id of ["map-file", "save-name", "download"]) {
      assert.ok(reached.includes(id), `${id} is reached by Tab: ${reached}`);
    }
    const unlabelled = await page.evaluate(() =>
        [...document.querySelectorAll("input, button")]
            .filter((control) => control.labels.length === 0 && !control.textContent.trim())
            .map((control) => control.id));
    assert.deepEqual(unlabelled, []);
    // The download works from the keyboard too: Enter on the button, or in
    // the name's field. Headless Firefox driven over WebDriver BiDi turns no
    // Enter on a focused button into a click, not even on a page holding only
    // a button, so there only the field's Enter is tried.
    const keyed = IsFirefox ? ["#save-name"] : ["#download", "#save-name"];
    for (const selector of keyed) {
      await page.focus(selector);
      const download = await ExpectDownload();
      await page.keyboard.press("Enter");
      assert.equal(await download.begun, "sample.map", `Enter on ${selector}`);
      await download.finished;
    }
  });

  test("at 200% zoom nothing needs scrolling sideways", async () => {
    await ConvertInPage(path.join(mapDirectory, "mixed-8192.map"));
    // 200% zoom on a window 1280 wide lays the page out 640 CSS pixels wide.
    await page.setViewport({width: 640, height: 500, deviceScaleFactor: 2});
    try {
      const overflow = await page.evaluate(
          () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `page is ${overflow} px wider than the window`);
    } finally {
      await page.setViewport({width: 1280, height: 1000});
    }
  });

  test("8192 map of random data: browser and native time", async () => {
    const inputPath = path.join(mapDirectory, "random-8192.map");
    const nativeRuns = [1, 2, 3].map(() => RunNative(inputPath));
    const shown = await ConvertInPage(inputPath);
    assert.equal(shown.state, "converted");
    assert.deepEqual(shown.lines, nativeRuns[0].lines);
    const downloaded = await DownloadFromPage();
    assert.ok(downloaded.bytes.equals(nativeRuns[0].output));
    const browserRuns = [shown];
    for (let i = 0; i < 4; ++i) browserRuns.push(await ConvertInPage(inputPath));
    for (let i = 0; i < 2; ++i) nativeRuns.push(RunNative(inputPath));
    const best = (values) => Math.min(...values).toFixed(1);
    console.log("8192 map of random data, best of 5: browser " +
                `${best(browserRuns.map((run) => run.milliseconds))} ms for the conversion in ` +
                `the worker, ${best(browserRuns.map((run) => run.totalMilliseconds))} ms from ` +
                "the choice of the file to the picture; native " +
                `${best(nativeRuns.map((run) => run.milliseconds))} ms for the whole run`);
  });

  test("the page made no network request, and could make none", async () => {
    // Runs last, after every conversion and download above. The log holds the
    // requests of the page and of its worker.
    const notPage = requests.filter((url) => url !== pageUrl && !url.startsWith("blob:"));
    assert.deepEqual(notPage, [], `the request log holds only the page: ${requests}`);
    // Firefox's WebDriver BiDi reports no network event for a file: load, so
    // there the page itself is not in the log; requests of http and the like
    // would be.
    if (!IsFirefox) assert.ok(requests.includes(pageUrl));

    // The page's content security policy stops any request of the page or
    // its worker before it leaves: a fetch through the proxy never arrives.
    const probe = `http://127.0.0.1:${proxy.address().port}/gorvale-probe-${Date.now()}`;
    const tryFetch = async (url) => {
      try {
        await fetch(url);
        return "fetched";
      } catch (error) {
        return "refused";
      }
    };
    const workers = page.workers();
    assert.equal(workers.length, 1, "the page runs one worker");
    assert.equal(await page.evaluate(tryFetch, probe + "-page"), "refused");
    if (IsFirefox) {
      // Firefox's WebDriver BiDi lists the worker's realm but runs no script
      // in it ("no such frame"), so a worker the page starts the way it starts
      // its own, from a blob under the same policy, tries instead.
      const inWorker = await page.evaluate((url, tryFetchSource) => new Promise((resolve) => {
        const source = `const tryFetch = ${tryFetchSource};\n` +
                       `tryFetch(${JSON.stringify(url)}).then((result) => postMessage(result));`;
        const blobUrl = URL.createObjectURL(new Blob([source], {type: "text/javascript"}));
        const probeWorker = new Worker(blobUrl);
        probeWorker.onmessage = (event) => {
          probeWorker.terminate();
          resolve(event.data);
        };
        probeWorker.onerror = (event) => resolve("worker error: " + event.message);
      }), probe + "-worker", tryFetch.toString());
      assert.equal(inWorker, "refused");
    } else {
      assert.equal(await workers[0].evaluate(tryFetch, probe + "-worker"), "refused");
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
    const arrived = proxyConnections.filter((line) => line.includes("gorvale-probe-"));
    assert.deepEqual(arrived, []);
    if (IsFirefox) {
      // Firefox reports each refusal as a script error, naming the policy.
      for (const which of ["-page", "-worker"]) {
        assert.ok(pageErrors.some((error) => IsProbeRefusal(error) &&
                                             error.includes(probe + which + " ")),
                  `the policy refused ${probe + which}: ${pageErrors}`);
      }
    }
  });

  test("no script error along the way", () => {
    // Other than the refusals of the probes above.
    assert.deepEqual(pageErrors.filter((error) => !IsProbeRefusal(error)), []);
  });
});

// gorvale.html in a real browser: Debian's chromium, headless, opened from
// file://. Every map goes through the page and through the native program,
// and the two must agree byte for byte: the lines shown, the map downloaded.
// axe-core (from npm, injected into the page) checks each state of the page
// in both colour schemes at desktop and phone widths.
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
const {MakeRandomMaps, MakeSmallMaps} = require("./batch-maps.js");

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
// The most of a file the program can read: the header and 16,384 records of
// 516 bytes, those of the largest map.
const ReadLimit = 32 + 16384 * 516;
const DesktopWidth = 1280;
const DesktopHeight = 1000;

let workDirectory;
let mapDirectory;
let downloadDirectory;
let browser;
let page;
let cdp;
let pageSession;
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
      status: document.getElementById("status").textContent,
      currentFile: document.getElementById("current-file").textContent,
      pictureHidden: document.getElementById("picture").hidden,
      pictureName: document.getElementById("picture-name").textContent,
      downloadAllHidden: document.getElementById("download-all-row").hidden,
      rows: [...document.querySelectorAll("#maps > li")].map((row) => ({
        name: row.querySelector(".map-name").firstChild.textContent,
        heading: row.querySelector(".map-name").textContent,
        state: row.dataset.state,
        selected: row.classList.contains("selected"),
        lines: row.querySelector(".console").textContent.split("\n"),
        help: row.querySelector(".help").hidden ? "" : row.querySelector(".help").textContent,
        saveName: row.querySelector(".save-name")?.value ?? null,
        hasDownload: row.querySelector(".download") !== null,
      })),
    };
  });
}

// Waits for the page's next run, started by start(), to end either way,
// for at most timeout milliseconds.
async function AwaitRun(start, timeout = ConversionTimeout) {
  const before = await PageState();
  await start();
  await page.waitForFunction(
      (run) => {
        const main = document.getElementById("gorvale");
        return Number(main.dataset.run) === run &&
               (main.dataset.state === "converted" || main.dataset.state === "failed");
      },
      {timeout}, before.run + 1);
  return PageState();
}

// Chooses the files in the page's file input and waits for the conversions
// to end, either way. One path gives the page's state with row, its row.
async function ConvertInPage(...inputPaths) {
  const input = await page.$("#map-file");
  // As the page does on every click, so that the same file can come again.
  await input.evaluate((element) => {
    element.value = "";
  });
  const shown = await AwaitRun(() => input.uploadFile(...inputPaths));
  return {...shown, row: shown.rows[0]};
}

// A download that has not begun, or not ended, this long after it was
// expected fails its test rather than holding up the suite.
const DownloadTimeout = 60000;

function Within(promise, what) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} within ${DownloadTimeout} ms`)),
                       DownloadTimeout);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// The two ends of a download a test may await; one it leaves alone fails no
// test of its own once the other has failed it.
function Watched(begun, finished) {
  const watched = {begun: begun.then((event) => event.suggestedFilename), finished};
  watched.begun.catch(() => {});
  watched.finished.catch(() => {});
  return watched;
}

// Watches for the next download: begun gives the name the page suggests,
// finished its name and bytes once it is saved.
async function ExpectDownload() {
  if (!IsFirefox) {
    const begun = Within(new Promise((resolve) => {
      cdp.once("Browser.downloadWillBegin", resolve);
    }), "no download began");
    const finished = begun.then(({guid, suggestedFilename}) => new Promise((resolve, reject) => {
      const deadline = Date.now() + DownloadTimeout;
      const check = () => {
        const found = downloads.get(guid);
        if (found === "completed") {
          resolve({name: suggestedFilename,
                   bytes: fs.readFileSync(path.join(downloadDirectory, guid))});
        } else if (found === "canceled") {
          reject(new Error(`the download of ${suggestedFilename} was cancelled`));
        } else if (Date.now() > deadline) {
          reject(new Error(`no download ended within ${DownloadTimeout} ms`));
        } else {
          setTimeout(check, 20);
        }
      };
      check();
    }));
    return Watched(begun, finished);
  }
  // Firefox suggests "name(1)" for a name already in the folder, so each
  // download goes into an empty folder of its own.
  const folder = fs.mkdtempSync(path.join(downloadDirectory, "download-"));
  await browser.connection.send(
      "browser.setDownloadBehavior",
      {downloadBehavior: {type: "allowed", destinationFolder: folder}});
  const connection = browser.connection;
  const begun = Within(new Promise((resolve) => {
    connection.once("browsingContext.downloadWillBegin", resolve);
  }), "no download began");
  const ended = Within(new Promise((resolve) => {
    connection.once("browsingContext.downloadEnd", resolve);
  }), "no download ended");
  const finished = Promise.all([begun, ended]).then(([start, end]) => {
    assert.equal(end.status, "complete");
    assert.equal(path.dirname(end.filepath), folder);
    return {name: start.suggestedFilename, bytes: fs.readFileSync(end.filepath)};
  });
  return Watched(begun, finished);
}

// Clicks a row's download button (or the one of every map) and gives the
// file's name and bytes.
async function DownloadFromPage(selector = "#maps > li:nth-child(1) .download") {
  const download = await ExpectDownload();
  await page.click(selector);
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

// The maps of the folder "folder", in the order the page takes them (by
// name, folder by folder), each the copy of a test map; where its doubled
// map goes in the zip; and whether a drop shows it. Chromium lets a page
// opened from a file read a dropped folder only through its handle, which
// leaves out the names it holds unsafe; the folder input has them all.
const FolderMaps = [
  ["folder/CON/sample.map", "sample.map", "folder/_CON/sample-doubled.map", false],
  ["folder/Sub/inside.map", "mixed-64.map", "folder/Sub/inside-doubled.map", true],
  ["folder/inside.map", "sample.map", "folder/inside-doubled.map", true],
  ["folder/sub/deeper/Level.MAP", "mixed-64.map", "folder/sub (2)/deeper/Level-doubled.map",
   true],
  ["folder/sub/inside.map", "sample.map", "folder/sub (2)/inside-doubled.map", true],
  ["folder/x:y/inside.map", "mixed-64.map", "folder/x_y/inside-doubled.map", false],
];
const DroppedFolderMaps = FolderMaps.filter(([, , , dropped]) => dropped);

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
  fs.writeFileSync(path.join(mapDirectory, "empty.map"), "");
  // A folder of maps, for dropping and choosing: subfolders, two of one
  // name but for case, names Windows refuses, a file that is no map and an
  // empty folder.
  for (const [file, map] of FolderMaps) {
    fs.mkdirSync(path.dirname(path.join(mapDirectory, file)), {recursive: true});
    fs.copyFileSync(path.join(mapDirectory, map), path.join(mapDirectory, file));
  }
  fs.writeFileSync(path.join(mapDirectory, "folder/notes.txt"), "not a map\n");
  fs.mkdirSync(path.join(mapDirectory, "folder/empty"));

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
  pageSession = await page.createCDPSession();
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

// Runs axe-core (WCAG 2.2 A and AA, and best practice) over the page as it
// stands, at desktop and phone widths (or those given) in both colour
// schemes, and with forced colours if asked, and gives each violation as
// "width scheme: rule (impact) at node".
async function FindAxeViolations({widths = [DesktopWidth, 390], forced = false} = {}) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) {
    await page.evaluate(fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8"));
  }
  const found = [];
  const session = forced ? await page.createCDPSession() : null;
  try {
    for (const width of widths) {
      for (const scheme of IsFirefox ? ["light"] : ["light", "dark", ...(forced ? ["forced"] : [])]) {
        await page.setViewport({width, height: 800});
        // Forced colours are emulated through a session of their own, and
        // only for their turn.
        if (session) await session.send("Emulation.setEmulatedMedia", {features: []});
        if (scheme === "forced") {
          await page.emulateMediaFeatures([]);
          await session.send("Emulation.setEmulatedMedia",
                             {features: [{name: "forced-colors", value: "active"}]});
        } else if (!IsFirefox) {
          await page.emulateMediaFeatures([{name: "prefers-color-scheme", value: scheme}]);
        }
        const violations = await page.evaluate(async () => {
          const result = await window.axe.run(document, {
            runOnly: {type: "tag",
                      values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa",
                               "best-practice"]},
          });
          return result.violations.flatMap(
              (violation) => violation.nodes.map(
                  (node) => `${violation.id} (${violation.impact}) at ${node.target.join(" ")}`));
        });
        found.push(...violations.map((violation) => `${width} ${scheme}: ${violation}`));
      }
    }
  } finally {
    await page.setViewport({width: DesktopWidth, height: DesktopHeight});
    if (session) {
      await session.send("Emulation.setEmulatedMedia", {features: []});
      await session.detach();
    }
    if (!IsFirefox) await page.emulateMediaFeatures([]);
  }
  return found;
}

// WCAG's contrast ratio of two colours given as #rrggbb.
function ContrastRatio(first, second) {
  const luminance = (hex) => {
    const [r, g, b] = [1, 3, 5].map((at) => {
      const channel = parseInt(hex.slice(at, at + 2), 16) / 255;
      return channel <= 0.04045 ? channel / 12.92 : ((channel + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [light, dark] = [luminance(first), luminance(second)].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05);
}

describe("accessibility", () => {
  // The states in turn, the page fresh at first.
  const states = [
    {name: "initial", maps: []},
    {name: "converted", maps: ["sample.map"]},
    {name: "failed", maps: ["cut.map"]},
    {name: "several maps", maps: ["mixed-64.map", "cut.map", "info.map", "sample.map"]},
  ];
  for (const {name, maps} of states) {
    test(`axe-core finds no violation: ${name}`, async () => {
      if (maps.length > 0) await ConvertInPage(...maps.map((map) => path.join(mapDirectory, map)));
      assert.deepEqual(await FindAxeViolations(), []);
    });
  }

  test("axe-core finds no violation: the drop target shown", async () => {
    // Shown as a drag shows it, kept up while axe-core looks.
    await page.evaluate(() => {
      document.getElementById("drop-overlay").hidden = false;
    });
    try {
      assert.deepEqual(await FindAxeViolations(), []);
    } finally {
      await page.evaluate(() => {
        document.getElementById("drop-overlay").hidden = true;
      });
    }
  });

  // Lines and rings that must stand out against what they border (3:1), in
  // both schemes: the focus ring, the drop target's border, the picture's
  // frame around all-00 squares.
  const pairs = [
    ["--focus", "--page", "the focus ring on the page"],
    ["--focus", "--console", "the focus ring on the console lines"],
    ["--focus", "--drop", "the drop target's border"],
    ["--frame", "--page", "the picture's frame on the page"],
    ["--border", "--page", "the borders of fields, buttons and rows"],
    ["--outline", "--full", "the old grid's outline over the filler"],
  ];
  for (const scheme of ["light", "dark"]) {
    test(`${scheme} scheme: lines and rings stand 3:1 against what they border`, async (t) => {
      if (IsFirefox && scheme === "dark") {
        t.skip("Firefox's WebDriver BiDi emulates no colour scheme");
        return;
      }
      if (!IsFirefox) {
        await page.emulateMediaFeatures([{name: "prefers-color-scheme", value: scheme}]);
      }
      try {
        const colours = await page.evaluate((names) => {
          const style = getComputedStyle(document.documentElement);
          const context = document.createElement("canvas").getContext("2d");
          return Object.fromEntries(names.map((name) => {
            context.fillStyle = style.getPropertyValue(name).trim();
            return [name, context.fillStyle];
          }));
        }, [...new Set(pairs.flatMap(([first, second]) => [first, second]))]);
        const weak = pairs
                         .map(([first, second, what]) =>
                                  [what, ContrastRatio(colours[first], colours[second])])
                         .filter(([, ratio]) => ratio < 3)
                         .map(([what, ratio]) => `${what}: ${ratio.toFixed(2)}:1`);
        assert.deepEqual(weak, []);
        // The page follows the scheme.
        const background =
            await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.equal(background, scheme === "dark" ? "rgb(22, 22, 22)" : "rgb(255, 255, 255)");
      } finally {
        if (!IsFirefox) await page.emulateMediaFeatures([]);
      }
    });
  }

  test("forced colours: the three kinds and the outline stay apart, as in the legend",
       async (t) => {
         if (IsFirefox) {
           t.skip("Firefox's WebDriver BiDi cannot force colours");
           return;
         }
         const session = await page.createCDPSession();
         await session.send("Emulation.setEmulatedMedia",
                            {features: [{name: "forced-colors", value: "active"}]});
         try {
           await ConvertInPage(path.join(mapDirectory, "sample.map"));
           // The browser really forces colours: the console box takes the
           // theme's background, not the page's own.
           const forced = await page.evaluate(() => ({
             matches: matchMedia("(forced-colors: active)").matches,
             console: getComputedStyle(document.querySelector(".console")).backgroundColor,
           }));
           assert.equal(forced.matches, true);
           assert.notEqual(forced.console, "rgb(244, 244, 244)");
           const shades = await LegendShades();
           // In the sample: data at row 0, column 0, all FF at 0, 1, all 00 at
           // 0, 2; the outline just outside the old grid's place.
           const drawn = {
             data: await SquareColour("old-grid", 0, 0),
             full: await SquareColour("old-grid", 0, 1),
             zero: await SquareColour("old-grid", 0, 2),
             outline: await page.evaluate(() => {
               const canvas = document.getElementById("new-grid");
               const margin = Number(canvas.dataset.margin);
               const square = Number(canvas.dataset.square);
               const x = margin + 2 * square - 1;
               const y = margin + 4 * square;
               const [r, g, b] = canvas.getContext("2d").getImageData(x, y, 1, 1).data;
               return `rgb(${r}, ${g}, ${b})`;
             }),
           };
           assert.equal(new Set(Object.values(drawn)).size, 4, JSON.stringify(drawn));
           for (const kind of ["zero", "full", "data", "outline"]) {
             assert.equal(shades[kind], drawn[kind], `the ${kind} swatch matches the picture`);
           }
         } finally {
           await session.send("Emulation.setEmulatedMedia", {features: []});
           await session.detach();
         }
       });
});

describe("maps that convert", () => {
  for (const name of ["sample.map", "mixed-64.map", "mixed-2048.map", "mixed-8192.map"]) {
    test(`${name}: the page shows the native program's lines and saves its map`, async () => {
      const inputPath = path.join(mapDirectory, name);
      const native = RunNative(inputPath);
      assert.equal(native.exitCode, 0);
      const shown = await ConvertInPage(inputPath);
      assert.equal(shown.state, "converted", shown.status);
      assert.equal(shown.rows.length, 1);
      assert.deepEqual(shown.row.lines, native.lines);
      assert.equal(shown.row.help, "");
      assert.equal(shown.pictureHidden, false);
      assert.equal(shown.pictureName, name);
      // The live status names the map and its new size, in the program's words.
      const newSize = native.lines.find((line) => line.startsWith("New map resolution: "))
                          .replace("New map resolution: ", "");
      assert.equal(shown.status, `Converted ${name}: the new map is ${newSize}.`);
      assert.equal(shown.currentFile,
                   `Chosen: ${name}, ${fs.statSync(inputPath).size.toLocaleString("en-US")} bytes.`);
      const saveName = name.replace(/\.map$/, "-doubled.map");
      assert.equal(shown.row.saveName, saveName, "the default never names the input");
      const downloaded = await DownloadFromPage();
      assert.equal(downloaded.name, saveName);
      assert.ok(downloaded.bytes.equals(native.output), "downloaded bytes equal the native output");
    });
  }

  test("the name to save under can be edited", async () => {
    const inputPath = path.join(mapDirectory, "sample.map");
    await ConvertInPage(inputPath);
    if (IsFirefox) {
      // Puppeteer's triple click over WebDriver BiDi selects nothing in
      // Firefox; the keyboard selects the whole name instead.
      await page.click(".save-name");
      await page.keyboard.down("Control");
      await page.keyboard.press("a");
      await page.keyboard.up("Control");
    } else {
      await page.click(".save-name", {clickCount: 3});
    }
    await page.keyboard.type("doubled sample.map");
    assert.equal(await page.$eval(".save-name", (field) => field.value), "doubled sample.map");
    const downloaded = await DownloadFromPage();
    assert.equal(downloaded.name, "doubled sample.map");
    assert.ok(downloaded.bytes.equals(RunNative(inputPath).output));
  });
});

describe("maps that fail", () => {
  const NotAMap = "This does not look like a path map, or it is an info map, which the " +
                  "program does not convert.";
  const CutShort = "The file ends before its last segment: it may be cut short, or it is not " +
                   "a path map.";
  const TooShort =
      "The file ends before the end of its header: it is far too short to be a path map.";
  const cases = [
    {name: "info.map", message: "Info maps not supported yet.", help: NotAMap},
    {name: "cut.map", message: "Error reading file", help: CutShort},
    {name: "short-31.map", message: "Error reading file", help: TooShort},
    {name: "empty.map", message: "Error reading file", help: TooShort},
    {name: "text.map", message: "Info maps not supported yet.", help: NotAMap},
    {name: "huge-resolution.map", message: "Map resolution not supported: 16384",
     help: "The header gives a size the program does not convert: this may not be a path map."},
  ];
  for (const {name, message, help} of cases) {
    test(`${name}: the page shows its one message and offers no download`, async () => {
      // A good map first, so that its download has to go away.
      await ConvertInPage(path.join(mapDirectory, "mixed-64.map"));
      const inputPath = path.join(mapDirectory, name);
      const native = RunNative(inputPath);
      assert.equal(native.exitCode, 1);
      assert.equal(native.lines.at(-1), message);
      const shown = await ConvertInPage(inputPath);
      assert.equal(shown.state, "failed");
      assert.deepEqual(shown.row.lines, native.lines, "the console lines, verbatim");
      assert.equal(shown.row.help, help, "the plain words below them");
      assert.equal(shown.row.hasDownload, false);
      assert.equal(shown.pictureHidden, true);
      assert.equal(shown.status, `${name} was not converted: ${message}`);
    });
  }

  test("a good map converts after a failed one", async () => {
    await ConvertInPage(path.join(mapDirectory, "short-31.map"));
    const shown = await ConvertInPage(path.join(mapDirectory, "sample.map"));
    assert.equal(shown.state, "converted");
    assert.deepEqual(shown.row.lines, RunNative(path.join(mapDirectory, "sample.map")).lines);
  });
});

describe("the picture", () => {
  test("sample.map: each kind of segment in its shade, the filler, the outline", async () => {
    await ConvertInPage(path.join(mapDirectory, "sample.map"));
    const shades = await LegendShades();
    assert.equal(new Set(Object.values(shades)).size, 4, "four different shades");
    // The legend names each kind by what its cells hold, and nothing more.
    assert.deepEqual(
        await page.$$eval(".legend li", (items) => items.map((item) => item.textContent.trim())),
        ["all 00: every cell clear", "all FF: every cell set, as in the filler",
         "mixed: some cells set, some clear", "the old grid's place in the new one"]);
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
    // A frame keeps the grid's edge seen against the page, all-00 squares
    // included; inside it, the page's colour.
    const edge = await page.evaluate(() => [[0, 0], [2, 2]].map(([x, y]) => {
      const [r, g, b] = document.getElementById("old-grid").getContext("2d")
                            .getImageData(x, y, 1, 1).data;
      return `rgb(${r}, ${g}, ${b})`;
    }));
    const pageColour = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.deepEqual(edge, ["rgb(118, 118, 118)", pageColour]);

    await page.screenshot({path: screenshotPath, fullPage: true});
  });

  test("an 8192 map is drawn whole, scaled down, one image per grid", async () => {
    await page.evaluate(() => {
      // Counts the drawing calls of the page's canvases.
      window.gorvaleDrawCalls = {fillRect: 0, putImageData: 0};
      for (const name of Object.keys(window.gorvaleDrawCalls)) {
        const original = CanvasRenderingContext2D.prototype[name];
        CanvasRenderingContext2D.prototype[name] = function (...args) {
          ++window.gorvaleDrawCalls[name];
          return original.apply(this, args);
        };
      }
    });
    await ConvertInPage(path.join(mapDirectory, "mixed-8192.map"));
    assert.deepEqual(await page.evaluate(() => window.gorvaleDrawCalls),
                     {fillRect: 0, putImageData: 2});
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

// Drags files (paths; a folder too) or text over the page at x, y, as the
// user would: "drop" ends it with a drop, "cancel" as Escape does. Chromium
// takes the drag through its DevTools protocol with the real files; Firefox's
// WebDriver BiDi has no drag of files, so there the page gets the events of
// one made in the page, with the files' bytes.
async function DragOverPage({paths = [], text = null, end = "drop", x = 200, y = 200, during}) {
  if (!IsFirefox) {
    const data = text === null ? {items: [], files: paths, dragOperationsMask: 1} :
                                 {items: [{mimeType: "text/plain", data: text}],
                                  dragOperationsMask: 1};
    await pageSession.send("Input.dispatchDragEvent", {type: "dragEnter", x, y, data});
    await pageSession.send("Input.dispatchDragEvent", {type: "dragOver", x, y, data});
    const seen = during ? await during() : null;
    await pageSession.send("Input.dispatchDragEvent",
                           {type: end === "drop" ? "drop" : "dragCancel", x, y, data});
    return seen;
  }
  assert.equal(text, null, "Firefox is given files only");
  const files = paths.map((file) => ({name: path.basename(file),
                                      bytes: fs.readFileSync(file).toString("base64")}));
  await page.evaluate((files, x, y) => {
    const transfer = new DataTransfer();
    for (const {name, bytes} of files) {
      transfer.items.add(new File([Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0))], name));
    }
    window.gorvaleDrag = transfer;
    const target = document.elementFromPoint(x, y);
    for (const type of ["dragenter", "dragover"]) {
      target.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true,
                                                dataTransfer: transfer}));
    }
  }, files, x, y);
  const seen = during ? await during() : null;
  await page.evaluate((end, x, y) => {
    const target = document.elementFromPoint(x, y);
    const type = end === "drop" ? "drop" : "dragleave";
    target.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true,
                                              dataTransfer: window.gorvaleDrag}));
  }, end, x, y);
  return seen;
}

// The page's worker, once the browser has told puppeteer of it.
async function CurrentWorker() {
  for (let tries = 0; page.workers().length === 0; ++tries) {
    assert.ok(tries < 100, "the page runs a worker");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return page.workers().at(-1);
}

function OverlayState() {
  return page.evaluate(() => {
    const overlay = document.getElementById("drop-overlay");
    const box = overlay.getBoundingClientRect();
    return {
      hidden: overlay.hidden,
      coversWindow: !overlay.hidden && box.top === 0 && box.left === 0 &&
                        box.bottom === window.innerHeight &&
                        box.right === document.documentElement.clientWidth,
    };
  });
}

// A folder dropped as the browser gives it where it reads a dropped folder's
// entries for the page (Firefox, or a page served over HTTP): entries made in
// the page from tree ([name, children] for a folder, a name for a file), each
// file holding sample.map's bytes, each read a task later; a folder gives its
// entries perRead at a time (all at once with 0), then none. The files named
// in beside are dropped with it as plain files of the same bytes.
function DropEntriesInPage(tree, {perRead = 0, beside = []} = {}) {
  const bytes = fs.readFileSync(path.join(mapDirectory, "sample.map")).toString("base64");
  return page.evaluate((base64, given, count, plain) => {
    const data = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const Entry = (node) => {
      if (typeof node === "string") {
        return {name: node, isFile: true, isDirectory: false,
                file: (resolve) => setTimeout(() => resolve(new File([data], node)))};
      }
      const [name, nodes] = node;
      const children = nodes.map(Entry);
      return {
        name, isFile: false, isDirectory: true,
        createReader() {
          let at = 0;
          const step = count || children.length;
          return {readEntries: (resolve) => setTimeout(() => {
            resolve(children.slice(at, at + step));
            at += step;
          })};
        },
      };
    };
    const top = Entry(given);
    const transfer = new DataTransfer();
    transfer.items.add(new File([], given[0]));
    for (const name of plain) transfer.items.add(new File([data], name));
    const item = DataTransferItem.prototype;
    const own = {entry: item.webkitGetAsEntry, handle: item.getAsFileSystemHandle};
    let first = true;
    item.webkitGetAsEntry = function () {
      const entry = first ? top : own.entry.call(this);
      first = false;
      return entry;
    };
    item.getAsFileSystemHandle = undefined;
    try {
      document.body.dispatchEvent(new DragEvent("drop", {bubbles: true, cancelable: true,
                                                         dataTransfer: transfer}));
    } finally {
      item.webkitGetAsEntry = own.entry;
      item.getAsFileSystemHandle = own.handle;
    }
  }, bytes, tree, perRead, beside);
}

// The native picker cannot be answered from a test, and a page opened from a
// file has no private folder of its origin (its origin is opaque): the page
// is handed a folder in memory ("picked") with the handles' calls it makes,
// holding the files given (path: text). With slow, each file written waits
// until window.gorvaleRelease() is called.
function PickFolderInPage(files, {slow = false} = {}) {
  return page.evaluate((given, slowly) => {
    const Missing = (name) => new DOMException(name + " is not there", "NotFoundError");
    const Mismatch = (name) => new DOMException(name + " is another kind", "TypeMismatchError");
    let release;
    const released = new Promise((resolve) => {
      release = resolve;
    });
    window.gorvaleRelease = release;
    class File {
      constructor(name) {
        this.kind = "file";
        this.name = name;
        this.bytes = new Uint8Array(0);
      }
      async createWritable() {
        const parts = [];
        return {
          write: async (data) => parts.push(new Uint8Array(await new Blob([data]).arrayBuffer())),
          close: async () => {
            if (slowly) await released;
            this.bytes = new Uint8Array(await new Blob(parts).arrayBuffer());
          },
        };
      }
    }
    class Folder {
      constructor(name) {
        this.kind = "directory";
        this.name = name;
        this.children = new Map();
      }
      Get(name, create, Kind) {
        const found = this.children.get(name);
        if (found && !(found instanceof Kind)) throw Mismatch(name);
        if (found) return found;
        if (!create) throw Missing(name);
        const made = new Kind(name);
        this.children.set(name, made);
        return made;
      }
      async getDirectoryHandle(name, {create = false} = {}) {
        return this.Get(name, create, Folder);
      }
      async getFileHandle(name, {create = false} = {}) {
        return this.Get(name, create, File);
      }
    }
    const picked = new Folder("picked");
    for (const [file, text] of Object.entries(given)) {
      const names = file.split("/");
      let folder = picked;
      for (const name of names.slice(0, -1)) folder = folder.Get(name, true, Folder);
      folder.Get(names.at(-1), true, File).bytes = new TextEncoder().encode(text);
    }
    window.gorvalePicked = picked;
    window.showDirectoryPicker = async () => picked;
  }, files, slow);
}

// What the folder picked holds: path: base64 of its first 64 KiB, ":" and its
// length.
function ReadPickedFolder() {
  return page.evaluate(() => {
    const found = {};
    const Walk = (folder, at) => {
      for (const handle of folder.children.values()) {
        if (handle.kind === "directory") {
          Walk(handle, at + handle.name + "/");
        } else {
          found[at + handle.name] =
              btoa(String.fromCharCode(...handle.bytes.subarray(0, 65536))) + ":" +
              handle.bytes.length;
        }
      }
    };
    Walk(window.gorvalePicked, "");
    return found;
  });
}

describe("dropping", () => {
  const NotAMap = "This does not look like a path map, or it is an info map, which the " +
                  "program does not convert.";
  const FolderRows =
      DroppedFolderMaps.map(([file]) => [path.basename(file), "converted", ""]);
  const CutShort = "The file ends before its last segment: it may be cut short, or it is not " +
                   "a path map.";
  const cases = [
    {what: "one map, after a larger one chosen", drop: ["sample.map"],
     rows: [["sample.map", "converted", ""]], chosen: "sample.map, 3,168 bytes."},
    {what: "two maps", drop: ["mixed-64.map", "sample.map"],
     rows: [["mixed-64.map", "converted", ""], ["sample.map", "converted", ""]],
     chosen: "2 maps, 3,716 bytes in all."},
    {what: "a folder", drop: ["folder"], rows: FolderRows,
     chosen: "4 maps, 7,432 bytes in all. 1 other file skipped.", chromiumOnly: true},
    {what: "a folder and a map", drop: ["folder", "sample.map"],
     rows: [...FolderRows, ["sample.map", "converted", ""]],
     chosen: "5 maps, 10,600 bytes in all. 1 other file skipped.", chromiumOnly: true},
    {what: "an empty folder", drop: ["folder/empty"], rows: [], chosen: "no map file.",
     status: "No map file to convert: the folders chosen are empty.", chromiumOnly: true},
    {what: "a map, then a cut one", drop: ["sample.map", "cut.map"],
     rows: [["sample.map", "converted", ""], ["cut.map", "failed", CutShort]],
     chosen: "2 maps, 3,304 bytes in all."},
    {what: "a text file", drop: ["text.map"], rows: [["text.map", "failed", NotAMap]],
     chosen: "text.map, 70 bytes.",
     status: "text.map was not converted: Info maps not supported yet."},
  ];
  for (const {what, drop, rows, chosen, status, chromiumOnly} of cases) {
    test(`dropped: ${what}`, async (t) => {
      if (chromiumOnly && IsFirefox) {
        t.skip("a page cannot make a dropped folder, and Firefox's driver drags no files");
        return;
      }
      // The drop target shows wherever the page is scrolled to.
      await ConvertInPage(path.join(mapDirectory, "mixed-8192.map"));
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      let during;
      const shown = await AwaitRun(async () => {
        during = await DragOverPage({paths: drop.map((name) => path.join(mapDirectory, name)),
                                     during: OverlayState});
      });
      assert.deepEqual(during, {hidden: false, coversWindow: true}, "the drop target shows");
      assert.deepEqual(await OverlayState(), {hidden: true, coversWindow: false});
      assert.deepEqual(shown.rows.map((row) => [row.name, row.state, row.help]), rows);
      assert.equal(shown.currentFile, "Chosen: " + chosen);
      if (status) assert.equal(shown.status, status);
      for (const [index, name] of drop.entries()) {
        if (rows.length !== drop.length || rows[index][1] !== "converted") continue;
        assert.deepEqual(shown.rows[index].lines, RunNative(path.join(mapDirectory, name)).lines);
      }
      if (rows.length > 1) {
        const converted = rows.filter((row) => row[1] === "converted").length;
        const failed = rows.length - converted;
        assert.equal(shown.status, `Done: ${converted} of ${rows.length} maps converted` +
                                       (failed ? `; ${failed} could not be.` : "."));
      }
    });
  }

  // A folder dropped with a map beside it, or chosen through the folder
  // input: every map of every depth converted, the rest listed once as
  // skipped, the zip keeping each map's place under a safe and unique path.
  const folderChoices = [
    {how: "dropped with a map beside it", maps: DroppedFolderMaps,
     extra: [["sample.map", "sample.map", "sample-doubled.map"]], deeper: 2,
     Choose: () => AwaitRun(() => DragOverPage({paths: [path.join(mapDirectory, "folder"),
                                                        path.join(mapDirectory, "sample.map")]}))},
    {how: "chosen through the folder input", maps: FolderMaps, extra: [], deeper: 3,
     Choose: async () => {
       const input = await page.$("#map-folder");
       await input.evaluate((element) => {
         element.value = "";
       });
       return AwaitRun(() => input.uploadFile(path.join(mapDirectory, "folder")));
     }},
  ];
  for (const {how, maps: folderMaps, extra, deeper, Choose} of folderChoices) {
    test(`a folder ${how}: its tree of maps comes back in the zip`, async (t) => {
      if (IsFirefox) {
        t.skip("Firefox's driver drags no files and hands an input no folder");
        return;
      }
      const maps = [...folderMaps, ...extra];
      const shown = await Choose();
      assert.deepEqual(shown.rows.map((row) => [row.name, row.state]),
                       maps.map(([file]) => [path.basename(file), "converted"]));
      assert.equal(shown.rows[deeper].heading, "Level.MAP in folder/sub/deeper (548 bytes)");
      const skipped = await page.evaluate(() => ({
        hidden: document.getElementById("skipped").hidden,
        summary: document.getElementById("skipped-summary").textContent,
        list: [...document.querySelectorAll("#skipped-list li")].map((item) => item.textContent),
      }));
      assert.deepEqual(skipped, {
        hidden: false,
        summary: "1 file was skipped: not map files (their names do not end in .map)",
        list: ["folder/notes.txt"],
      });
      const {entries} = ReadStoredZip((await DownloadFromPage("#download-all")).bytes);
      assert.deepEqual(entries.map((entry) => entry.name), maps.map(([, , name]) => name));
      for (const [index, [file]] of maps.entries()) {
        assert.ok(entries[index].bytes.equals(RunNative(path.join(mapDirectory, file)).output),
                  file);
      }
    });
  }

  test("a dropped folder read through its entries, a few at a time, to any depth", async () => {
    // Where the browser reads a folder's entries for the page (Firefox, or
    // a page served over HTTP), a folder gives them in batches, until one
    // that is empty: here two at a time, each a task later.
    const shown = await AwaitRun(() => DropEntriesInPage(
        ["entries", ["e.map", "a.map", ["deep", ["notes.txt", "c.MAP"]], "b.map", "d.map"]],
        {perRead: 2}));
    assert.deepEqual(shown.rows.map((row) => [row.heading, row.state]), [
      ["a.map in entries (3,168 bytes)", "converted"], ["b.map in entries (3,168 bytes)", "converted"],
      ["d.map in entries (3,168 bytes)", "converted"],
      ["c.MAP in entries/deep (3,168 bytes)", "converted"],
      ["e.map in entries (3,168 bytes)", "converted"],
    ]);
    assert.equal(shown.currentFile, "Chosen: 5 maps, 15,840 bytes in all. 1 other file skipped.");
    const {entries} = ReadStoredZip((await DownloadFromPage("#download-all")).bytes);
    assert.deepEqual(entries.map((entry) => entry.name),
                     ["entries/a-doubled.map", "entries/b-doubled.map", "entries/d-doubled.map",
                      "entries/deep/c-doubled.map", "entries/e-doubled.map"]);
  });

  test("Save into a folder writes the tree there, overwriting nothing", async () => {
    // Firefox offers no writing into a folder, nor can its driver hand the
    // folder input a folder: there the control is absent.
    if (IsFirefox) {
      await ConvertInPage(...["sample.map", "mixed-64.map"].map((name) => path.join(mapDirectory, name)));
      assert.deepEqual(await page.$eval("#save-folder", (button) => [button.hidden,
                                                                    getComputedStyle(button).display]),
                       [true, "none"], "no Save into a folder where the browser cannot write into one");
      return;
    }
    const input = await page.$("#map-folder");
    await AwaitRun(() => input.uploadFile(path.join(mapDirectory, "folder")));
    // One name is taken already in the folder picked.
    await PickFolderInPage({"folder/inside-doubled.map": "kept"});
    await page.click("#save-folder");
    await page.waitForFunction(
        () => /^Saved .* into picked/.test(document.getElementById("status").textContent),
        {timeout: ConversionTimeout});
    assert.equal((await PageState()).status, "Saved 6 maps into picked.");
    const written = await ReadPickedFolder();
    const expected = {"folder/inside-doubled.map": Buffer.from("kept").toString("base64") + ":4"};
    for (const [file, , name] of FolderMaps) {
      const output = RunNative(path.join(mapDirectory, file)).output;
      const place = name === "folder/inside-doubled.map" ? "folder/inside-doubled (2).map" : name;
      expected[place] = output.subarray(0, 65536).toString("base64") + ":" + output.length;
    }
    assert.deepEqual(written, expected);
  });

  test("a cancelled drag leaves no drop target and changes nothing", async () => {
    await ConvertInPage(path.join(mapDirectory, "sample.map"));
    const before = await PageState();
    const during = await DragOverPage({paths: [path.join(mapDirectory, "mixed-64.map")],
                                       end: "cancel", during: OverlayState});
    assert.equal(during.hidden, false);
    // A cancelled drag need not tell the page; the overlay goes once the
    // drag's events stop.
    await page.waitForFunction(() => document.getElementById("drop-overlay").hidden,
                               {timeout: 3000});
    assert.deepEqual(await PageState(), before);
  });

  test("a cancelled chooser keeps the shown map", async () => {
    await ConvertInPage(path.join(mapDirectory, "sample.map"));
    const before = await PageState();
    // What a cancelled chooser leaves: an emptied input and its cancel event.
    const input = await page.evaluate(() => {
      const chooser = document.getElementById("map-file");
      chooser.value = "";
      chooser.dispatchEvent(new Event("cancel"));
      chooser.dispatchEvent(new Event("change"));
      const box = chooser.getBoundingClientRect();
      return {opacity: getComputedStyle(chooser).opacity, width: box.width, height: box.height};
    });
    // The input's own text ("No file chosen") is never seen; the page's is.
    assert.deepEqual(input, {opacity: "0", width: 1, height: 1});
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.deepEqual(await PageState(), before);
    assert.equal(before.currentFile, "Chosen: sample.map, 3,168 bytes.");
  });

  test("dragged text drops into the name's field and shows no drop target", async (t) => {
    if (IsFirefox) {
      t.skip("Firefox's WebDriver BiDi drags no text");
      return;
    }
    await ConvertInPage(path.join(mapDirectory, "sample.map"));
    await page.evaluate(() => window.scrollTo(0, 0));
    const field = await page.$(".save-name");
    await field.evaluate((element) => {
      element.value = "";
      element.scrollIntoView({block: "center"});
    });
    const box = await field.boundingBox();
    const during = await DragOverPage(
        {text: "my-copy.map", x: box.x + 10, y: box.y + box.height / 2, during: OverlayState});
    assert.equal(during.hidden, true);
    assert.equal(await field.evaluate((element) => element.value), "my-copy.map");
  });

  test("a dropped map shows an indeterminate progress until its reading is measured",
       async () => {
         // The drop made in the page, and the bar read within the same task,
         // before the worker can answer.
         const position = await page.evaluate(() => {
           const transfer = new DataTransfer();
           transfer.items.add(new File([new Uint8Array(64)], "zeros.map"));
           document.body.dispatchEvent(new DragEvent("drop", {bubbles: true, cancelable: true,
                                                              dataTransfer: transfer}));
           return document.getElementById("progress").position;
         });
         assert.equal(position, -1);
         await page.waitForFunction(() => document.getElementById("gorvale").dataset.state !==
                                          "converting");
       });
});

// CRC-32 as zip has it, a byte at a time from a table: short, and
// independent of the page's eight-byte steps (Node 18 has no zlib.crc32).
const CrcTable = Array.from({length: 256}, (_, n) => {
  let c = n;
  for (let bit = 0; bit < 8; ++bit) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
  return c >>> 0;
});
function ComputeCrc(bytes) {
  let crc = 0xffffffff;
  for (let i = 0; i < bytes.length; ++i) crc = CrcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

// Reads one stored zip, as the page writes it: its entries' names, bytes,
// MS-DOS dates and "UT" times, each entry checked against its CRC (checkCrc
// false leaves that out for large zips of tiny entries), the zip64 end
// record followed where the classic one says so.
function ReadStoredZip(bytes, {checkCrc = true} = {}) {
  const end = bytes.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  assert.ok(end >= 0, "the zip has its end record");
  let count = bytes.readUInt16LE(end + 10);
  let at = bytes.readUInt32LE(end + 16);
  let zip64 = false;
  if (count === 0xffff || at === 0xffffffff) {
    assert.equal(bytes.readUInt32LE(end - 20), 0x07064b50, "the zip64 locator");
    const record = Number(bytes.readBigUInt64LE(end - 12));
    assert.equal(bytes.readUInt32LE(record), 0x06064b50, "the zip64 end record");
    count = Number(bytes.readBigUInt64LE(record + 32));
    at = Number(bytes.readBigUInt64LE(record + 48));
    zip64 = true;
  }
  const entries = [];
  for (let i = 0; i < count; ++i) {
    assert.equal(bytes.readUInt32LE(at), 0x02014b50);
    assert.equal(bytes.readUInt16LE(at + 10), 0, "stored, not compressed");
    const crc = bytes.readUInt32LE(at + 16);
    const size = bytes.readUInt32LE(at + 20);
    const nameLength = bytes.readUInt16LE(at + 28);
    const extraLength = bytes.readUInt16LE(at + 30);
    const name = bytes.subarray(at + 46, at + 46 + nameLength).toString("utf8");
    const extra = bytes.subarray(at + 46 + nameLength, at + 46 + nameLength + extraLength);
    let local = bytes.readUInt32LE(at + 42);
    let unixTime = null;
    for (let field = 0; field + 4 <= extra.length; field += 4 + extra.readUInt16LE(field + 2)) {
      const tag = extra.readUInt16LE(field);
      if (tag === 0x5455) unixTime = extra.readUInt32LE(field + 5);
      if (tag === 0x0001 && local === 0xffffffff) local = Number(extra.readBigUInt64LE(field + 4));
    }
    assert.equal(bytes.readUInt32LE(local), 0x04034b50);
    const start = local + 30 + bytes.readUInt16LE(local + 26) + bytes.readUInt16LE(local + 28);
    const data = bytes.subarray(start, start + size);
    if (checkCrc) assert.equal(ComputeCrc(data), crc, `${name}: its CRC`);
    const dosDate = bytes.readUInt16LE(at + 14);
    entries.push({name, bytes: data, year: 1980 + (dosDate >> 9), unixTime});
    at += 46 + nameLength + extraLength + bytes.readUInt16LE(at + 32);
  }
  return {entries, zip64};
}

// Starts counting, in the page, the requests its workers are sent, by type,
// and the maps in the workers' hands at once (sent, not yet answered); the
// workers the page has now and those it starts later alike.
function WatchWorkers() {
  return page.evaluate(() => {
    window.gorvaleWorkers = {asked: {}, inHand: 0, most: 0, converters: 0};
    if (Worker.prototype.gorvaleWatched) return;
    Worker.prototype.gorvaleWatched = true;
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (message, ...rest) {
      const watch = window.gorvaleWorkers;
      watch.asked[message.type] = (watch.asked[message.type] || 0) + 1;
      if (message.type === "convert") {
        if (this.gorvaleWatch !== watch) {
          this.gorvaleWatch = watch;
          ++watch.converters;
        }
        // An answer is counted before the page's own handler sees it, which
        // may send the next map at once.
        if (!this.gorvaleListens) {
          this.gorvaleListens = true;
          const handle = this.onmessage;
          this.onmessage = (event) => {
            if (["done", "failed", "unreadable"].includes(event.data.type)) {
              --window.gorvaleWorkers.inHand;
            }
            return handle.call(this, event);
          };
        }
        watch.most = Math.max(watch.most, ++watch.inHand);
      }
      return post.call(this, message, ...rest);
    };
  });
}

describe("several maps at once", () => {
  test("a good map, a cut one, an info map, another good one: each row as the native program",
       async () => {
         const names = ["mixed-64.map", "cut.map", "info.map", "sample.map"];
         const natives = names.map((name) => RunNative(path.join(mapDirectory, name)));
         const shown = await ConvertInPage(...names.map((name) => path.join(mapDirectory, name)));
         assert.equal(shown.rows.length, names.length);
         for (const [index, name] of names.entries()) {
           const row = shown.rows[index];
           const native = natives[index];
           assert.equal(row.name, name, `row ${index}`);
           assert.deepEqual(row.lines, native.lines, `${name}: the lines`);
           assert.equal(row.state, native.exitCode === 0 ? "converted" : "failed", name);
           assert.equal(row.hasDownload, native.exitCode === 0,
                        `${name}: a download only when converted`);
           assert.equal(row.help === "", native.exitCode === 0, `${name}: help only when failed`);
         }
         // The last converted map is shown; its row is the selected one.
         assert.equal(shown.pictureName, "sample.map");
         assert.deepEqual(shown.rows.map((row) => row.selected), [false, false, false, true]);
         assert.equal(shown.status, "Done: 2 of 4 maps converted; 2 could not be.");
         for (const index of [0, 3]) {
           const downloaded =
               await DownloadFromPage(`#maps > li:nth-child(${index + 1}) .download`);
           assert.equal(downloaded.name, names[index].replace(".map", "-doubled.map"));
           assert.ok(downloaded.bytes.equals(natives[index].output), `${names[index]}: the bytes`);
         }

         // Choosing a row shows its map.
         await page.click("#maps > li:nth-child(1) .show-map");
         const chosen = await PageState();
         assert.equal(chosen.pictureName, "mixed-64.map");
         assert.deepEqual(chosen.rows.map((row) => row.selected), [true, false, false, false]);
         const newSide = await page.evaluate(() => {
           const canvas = document.getElementById("new-grid");
           const margin = Number(canvas.dataset.margin);
           return (canvas.width - 2 * margin) / Number(canvas.dataset.square);
         });
         assert.equal(newSide, 2);

         // Every doubled map in one zip, under the names of the single downloads.
         assert.equal(shown.downloadAllHidden, false);
         const zip = await DownloadFromPage("#download-all");
         assert.equal(zip.name, "doubled-maps.zip");
         const {entries} = ReadStoredZip(zip.bytes);
         assert.deepEqual(entries.map((entry) => entry.name),
                          ["mixed-64-doubled.map", "sample-doubled.map"]);
         assert.ok(entries[0].bytes.equals(natives[0].output));
         assert.ok(entries[1].bytes.equals(natives[3].output));
       });

  test("while the zip is made its button is disabled and the status says so, whatever a click " +
           "event a script sends it", async () => {
    const names = ["mixed-64.map", "sample.map"];
    await ConvertInPage(...names.map((name) => path.join(mapDirectory, name)));
    const download = await ExpectDownload();
    // In one task, so that the zip cannot be done in between. A disabled
    // button takes no click, but a click event a script sends still reaches
    // its listener.
    const during = await page.evaluate(() => {
      const button = document.getElementById("download-all");
      button.click();
      button.dispatchEvent(new MouseEvent("click", {bubbles: true}));
      return {disabled: button.disabled, status: document.getElementById("status").textContent};
    });
    assert.deepEqual(during, {disabled: true, status: "Making the zip of 2 maps..."});
    // The status first: a second zip would keep the first from being saved.
    await page.waitForFunction(() => !document.getElementById("download-all").disabled,
                               {timeout: 10000});
    assert.equal(await page.$eval("#status", (status) => status.textContent),
                 "The zip of 2 maps is made: doubled-maps.zip.");
    const zip = await download.finished;
    assert.deepEqual(ReadStoredZip(zip.bytes).entries.map((entry) => entry.name),
                     ["mixed-64-doubled.map", "sample-doubled.map"]);
  });

  test("a zip worker that fails loses the maps it had: a second zip and a single download say " +
           "so at once and start no worker", async () => {
    const names = ["mixed-64.map", "sample.map"];
    await ConvertInPage(...names.map((name) => path.join(mapDirectory, name)));
    // The zip worker is handed every map's bytes with a first entry it
    // cannot read, and fails on it before it could give any back; from then
    // on the workers the page starts are counted.
    const saved = await page.evaluateHandle(() => {
      const original = {Worker: window.Worker, postMessage: window.Worker.prototype.postMessage};
      window.Worker.prototype.postMessage = function (message, ...rest) {
        if (message.type !== "zip") return original.postMessage.call(this, message, ...rest);
        const entries = message.entries.map(
            (entry, index) => (index === 0 ? {...entry, data: null} : entry));
        return original.postMessage.call(this, {...message, entries}, ...rest);
      };
      window.gorvaleStarted = 0;
      window.Worker = class extends original.Worker {
        constructor(...rest) {
          super(...rest);
          ++window.gorvaleStarted;
        }
      };
      return original;
    });
    // Clicks selector and gives the status once it is not the zip's start.
    const Click = async (selector) => {
      await page.$eval("#status", (status) => {
        status.textContent = "";
      });
      await page.click(selector);
      await page.waitForFunction(() => /^(?!Making the zip)./.test(
          document.getElementById("status").textContent), {timeout: 10000});
      return page.evaluate(() => ({status: document.getElementById("status").textContent,
                                   disabled: document.getElementById("download-all").disabled,
                                   started: window.gorvaleStarted}));
    };
    const Lost = (name) => `The doubled map of ${name} was lost with the worker making the ` +
                           "zip: choose the map again to convert it again.";
    try {
      const begun = downloads.size;
      const first = await Click("#download-all");
      assert.match(first.status, /^The zip could not be made: ./);
      assert.deepEqual([first.disabled, first.started], [false, 1]);
      assert.deepEqual(await Click("#download-all"),
                       {status: Lost("mixed-64.map"), disabled: false, started: 1});
      assert.deepEqual(await Click("#maps > li:nth-child(2) .download"),
                       {status: Lost("sample.map"), disabled: false, started: 1});
      assert.equal(downloads.size, begun, "no download begun");
    } finally {
      await page.evaluate((original) => {
        window.Worker = original.Worker;
        window.Worker.prototype.postMessage = original.postMessage;
      }, saved);
    }
  });

  // The page's Blob refused as the browser refuses one when its store of
  // Blobs is full: reading it fails, and a download of it would be cancelled
  // without a word.
  const refused = [
    ["the zip", "#download-all", (sizes) => `The zip of 2 maps could not be saved: the browser ` +
                                            `would not hold its ${sizes.zip} bytes`],
    ["a single map", "#maps > li:nth-child(2) .download",
     (sizes) => `The doubled map of sample.map could not be saved: the browser would not hold ` +
                `its ${sizes.sample} bytes`],
  ];
  for (const [what, selector, message] of refused) {
    test(`${what} the browser will not hold is not saved, and the page says so`, async () => {
      const names = ["mixed-64.map", "sample.map"];
      await ConvertInPage(...names.map((name) => path.join(mapDirectory, name)));
      const begun = downloads.size;
      const arrayBuffer = await page.evaluateHandle(() => {
        const original = Blob.prototype.arrayBuffer;
        Blob.prototype.arrayBuffer = () => Promise.reject(new DOMException(
            "The requested file could not be read", "NotReadableError"));
        return original;
      });
      try {
        await page.$eval("#status", (status) => {
          status.textContent = "";
        });
        await page.click(selector);
        await page.waitForFunction(() => /could not|is made/.test(
            document.getElementById("status").textContent), {timeout: 10000});
        const sample = RunNative(path.join(mapDirectory, "sample.map")).output.length;
        // The zip: each doubled map with its local header and its central
        // record (each with the name and the 9 bytes of its time), the end.
        const zip = names.reduce(
            (sum, name) => sum + RunNative(path.join(mapDirectory, name)).output.length +
                           2 * (name.replace(".map", "-doubled.map").length + 9) + 30 + 46, 22);
        assert.equal(await page.$eval("#status", (status) => status.textContent),
                     message({zip: zip.toLocaleString("en-US"),
                              sample: sample.toLocaleString("en-US")}) +
                         " for the download (NotReadableError).");
        await new Promise((resolve) => setTimeout(resolve, 500));
        assert.equal(downloads.size, begun, "no download begun");
      } finally {
        await page.evaluate((original) => {
          Blob.prototype.arrayBuffer = original;
        }, arrayBuffer);
      }
    });
  }

  test("a converter that breaks on one map is replaced for the next", async (t) => {
    if (IsFirefox) {
      t.skip("Firefox's WebDriver BiDi runs no script in the page's worker");
      return;
    }
    // The worker's module throws on its next conversion, as a broken one
    // would. Between batches the pool is down to this one worker, which
    // takes the first map.
    assert.equal(page.workers().length, 1);
    await (await CurrentWorker()).evaluate(() => readyPromise.then((context) => {
      const ccall = context.module.ccall;
      context.module.ccall = (name, ...rest) => {
        if (name === "GorvaleConvert") throw new Error("broken on purpose");
        return ccall(name, ...rest);
      };
    }));
    const names = ["mixed-64.map", "sample.map"];
    const shown = await ConvertInPage(...names.map((name) => path.join(mapDirectory, name)));
    assert.deepEqual(shown.rows.map((row) => [row.name, row.state, row.hasDownload]),
                     [["mixed-64.map", "failed", false], ["sample.map", "converted", true]]);
    assert.deepEqual(shown.rows[1].lines, RunNative(path.join(mapDirectory, "sample.map")).lines);
    const outcome = await page.$eval("#maps > li:nth-child(1) .outcome", (line) => line.textContent);
    assert.equal(outcome, "Not converted: the converter stopped: Error: broken on purpose");
    assert.equal(shown.rows[0].help,
                 "The converter inside the page broke on this map and was replaced for the " +
                 "others; choose this map again to retry it.");
    assert.equal(page.workers().length, 1, "the broken worker is gone");
  });

  test("a converter that cannot start says so, not that it broke on the map", async (t) => {
    if (IsFirefox) {
      t.skip("Firefox's WebDriver BiDi runs no script before the page's own");
      return;
    }
    // A page of its own whose converter's module never starts: the worker's
    // text is handed, in place of the module's factory, one that gives back
    // nothing the worker knows.
    const other = await browser.newPage();
    await other.evaluateOnNewDocument(() => {
      const PageBlob = Blob;
      window.Blob = class extends PageBlob {
        constructor(parts, options) {
          super(parts.map((part) => typeof part === "string"
                                        ? part.replace("StartModule(createGorvaleModule,",
                                                       "StartModule(() => ({}),")
                                        : part),
                options);
        }
      };
    });
    const mainPage = page;
    try {
      page = other;
      await page.goto(pageUrl, {waitUntil: "load"});
      const shown = await ConvertInPage(path.join(mapDirectory, "sample.map"));
      assert.equal(shown.row.state, "failed");
      assert.equal(shown.row.hasDownload, false);
      const outcome = await page.$eval("#maps > li .outcome", (line) => line.textContent);
      assert.equal(outcome, "Not converted: the converter could not start: Error: the " +
                                "converter's module came back in a shape this page does not know");
      assert.equal(shown.row.help,
                   "The converter inside the page could not start in this browser, so no map " +
                   "can be converted here.");
    } finally {
      page = mainPage;
      await other.close();
    }
  });

  test("a worker that fails mid-batch fails only its own map; later batches run as before",
       async () => {
         const folder = fs.mkdtempSync(path.join(workDirectory, "worker-fails-"));
         const inputs = [1, 2, 3, 4, 5, 6].map((number) => {
           const file = path.join(folder, `big-${number}.map`);
           fs.copyFileSync(path.join(mapDirectory, "mixed-8192.map"), file);
           return file;
         });
         // The second worker given a map fails 15 ms after it has it, as a
         // worker whose module breaks outside any request would.
         await page.evaluate(() => {
           const post = Worker.prototype.postMessage;
           let converters = 0;
           Worker.prototype.postMessage = function (message, ...rest) {
             if (message.type === "convert" && !this.gorvaleCounted) {
               this.gorvaleCounted = true;
               if (++converters === 2) {
                 Worker.prototype.postMessage = post;
                 setTimeout(() => this.dispatchEvent(
                     new ErrorEvent("error", {message: "failed on purpose"})), 15);
               }
             }
             return post.call(this, message, ...rest);
           };
         });
         const shown = await ConvertInPage(...inputs);
         const failed = shown.rows.filter((row) => row.state === "failed");
         assert.equal(failed.length, 1, shown.status);
         const outcome = await page.$eval("#maps > li[data-state=failed] .outcome",
                                          (line) => line.textContent);
         assert.equal(outcome,
                      "Not converted: the converter stopped: its worker failed (failed on purpose)");
         assert.equal(shown.status, "Done: 5 of 6 maps converted; 1 could not be.");
         const native = RunNative(inputs[0]);
         const {entries} = ReadStoredZip((await DownloadFromPage("#download-all")).bytes);
         assert.equal(entries.length, 5);
         for (const entry of entries) assert.ok(entry.bytes.equals(native.output), entry.name);
         // The pool goes on: every map of the next batches converts.
         for (let batch = 0; batch < 2; ++batch) {
           const again = await ConvertInPage(...inputs.slice(0, 3));
           assert.deepEqual(again.rows.map((row) => row.state), ["converted", "converted",
                                                                 "converted"]);
         }
         if (!IsFirefox) assert.equal(page.workers().length, 1, "one worker kept between batches");
       });

  test("one map gives no choice of row and no zip", async () => {
    const shown = await ConvertInPage(path.join(mapDirectory, "sample.map"));
    assert.equal(shown.downloadAllHidden, true);
    assert.equal(await page.$(".show-map"), null);
  });

  test("the default save name is NAME-doubled.map", async () => {
    const cases = [
      ["level.map", "level-doubled.map"],
      ["LEVEL2.MAP", "LEVEL2-doubled.map"],
      ["a.b.Map", "a.b-doubled.map"],
      ["notes.txt", "notes.txt-doubled.map"],
      ["map", "map-doubled.map"],
      ["level.map.bak", "level.map.bak-doubled.map"],
      // Nothing before the extension but what would hide the file or make
      // it read as an option: named as "map" is, told apart from it.
      ["..map", "map-doubled (2).map"],
      ["-x.map", "x-doubled.map"],
    ];
    const folder = fs.mkdtempSync(path.join(workDirectory, "names-"));
    const paths = cases.map(([name]) => path.join(folder, name));
    for (const file of paths) fs.copyFileSync(path.join(mapDirectory, "mixed-64.map"), file);
    const shown = await ConvertInPage(...paths);
    assert.deepEqual(shown.rows.map((row) => [row.name, row.saveName]), cases);
    const downloaded = await DownloadFromPage("#maps > li:nth-child(2) .download");
    assert.equal(downloaded.name, "LEVEL2-doubled.map");
  });
});

// The names each row's doubled map is saved under: every typed name as the
// single download saves it and as the zip holds it.
describe("save names", () => {
  const cases = [
    ["dir/", "dir_.map"],
    ["a/b.map", "a_b.map"],
    ["a\\b.map", "a_b (2).map"],
    ["../../escaped.map", "_._escaped.map"],
    ["/abs.map", "_abs.map"],
    ["x".repeat(300) + ".map", "x".repeat(235) + ".map"],
    ["tab\there.map", "tab_here.map"],
    ["\u202egnp.map", "_gnp.map"],
    ['a: * ? < > | ".map', "a_ _ _ _ _ _ _.map"],
    ["CON", "_CON.map"],
    ["con.txt", "_con.txt.map"],
    ["Nul .map", "_Nul.map"],
    ["noext", "noext.map"],
    ["Level.MAP", "Level.MAP"],
    ["level.map", "level (2).map"],
    ["", "n16-doubled.map"],
  ];

  test("each typed name, made safe and unique, in a single download and in the zip",
       async () => {
         const folder = fs.mkdtempSync(path.join(workDirectory, "save-names-"));
         const inputs = cases.map((_, index) => {
           const file = path.join(folder, `n${String(index + 1).padStart(2, "0")}.map`);
           fs.copyFileSync(path.join(mapDirectory, index % 2 ? "sample.map" : "mixed-64.map"),
                           file);
           return file;
         });
         const shown = await ConvertInPage(...inputs);
         assert.ok(shown.rows.every((row) => row.state === "converted"));
         const used = [];
         for (const [index, [typed, expected]] of cases.entries()) {
           const selector = `#maps > li:nth-child(${index + 1})`;
           await page.$eval(`${selector} .save-name`, (field, value) => {
             field.value = value;
             field.dispatchEvent(new Event("change"));
           }, typed);
           // The row shows the name it will use once the worker has cleaned it.
           await page.waitForFunction(
               (field, wanted) => field.value === wanted, {timeout: 5000},
               await page.$(`${selector} .save-name`), expected).catch(() => {});
           assert.equal(await page.$eval(`${selector} .save-name`, (field) => field.value),
                        expected, `typed ${JSON.stringify(typed)}: the row shows the name used`);
           // Chromium lets a page start only so many downloads in a row, so
           // a few rows are downloaded singly; the field is the name they use.
           if (index % 5 === 0) {
             const downloaded = await DownloadFromPage(`${selector} .download`);
             assert.equal(downloaded.name, expected, `typed ${JSON.stringify(typed)}`);
           }
           used.push(expected);
         }
         const zip = await DownloadFromPage("#download-all");
         const {entries, zip64} = ReadStoredZip(zip.bytes);
         assert.equal(zip64, false);
         assert.deepEqual(entries.map((entry) => entry.name), used);
         for (const [index, entry] of entries.entries()) {
           assert.ok(entry.bytes.equals(RunNative(inputs[index]).output), entry.name);
         }
         CheckEntryNames(entries);
       });

  // Inputs of one name: same.map in folders one and two; the folders chosen
  // from, in order.
  const sameNames = [
    {what: "two inputs of one name, from two folders, give two maps", folders: ["one", "two"]},
    {what: "one file chosen three times gives three maps", folders: ["one", "one", "one"]},
  ];
  for (const {what, folders} of sameNames) {
    test(what, async () => {
      for (const [index, folder] of ["one", "two"].entries()) {
        fs.mkdirSync(path.join(workDirectory, "same-" + folder), {recursive: true});
        fs.copyFileSync(path.join(mapDirectory, index ? "sample.map" : "mixed-64.map"),
                        path.join(workDirectory, "same-" + folder, "same.map"));
      }
      const inputs =
          folders.map((folder) => path.join(workDirectory, "same-" + folder, "same.map"));
      const expected = ["same-doubled.map", "same-doubled (2).map", "same-doubled (3).map"]
                           .slice(0, inputs.length);
      const shown = await ConvertInPage(...inputs);
      assert.deepEqual(shown.rows.map((row) => row.saveName), expected);
      const zip = await DownloadFromPage("#download-all");
      const {entries} = ReadStoredZip(zip.bytes);
      assert.deepEqual(entries.map((entry) => entry.name), expected);
      for (const [index, entry] of entries.entries()) {
        assert.ok(entry.bytes.equals(RunNative(inputs[index]).output), entry.name);
      }
      CheckEntryNames(entries);
    });
  }

  test("eleven single downloads clicked in a burst all arrive, and the zip is pointed to",
       async (t) => {
         if (IsFirefox) {
           t.skip("the downloads are counted by Chromium's DevTools events");
           return;
         }
         const folder = fs.mkdtempSync(path.join(workDirectory, "burst-"));
         const inputs = MakeSmallMaps(mapDirectory, folder, 11);
         const shown = await ConvertInPage(...inputs);
         assert.ok(shown.rows.every((row) => row.state === "converted"));
         const begun = [];
         const listen = (event) => begun.push(event);
         cdp.on("Browser.downloadWillBegin", listen);
         try {
           // The user's own clicks, each a gesture of its own, as fast as
           // someone clicking down the list.
           for (let index = 1; index <= 11; ++index) {
             await page.click(`#maps > li:nth-child(${index}) .download`);
             await new Promise((resolve) => setTimeout(resolve, 50));
           }
           const deadline = Date.now() + 20000;
           while (begun.filter((event) => downloads.get(event.guid) === "completed").length < 11 &&
                  Date.now() < deadline) {
             await new Promise((resolve) => setTimeout(resolve, 50));
           }
         } finally {
           cdp.off("Browser.downloadWillBegin", listen);
         }
         assert.deepEqual(begun.map((event) => event.suggestedFilename),
                          shown.rows.map((row) => row.saveName));
         for (const [index, event] of begun.entries()) {
           assert.equal(downloads.get(event.guid), "completed", event.suggestedFilename);
           const bytes = fs.readFileSync(path.join(downloadDirectory, event.guid));
           assert.ok(bytes.equals(RunNative(inputs[index]).output), event.suggestedFilename);
         }
         assert.match((await PageState()).status, /use .Download every doubled map in one zip/);
       });

  test("a name that cannot be applied says so beside its field, and the map keeps its name",
       async () => {
         await ConvertInPage(path.join(mapDirectory, "sample.map"));
         // The worker is sent what it cannot clean, as a broken one would fail.
         await page.evaluate(() => {
           const post = Worker.prototype.postMessage;
           Worker.prototype.postMessage = function (message, ...rest) {
             if (message.type === "clean-names" && message.names[0] === "refused.map") {
               Worker.prototype.postMessage = post;
               message = {...message, names: 5};
             }
             return post.call(this, message, ...rest);
           };
         });
         await page.$eval(".save-name", (field) => {
           field.value = "refused.map";
           field.dispatchEvent(new Event("change"));
         });
         await page.waitForSelector(".rename-problem:not([hidden])", {timeout: 5000});
         const shown = await page.evaluate(() => {
           const field = document.querySelector(".save-name");
           return {value: field.value,
                   problem: document.getElementById(field.getAttribute("aria-describedby"))
                                .textContent};
         });
         assert.equal(shown.value, "sample-doubled.map");
         assert.match(shown.problem, /^The name "refused\.map" could not be applied \(.+\): the map is saved as sample-doubled\.map\.$/);
         assert.equal((await DownloadFromPage(".download")).name, "sample-doubled.map");
         // A name that can be applied takes the message away.
         await page.$eval(".save-name", (field) => {
           field.value = "kept.map";
           field.dispatchEvent(new Event("change"));
         });
         await page.waitForSelector(".rename-problem[hidden]", {timeout: 5000});
       });

  test("a zip of 65,536 entries keeps its count, in zip64", async () => {
    // The page's zip worker started as the page starts it, given tiny
    // entries: the count is what matters.
    const Count = 65536;
    const base64 = await page.evaluate((count) => new Promise((resolve, reject) => {
      const source = document.getElementById("gorvale-zip-worker").textContent;
      const url = URL.createObjectURL(new Blob([source], {type: "text/javascript"}));
      const zipWorker = new Worker(url);
      URL.revokeObjectURL(url);
      const time = Date.now();
      const entries = Array.from({length: count}, (_, index) => ({
        name: `m${index}.map`, data: Uint8Array.of(index & 0xff, index >> 8), time}));
      zipWorker.onmessage = async (event) => {
        zipWorker.terminate();
        if (event.data.type !== "zip-done") {
          reject(new Error(event.data.reason));
          return;
        }
        const bytes = new Uint8Array(await event.data.zip.arrayBuffer());
        let text = "";
        for (let at = 0; at < bytes.length; at += 0x8000) {
          text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
        }
        resolve(btoa(text));
      };
      zipWorker.postMessage({type: "zip", id: 1, entries});
    }), Count);
    const bytes = Buffer.from(base64, "base64");
    const {entries, zip64} = ReadStoredZip(bytes);
    assert.equal(zip64, true);
    assert.equal(entries.length, Count);
    for (const index of [0, 255, 65535]) {
      assert.equal(entries[index].name, `m${index}.map`);
      assert.deepEqual([...entries[index].bytes], [index & 0xff, index >> 8]);
    }
    assert.equal(new Set(entries.map((entry) => entry.name)).size, Count);
  });
});

// What every zip entry's name must be, whatever was asked: one file of its
// own in the folder extracted into, unlike any other entry even where case
// does not count, dated now rather than 1980.
function CheckEntryNames(entries) {
  const names = entries.map((entry) => entry.name);
  for (const entry of entries) {
    const {name} = entry;
    assert.ok(!/[\/\\\u0000-\u001f\u202e:*?<>|"]/.test(name), `${name}: no separator or such`);
    assert.ok(!name.startsWith(".") && !name.includes(".."), `${name}: no escape`);
    assert.ok(/\.map$/i.test(name), `${name}: ends .map`);
    assert.ok(Buffer.byteLength(name) <= 255, `${name}: not too long`);
    assert.ok(entry.year >= 2025, `${name}: dated ${entry.year}`);
    assert.ok(Math.abs(entry.unixTime * 1000 - Date.now()) < 10 * 60 * 1000,
              `${name}: its time is the conversion's`);
  }
  assert.equal(new Set(names.map((name) => name.toLowerCase())).size, names.length,
               "no two entries of one name");
}

// Starts a watch in the page for the next batch: the live region's changes
// and the picture's drawings are counted, and once `after` rows are
// converted, the user's act (one of PageActs) is made in the page, in the
// task that saw it, so that it comes while the batch still runs.
function WatchBatch(after = Infinity, act = "none", argument = "") {
  return page.evaluate((threshold, actName, actArgument) => {
    const PageActs = {
      none() {},
      escape() {
        document.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true}));
      },
      stop() {
        const stop = document.getElementById("stop");
        stop.focus();
        stop.click();
      },
      // A drop made in the page, of one map given as base64.
      drop() {
        const transfer = new DataTransfer();
        const bytes = Uint8Array.from(atob(actArgument), (c) => c.charCodeAt(0));
        transfer.items.add(new File([bytes], "dropped.map"));
        document.body.dispatchEvent(new DragEvent("drop", {bubbles: true, cancelable: true,
                                                           dataTransfer: transfer}));
        // The workers ended by the drop itself, in this task.
        watch.endedByDrop = watch.ended;
      },
      // Escape typed in the first converted row's name field.
      escapeInField() {
        const field = document.querySelector("#maps > li[data-state=converted] .save-name");
        field.focus();
        field.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true,
                                                          cancelable: true}));
      },
      // Escape typed in the field that finds maps by name, over a long list.
      escapeInFind() {
        const field = document.getElementById("find-map");
        field.focus();
        field.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true,
                                                          cancelable: true}));
      },
      // Stop from the keyboard: where the focus is just after.
      stopByKey() {
        const stop = document.getElementById("stop");
        stop.focus();
        stop.click();
        watch.focusAfterStop = document.activeElement.id || document.activeElement.tagName;
      },
      // The user goes to a row's name field.
      focus() {
        const field = document.querySelector(`#maps > li:nth-child(${actArgument}) .save-name`);
        field.scrollIntoView({block: "center"});
        field.focus();
      },
    };
    const watch = {statusChanges: 0, draws: 0, acted: false, ended: 0};
    window.gorvaleWatch = watch;
    if (!Worker.prototype.gorvaleCounted) {
      const terminate = Worker.prototype.terminate;
      Worker.prototype.terminate = function () {
        ++window.gorvaleWatch.ended;
        return terminate.call(this);
      };
      Worker.prototype.gorvaleCounted = true;
    }
    const status = document.getElementById("status");
    let last = status.textContent;
    new MutationObserver(() => {
      if (status.textContent !== last) ++watch.statusChanges;
      last = status.textContent;
    }).observe(status, {childList: true, characterData: true, subtree: true});
    if (!CanvasRenderingContext2D.prototype.gorvaleCounted) {
      const original = CanvasRenderingContext2D.prototype.putImageData;
      CanvasRenderingContext2D.prototype.putImageData = function (...args) {
        ++window.gorvaleWatch.draws;
        return original.apply(this, args);
      };
      CanvasRenderingContext2D.prototype.gorvaleCounted = true;
    }
    const list = document.getElementById("maps");
    const observer = new MutationObserver(() => {
      const converted = list.querySelectorAll("li[data-state=converted]").length;
      if (!watch.acted && converted >= threshold) {
        watch.acted = true;
        observer.disconnect();
        PageActs[actName]();
      }
    });
    observer.observe(list, {attributes: true, subtree: true, attributeFilter: ["data-state"]});
  }, after === Infinity ? Number.MAX_SAFE_INTEGER : after, act, String(argument));
}

// Stop, outside a batch: hidden, not displayed, out of the Tab order.
async function CheckStopAway() {
  const stop = await page.$eval("#stop", (button) => ({
    hidden: button.hidden,
    display: getComputedStyle(button).display,
    box: button.getClientRects().length,
  }));
  assert.deepEqual(stop, {hidden: true, display: "none", box: 0});
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  const reached = [];
  for (let i = 0; i < 40 && !reached.includes("stop"); ++i) {
    await page.keyboard.press("Tab");
    const id = await page.evaluate(() => document.activeElement.id);
    if (id === reached[0]) break;
    reached.push(id);
  }
  assert.ok(!reached.includes("stop"), `Tab reaches ${reached}`);
}

describe("batches", () => {
  test("100 small maps: every map the native program's, a handful of announcements, one picture",
       async () => {
         const folder = fs.mkdtempSync(path.join(workDirectory, "small-"));
         const inputs = MakeSmallMaps(mapDirectory, folder, 100);
         await WatchBatch();
         const shown = await ConvertInPage(...inputs);
         const watch = await page.evaluate(() => window.gorvaleWatch);
         assert.equal(shown.status, "Done: 100 of 100 maps converted.");
         // The start, at most one a second, the end.
         const seconds = shown.totalMilliseconds / 1000;
         assert.ok(watch.statusChanges >= 2 && watch.statusChanges <= 2 + Math.ceil(seconds),
                   `${watch.statusChanges} announcements in ${seconds} s`);
         assert.equal(watch.draws, 2, "both grids drawn once, for the selected row");
         const zip = await DownloadFromPage("#download-all");
         const {entries} = ReadStoredZip(zip.bytes);
         assert.equal(entries.length, 100);
         for (const [index, input] of inputs.entries()) {
           const native = RunNative(input);
           assert.deepEqual(shown.rows[index].lines, native.lines, input);
           assert.equal(entries[index].name, path.basename(input, ".map") + "-doubled.map");
           assert.ok(entries[index].bytes.equals(native.output), input);
         }
         console.log(`100 small maps: ${shown.totalMilliseconds.toFixed(0)} ms ` +
                     "from the choice to the last row");
       });

  test("20 random 8192 maps: every map the native program's", async () => {
    const folder = fs.mkdtempSync(path.join(workDirectory, "random-"));
    const inputs = MakeRandomMaps(mapDirectory, folder, 20);
    try {
      const shown = await ConvertInPage(...inputs);
      assert.equal(shown.status, "Done: 20 of 20 maps converted.");
      const zip = await DownloadFromPage("#download-all");
      const {entries} = ReadStoredZip(zip.bytes);
      assert.equal(entries.length, 20);
      for (const [index, input] of inputs.entries()) {
        const native = RunNative(input);
        assert.deepEqual(shown.rows[index].lines, native.lines, input);
        assert.ok(entries[index].bytes.equals(native.output), input);
      }
      console.log(`20 random 8192 maps: ${shown.totalMilliseconds.toFixed(0)} ms ` +
                  "from the choice to the last row");
    } finally {
      fs.rmSync(folder, {recursive: true, force: true});
    }
  });

  test("a batch keeps more than one worker busy, up to the cores, each row its own map",
       async (t) => {
         // Four cores, whatever the machine has; Firefox's driver cannot say so.
         const cores = await page.evaluate(() => navigator.hardwareConcurrency);
         if (!IsFirefox) {
           await pageSession.send("Emulation.setHardwareConcurrencyOverride",
                                  {hardwareConcurrency: 4});
         } else if (cores < 2) {
           t.skip("the machine has one core");
           return;
         }
         try {
           const seen = await page.evaluate(() => navigator.hardwareConcurrency);
           const folder = fs.mkdtempSync(path.join(workDirectory, "pool-"));
           const inputs = MakeSmallMaps(mapDirectory, folder, 40);
           await WatchWorkers();
           const shown = await ConvertInPage(...inputs);
           const watch = await page.evaluate(() => window.gorvaleWorkers);
           assert.equal(shown.status, "Done: 40 of 40 maps converted.");
           // Each worker has a few maps in hand, so that it never waits for
           // the page between two.
           assert.ok(watch.most > watch.converters && watch.most <= 4 * watch.converters,
                     `${watch.most} maps at once in ${watch.converters} workers, ${seen} cores`);
           assert.ok(watch.converters >= 2 && watch.converters <= seen, `${watch.converters}`);
           assert.equal(watch.asked.convert, 40);
           for (const [index, input] of inputs.entries()) {
             assert.equal(shown.rows[index].name, path.basename(input));
             assert.deepEqual(shown.rows[index].lines, RunNative(input).lines, input);
           }
         } finally {
           if (!IsFirefox) {
             await pageSession.send("Emulation.setHardwareConcurrencyOverride",
                                    {hardwareConcurrency: cores});
           }
         }
       });

  // A tab used for batch after batch: the maps of the batches gone must not
  // stay in the browser's store of Blobs, which would then refuse the zip
  // and cancel every download.
  test("after four batches of 20 random 8192 maps in one tab, the zip and a download are whole",
       async () => {
         const folder = fs.mkdtempSync(path.join(workDirectory, "again-"));
         const inputs = MakeRandomMaps(mapDirectory, folder, 20);
         // The page's status once it says how the zip or the download went.
         const Outcome = () => page.waitForFunction(
             () => /is made|could not/.test(document.getElementById("status").textContent),
             {timeout: ConversionTimeout});
         try {
           // Nothing else is asked of the page between the batches, lest it
           // collect its garbage on the way and hide the leak.
           const input = await page.$("#map-file");
           for (let batch = 1; batch <= 4; ++batch) {
             const run = await page.evaluate(() => {
               document.getElementById("map-file").value = "";
               return Number(document.getElementById("gorvale").dataset.run || 0);
             });
             await input.uploadFile(...inputs);
             await page.waitForFunction((last) => {
               const main = document.getElementById("gorvale");
               return Number(main.dataset.run) === last + 1 && main.dataset.state !== "converting";
             }, {timeout: ConversionTimeout}, run);
             assert.equal(await page.$eval("#status", (status) => status.textContent),
                          "Done: 20 of 20 maps converted.", `batch ${batch}`);
           }
           const zipDownload = await ExpectDownload();
           await page.click("#download-all");
           await Outcome();
           assert.equal(await page.$eval("#status", (status) => status.textContent),
                        "The zip of 20 maps is made: doubled-maps.zip.");
           const {entries} = ReadStoredZip((await zipDownload.finished).bytes);
           assert.deepEqual(entries.map((entry) => entry.name),
                            inputs.map((input) => path.basename(input, ".map") + "-doubled.map"));
           // The status says nothing of a single download that went well.
           await page.$eval("#status", (status) => {
             status.textContent = "";
           });
           const single = await ExpectDownload();
           await page.click("#maps > li:nth-child(20) .download");
           const saved = await Promise.race([single.finished, Outcome().then(() => null)]);
           assert.ok(saved, await page.$eval("#status", (status) => status.textContent));
           const native = RunNative(inputs[19]);
           assert.ok(saved.bytes.equals(native.output));
           assert.ok(entries[19].bytes.equals(native.output));
         } finally {
           fs.rmSync(folder, {recursive: true, force: true});
         }
       });

  test("300 maps: a summary and the zip at the top, a line each under 60 px, the failed alone " +
       "on demand, the text of the selected row and of a failure",
       async () => {
         const folder = fs.mkdtempSync(path.join(workDirectory, "view-"));
         const inputs = MakeSmallMaps(mapDirectory, folder, 290);
         const cut = [];
         for (let index = 0; index < 10; ++index) {
           const file = path.join(folder, `cut-${index}.map`);
           fs.copyFileSync(path.join(mapDirectory, "cut.map"), file);
           cut.push(path.basename(file));
           inputs.splice(index * 29 + 5, 0, file);
         }
         const shown = await ConvertInPage(...inputs);
         assert.equal(shown.status, "Done: 290 of 300 maps converted; 10 could not be.");
         const Layout = () => page.evaluate(() => {
           const top = (id) => document.getElementById(id).getBoundingClientRect().top;
           const rows = [...document.querySelectorAll("#maps > li")];
           const Shown = (element) => element.getClientRects().length > 0;
           return {
             summary: document.getElementById("summary").textContent.replace(/\s+/g, " ").trim(),
             // Of the rows showing no text: the lines of the list.
             heights: rows.filter((row) => !Shown(row.querySelector(".console")))
                          .map((row) => row.getBoundingClientRect().height),
             order: [top("summary") < top("download-all"), top("download-all") < top("maps")],
             zipInView: top("download-all") < window.innerHeight - window.scrollY,
             shown: rows.filter(Shown).map((row) => row.querySelector(".map-title").textContent),
             texts: rows.filter((row) => Shown(row.querySelector(".console")))
                        .map((row) => row.querySelector(".map-title").textContent),
             banners: [...document.querySelectorAll(".banner-lines")].filter(Shown).length,
             banner: document.getElementById("banner").textContent,
           };
         });
         await page.evaluate(() => window.scrollTo(0, 0));
         const layout = await Layout();
         assert.equal(layout.summary, "290 converted, 10 failed: Show only the failed");
         assert.deepEqual(layout.order, [true, true]);
         assert.equal(layout.zipInView, true, "the zip's button is in the first screen");
         const tall = layout.heights.filter((height) => height >= 60);
         assert.equal(layout.heights.length, 299);
         assert.deepEqual(tall, [], "every row under 60 px");
         // The selected row, the last, alone shows its text; the banner once,
         // above the list.
         assert.deepEqual(layout.texts, ["small-290.map"]);
         assert.equal(layout.banners, 0);
         assert.equal(layout.banner, RunNative(inputs[0]).lines.slice(1, 3).join("\n"));
         await page.click("#maps > li[data-state=failed] .show-text");
         assert.deepEqual((await Layout()).texts, ["cut-0.map", "small-290.map"]);
         await page.click("#show-failed");
         const filtered = await Layout();
         assert.deepEqual(filtered.shown, cut);
         assert.equal(await page.$eval("#show-failed", (button) => button.getAttribute("aria-pressed")),
                      "true");
         assert.deepEqual(await FindAxeViolations({widths: [DesktopWidth, 360], forced: !IsFirefox}),
                          []);
         await page.click("#show-failed");
         assert.equal((await Layout()).shown.length, 300);
         assert.deepEqual(await FindAxeViolations({widths: [DesktopWidth, 360], forced: !IsFirefox}),
                          []);
       });

  test("a folder of 5,000 maps in 50 subfolders, twice: every map converts, in its place in " +
       "the zip, and no task holds the page for a second",
       async (t) => {
         if (IsFirefox) {
           t.skip("Firefox's driver drags no folder");
           return;
         }
         const folder = path.join(fs.mkdtempSync(path.join(workDirectory, "many-")), "many");
         const inputs = [];
         for (let part = 1; part <= 50; ++part) {
           const sub = path.join(folder, "part-" + String(part).padStart(2, "0"));
           fs.mkdirSync(sub, {recursive: true});
           inputs.push(...MakeSmallMaps(mapDirectory, sub, 100));
         }
         await page.evaluate(() => {
           window.gorvaleLongest = 0;
           new PerformanceObserver((list) => {
             for (const entry of list.getEntries()) {
               window.gorvaleLongest = Math.max(window.gorvaleLongest, entry.duration);
             }
           }).observe({type: "longtask"});
         });
         // The second drop replaces the first batch's rows. On two busy
         // cores a drop takes up to two minutes.
         for (let time = 1; time <= 2; ++time) {
           const shown = await AwaitRun(() => DragOverPage({paths: [folder]}), 5 * ConversionTimeout);
           assert.equal(shown.status, "Done: 5000 of 5000 maps converted.");
           const longest = await page.evaluate(() => window.gorvaleLongest);
           console.log(`5,000 maps of a folder, drop ${time}: ` +
                       `${shown.totalMilliseconds.toFixed(0)} ms from the drop to the last row; ` +
                       `the longest task so far ${longest.toFixed(0)} ms`);
           assert.ok(longest < 1000, `a task of ${longest} ms`);
         }
         const {entries} = ReadStoredZip((await DownloadFromPage("#download-all")).bytes);
         assert.equal(entries.length, 5000);
         for (const index of [0, 1, 2, 4999]) {
           const relative = path.relative(path.dirname(folder), inputs[index]);
           assert.equal(entries[index].name, relative.replace(/\.map$/, "-doubled.map"));
           assert.ok(entries[index].bytes.equals(RunNative(inputs[index]).output), relative);
         }
       });

  test("5,000 maps: rows only around the view, each at its place in the set, the focused row " +
       "kept while it scrolls out, and every map found by name",
       async () => {
         const folder = fs.mkdtempSync(path.join(workDirectory, "window-"));
         const inputs = MakeSmallMaps(mapDirectory, folder, 5000);
         const place = new Map(inputs.map((input, index) => [path.basename(input), index + 1]));
         const shown = await ConvertInPage(...inputs);
         assert.equal(shown.status, "Done: 5000 of 5000 maps converted.");
         const Frames = () => page.evaluate(() => new Promise((resolve) =>
           requestAnimationFrame(() => requestAnimationFrame(resolve))));
         // Every row held: its name, its place and the set's size.
         const Held = () => page.evaluate(() => [...document.querySelectorAll("#maps > li")].map(
             (row) => ({name: row.querySelector(".map-title").textContent,
                        at: Number(row.getAttribute("aria-posinset")),
                        of: Number(row.getAttribute("aria-setsize")),
                        top: row.getBoundingClientRect().top,
                        bottom: row.getBoundingClientRect().bottom})));
         const ScrollTo = async (fraction) => {
           await page.evaluate((fraction) => {
             const list = document.getElementById("maps");
             window.scrollTo(0, list.getBoundingClientRect().top + window.scrollY +
                                    fraction * list.offsetHeight);
           }, fraction);
           await Frames();
         };
         const innerHeight = await page.evaluate(() => window.innerHeight);
         for (const fraction of [0, 0.5, 0.999]) {
           await ScrollTo(fraction);
           const held = await Held();
           assert.ok(held.length > 0 && held.length < 200, `${held.length} rows held`);
           for (const row of held) assert.deepEqual([row.at, row.of], [place.get(row.name), 5000]);
           // The rows held cover the view.
           assert.ok(held.some((row) => row.top <= innerHeight / 2 && row.bottom >= innerHeight / 2),
                     `a row in the middle of the view at ${fraction}`);
         }
         // A focused row's control stays focused out of view, and back.
         await ScrollTo(0.5);
         const focused = await page.evaluate(() => {
           const row = [...document.querySelectorAll("#maps > li")].find(
               (each) => each.getBoundingClientRect().top >= 0);
           row.querySelector(".download").focus();
           return row.querySelector(".map-title").textContent;
         });
         for (const fraction of [0, 0.999, 0.5]) {
           await ScrollTo(fraction);
           const active = await page.evaluate(() => {
             const row = document.activeElement.closest("#maps > li");
             return row && {name: row.querySelector(".map-title").textContent,
                            at: Number(row.getAttribute("aria-posinset")),
                            button: document.activeElement.classList.contains("download")};
           });
           assert.deepEqual(active, {name: focused, at: place.get(focused), button: true}, `at ${fraction}`);
           assert.ok((await Held()).length < 200);
         }
         // Tab goes on from row to row past the rows first held.
         await ScrollTo(0);
         await page.focus("#maps > li:first-child .save-name");
         const places = [];
         for (let press = 0; press < 150; ++press) {
           await page.keyboard.press("Tab");
           await Frames();
           places.push(await page.evaluate(() =>
             Number(document.activeElement.closest("#maps > li")?.getAttribute("aria-posinset"))));
         }
         assert.ok(places.every((at, index) => at >= (places[index - 1] || 1)), places.join(" "));
         assert.ok(places.at(-1) > 45, places.join(" "));
         assert.deepEqual(await FindAxeViolations({widths: [DesktopWidth, 360], forced: !IsFirefox}),
                          []);
         // The browser's find sees only the rows held: a map is found by name.
         await page.focus("#find-map");
         await page.keyboard.type("small-4321.map");
         await page.waitForFunction(() => document.querySelectorAll("#maps > li").length === 1,
                                    {timeout: 5000});
         assert.deepEqual((await Held()).map((row) => [row.name, row.at, row.of]),
                          [["small-4321.map", 1, 1]]);
         assert.equal(await page.$eval("#find-count", (count) => count.textContent),
                      "1 of 5,000 maps shown.");
         assert.deepEqual(await FindAxeViolations({widths: [DesktopWidth, 360], forced: !IsFirefox}),
                          []);
       });

  // Enough maps for a batch to outlast the first showing of its rows'
  // changes, a quarter of a second in.
  const Many = 1500;
  test("Escape after a few maps stops the batch; the finished rows stay usable", async () => {
    const folder = fs.mkdtempSync(path.join(workDirectory, "stop-"));
    const inputs = MakeSmallMaps(mapDirectory, folder, Many);
    await WatchBatch(3, "escape");
    const shown = await ConvertInPage(...inputs);
    const converted = shown.rows.filter((row) => row.state === "converted");
    const stopped = shown.rows.filter((row) => row.state === "stopped");
    assert.ok(converted.length >= 3 && stopped.length > 0, shown.status);
    assert.equal(converted.length + stopped.length, Many);
    assert.equal(shown.status, `Stopped: ${converted.length} of ${Many} maps converted.`);
    assert.ok(stopped.every((row) => !row.hasDownload));
    const index = shown.rows.indexOf(converted[0]);
    const downloaded = await DownloadFromPage(`#maps > li:nth-child(${index + 1}) .download`);
    assert.ok(downloaded.bytes.equals(RunNative(inputs[index]).output));
  });

  test("the Stop button stops a batch too, and then leaves the focus on the zip's button",
       async () => {
         const folder = fs.mkdtempSync(path.join(workDirectory, "stop-button-"));
         const inputs = MakeSmallMaps(mapDirectory, folder, Many);
         await WatchBatch(1, "stop");
         const shown = await ConvertInPage(...inputs);
         assert.ok(shown.rows.some((row) => row.state === "stopped"), shown.status);
         assert.ok(shown.status.startsWith("Stopped: "), shown.status);
         // The zip's button when there is a zip, else the chooser.
         const focused = await page.evaluate(() => document.activeElement.id);
         assert.equal(focused, shown.downloadAllHidden ? "map-file" : "download-all");
         await CheckStopAway();
       });

  test("outside a batch Stop is not shown, nor reached by Tab", async () => {
    await ConvertInPage(path.join(mapDirectory, "sample.map"));
    await CheckStopAway();
    await ConvertInPage(path.join(mapDirectory, "sample.map"), path.join(mapDirectory, "info.map"));
    await CheckStopAway();
  });

  test("new files chosen mid-batch stop the old batch at once", async () => {
    const folder = fs.mkdtempSync(path.join(workDirectory, "replaced-"));
    const inputs = MakeSmallMaps(mapDirectory, folder, 60);
    const sample = fs.readFileSync(path.join(mapDirectory, "sample.map")).toString("base64");
    await WatchBatch(1, "drop", sample);
    const input = await page.$("#map-file");
    await input.evaluate((element) => {
      element.value = "";
    });
    const before = await PageState();
    await input.uploadFile(...inputs);
    await page.waitForFunction(
        (run) => {
          const main = document.getElementById("gorvale");
          return Number(main.dataset.run) === run && main.dataset.state !== "converting";
        },
        {timeout: ConversionTimeout}, before.run + 2);
    // Whatever the old workers were doing comes to nothing on the page.
    await new Promise((resolve) => setTimeout(resolve, 300));
    const shown = await PageState();
    const endedByDrop = await page.evaluate(() => window.gorvaleWatch.endedByDrop);
    assert.ok(endedByDrop >= 1, `the drop ended the busy workers at once: ${endedByDrop}`);
    assert.deepEqual(shown.rows.map((row) => [row.name, row.state]), [["dropped.map", "converted"]]);
    assert.deepEqual(shown.rows[0].lines, RunNative(path.join(mapDirectory, "sample.map")).lines);
    assert.equal(shown.status, "Converted dropped.map: the new map is 512 x 512.");
  });

  test("a user who moved is left where they are, the focused field in view", async () => {
    const folder = fs.mkdtempSync(path.join(workDirectory, "stay-"));
    const inputs = [...MakeSmallMaps(mapDirectory, folder, 30),
                    ...MakeRandomMaps(mapDirectory, folder, 4)];
    await page.setViewport({width: 1366, height: 768});
    try {
      await page.evaluate(() => window.scrollTo(0, 0));
      // The user goes to row 30's name while the large maps convert.
      await WatchBatch(30, "focus", 30);
      const shown = await ConvertInPage(...inputs);
      assert.equal(shown.status, "Done: 34 of 34 maps converted.");
      const seen = await page.evaluate(() => {
        const field = document.querySelector("#maps > li:nth-child(30) .save-name");
        const box = field.getBoundingClientRect();
        return {focused: document.activeElement === field, top: box.top, bottom: box.bottom,
                acted: window.gorvaleWatch.acted};
      });
      assert.equal(seen.acted, true, "the user moved before the batch ended");
      assert.equal(seen.focused, true);
      assert.ok(seen.top >= 0 && seen.bottom <= 768, `the field is in view: ${seen.top}`);
    } finally {
      await page.setViewport({width: DesktopWidth, height: DesktopHeight});
      await page.evaluate(() => document.activeElement.blur());
    }
  });

  test("each row's controls carry its map's name", async (t) => {
    if (IsFirefox) {
      t.skip("puppeteer reads no accessibility tree over WebDriver BiDi");
      return;
    }
    await ConvertInPage(...["mixed-64.map", "sample.map"].map((name) => path.join(mapDirectory, name)));
    const names = [];
    const walk = (node) => {
      if (["textbox", "button", "radio"].includes(node.role)) names.push(node.name);
      for (const child of node.children || []) walk(child);
    };
    walk(await page.accessibility.snapshot());
    const ofRow = (map) => names.filter((name) => name.includes(map));
    // The selected row, the last, shows its program's text; the other
    // offers it.
    assert.deepEqual(ofRow("mixed-64.map"), ["Show the text of mixed-64.map",
                                             "Save as, for mixed-64.map",
                                             "Download the doubled map of mixed-64.map",
                                             "Show in the picture: mixed-64.map"]);
    assert.deepEqual(ofRow("sample.map"), ["Hide the text of sample.map",
                                           "Save as, for sample.map",
                                           "Download the doubled map of sample.map",
                                           "Show in the picture: sample.map"]);
    assert.equal(new Set(names).size, names.length, `no two controls named alike: ${names}`);
    const described = await page.$eval("#map-file", (input) => input.getAttribute("aria-describedby")
        .split(" ").map((id) => document.getElementById(id).textContent).join(" "));
    assert.equal(described, "Chosen: 2 maps, 3,716 bytes in all.");
  });
});

describe("what a batch must survive", () => {
  // A saved name that equals its map's own would replace the map when the
  // zip is unpacked beside it: a 239-byte name loses all of "-doubled" to
  // the 240-byte cut.
  for (const extension of [".map", ".MAP"]) {
    test(`a map of a 239-byte name ending in ${extension} is never saved under its own name`,
         async () => {
           const folder = fs.mkdtempSync(path.join(workDirectory, "long-name-"));
           const name = "n".repeat(239 - extension.length) + extension;
           const input = path.join(folder, name);
           fs.copyFileSync(path.join(mapDirectory, "sample.map"), input);
           const shown = await ConvertInPage(input, path.join(mapDirectory, "mixed-64.map"));
           const saveName = shown.rows[0].saveName;
           assert.notEqual(saveName.toLowerCase(), name.toLowerCase());
           assert.ok(Buffer.byteLength(saveName) <= 255, saveName);
           const {entries} = ReadStoredZip((await DownloadFromPage("#download-all")).bytes);
           assert.equal(entries[0].name, saveName);
           // A name typed as the map's own is told apart too.
           const field = await page.$("#maps > li:nth-child(1) .save-name");
           await field.click({clickCount: 3});
           await field.type(name.toUpperCase());
           await page.keyboard.press("Tab");
           await page.waitForFunction(
               (wanted) => document.querySelector("#maps > li:nth-child(1) .save-name").value !==
                           wanted, {}, name.toUpperCase());
           const renamed = await field.evaluate((element) => element.value);
           assert.notEqual(renamed.toLowerCase(), name.toLowerCase());
         });
  }

  test("Escape typed in a Save as field, or in the find field of a long list, leaves the batch " +
       "running", async () => {
    for (const [act, count] of [["escapeInField", 60], ["escapeInFind", 2500]]) {
      const folder = fs.mkdtempSync(path.join(workDirectory, "escape-field-"));
      const inputs = MakeSmallMaps(mapDirectory, folder, count);
      await WatchBatch(2, act);
      const shown = await ConvertInPage(...inputs);
      assert.equal((await page.evaluate(() => window.gorvaleWatch)).acted, true, act);
      assert.equal(shown.status, `Done: ${count} of ${count} maps converted.`, act);
    }
  });

  test("Stop from the keyboard ends the batch at once and leaves the focus on the zip's button",
       async () => {
         const folder = fs.mkdtempSync(path.join(workDirectory, "stop-key-"));
         const inputs = MakeSmallMaps(mapDirectory, folder, 1500);
         await WatchBatch(3, "stopByKey");
         const shown = await ConvertInPage(...inputs);
         const watch = await page.evaluate(() => window.gorvaleWatch);
         assert.equal(watch.focusAfterStop, "download-all");
         assert.ok(shown.status.startsWith("Stopped: "), shown.status);
       });

  test("a worker that never answers fails its own map after 30 s; Stop ends such a batch at once",
       async (t) => {
         if (IsFirefox) {
           t.skip("Firefox's WebDriver BiDi pauses no worker");
           return;
         }
         // Two workers, the kept one and one started for the batch, which is
         // paused through the debugger as soon as it is made: it holds its
         // maps and says nothing, as one whose read never returns.
         const cores = await page.evaluate(() => navigator.hardwareConcurrency);
         await pageSession.send("Emulation.setHardwareConcurrencyOverride", {hardwareConcurrency: 2});
         // A worker ended meanwhile is past pausing.
         const Pause = (worker) => worker.client.send("Debugger.enable")
                                       .then(() => worker.client.send("Debugger.pause"))
                                       .catch(() => {});
         page.on("workercreated", Pause);
         try {
           const folder = fs.mkdtempSync(path.join(workDirectory, "silent-"));
           const inputs = MakeSmallMaps(mapDirectory, folder, 12);
           const start = Date.now();
           const shown = await ConvertInPage(...inputs);
           const seconds = (Date.now() - start) / 1000;
           assert.ok(seconds >= 29 && seconds < 60, `${seconds} s`);
           const failed = shown.rows.filter((row) => row.state === "failed");
           assert.equal(failed.length, 1, shown.status);
           assert.equal(shown.status, "Done: 11 of 12 maps converted; 1 could not be.");
           const outcome = await page.$eval("#maps > li[data-state=failed] .outcome",
                                            (line) => line.textContent);
           assert.equal(outcome, "Not converted: its file could not be read or converted in time");
           assert.match(failed[0].help, /no answer for this file for half a minute/);
           // Stop, with a silent worker in the batch, ends it at once.
           await WatchBatch(2, "stop");
           const stopStart = Date.now();
           const stopped = await ConvertInPage(...inputs);
           assert.ok(Date.now() - stopStart < 10000, `${Date.now() - stopStart} ms`);
           assert.ok(stopped.status.startsWith("Stopped: "), stopped.status);
           assert.equal(stopped.downloadAllHidden, false, "the zip is offered");
         } finally {
           page.off("workercreated", Pause);
           await pageSession.send("Emulation.setHardwareConcurrencyOverride",
                                  {hardwareConcurrency: cores});
         }
       });
});

describe("folders in and out", () => {
  // Chose the folder through the folder input, waiting for its batch.
  async function ChooseFolder(folder) {
    const input = await page.$("#map-folder");
    await input.evaluate((element) => {
      element.value = "";
    });
    return AwaitRun(() => input.uploadFile(folder));
  }

  test("the zip and Save into a folder: while one runs the other is unavailable, saying why",
       async (t) => {
         if (IsFirefox) {
           t.skip("Firefox offers no Save into a folder");
           return;
         }
         await ChooseFolder(path.join(mapDirectory, "folder"));
         await PickFolderInPage({}, {slow: true});
         await page.click("#save-folder");
         await page.waitForFunction(
             () => document.getElementById("status").textContent.startsWith("Saving "));
         const Buttons = () => page.evaluate(() => ({
           zip: document.getElementById("download-all").disabled,
           folder: document.getElementById("save-folder").disabled,
           reason: document.getElementById("busy-reason").hidden ? "" :
               document.getElementById("busy-reason").textContent,
         }));
         assert.deepEqual(await Buttons(), {
           zip: true, folder: true,
           reason: "The zip waits until the maps are saved into the folder."});
         // A click a script sends to the zip's button changes nothing.
         await page.evaluate(() => document.getElementById("download-all")
                                       .dispatchEvent(new MouseEvent("click", {bubbles: true})));
         await page.evaluate(() => window.gorvaleRelease());
         await page.waitForFunction(
             () => /^Saved .* into picked/.test(document.getElementById("status").textContent),
             {timeout: ConversionTimeout});
         assert.equal((await PageState()).status, "Saved 6 maps into picked.");
         assert.equal(Object.keys(await ReadPickedFolder()).length, 6);
         assert.deepEqual(await Buttons(), {zip: false, folder: false, reason: ""});
         // The zip under way: the folder's button waits, saying why.
         const download = await ExpectDownload();
         const during = await page.evaluate(() => {
           document.getElementById("download-all").click();
           return {folder: document.getElementById("save-folder").disabled,
                   reason: document.getElementById("busy-reason").textContent};
         });
         assert.deepEqual(during, {folder: true,
                                   reason: "Saving into a folder waits until the zip is made."});
         assert.equal(ReadStoredZip((await download.finished).bytes).entries.length, 6);
         await page.waitForFunction(() => !document.getElementById("save-folder").disabled);
       });

  test("Save into a folder where a file has the batch's folder's name writes into NAME (2)",
       async (t) => {
         if (IsFirefox) {
           t.skip("Firefox offers no Save into a folder");
           return;
         }
         await ChooseFolder(path.join(mapDirectory, "folder"));
         await PickFolderInPage({"folder": "a file"});
         await page.click("#save-folder");
         await page.waitForFunction(
             () => /^Saved .* into picked/.test(document.getElementById("status").textContent),
             {timeout: ConversionTimeout});
         assert.equal((await PageState()).status, "Saved 6 maps into picked.");
         const written = Object.keys(await ReadPickedFolder()).sort();
         assert.deepEqual(written, ["folder", ...FolderMaps.map(([, , name]) =>
             name.replace(/^folder\//, "folder (2)/"))].sort());
       });

  test("a folder chosen and dropped gives one tree: a backslash in a name, dir, dir  and dir.",
       async (t) => {
         if (IsFirefox) {
           t.skip("Firefox's driver drags no files and hands an input no folder");
           return;
         }
         const top = path.join(fs.mkdtempSync(path.join(workDirectory, "tree-")), "tree");
         for (const file of ["a\\b.map", "dir/x.map", "dir /x.map", "dir./x.map"]) {
           fs.mkdirSync(path.dirname(path.join(top, file)), {recursive: true});
           fs.copyFileSync(path.join(mapDirectory, "sample.map"), path.join(top, file));
         }
         const Tree = async () => {
           const shown = await PageState();
           const names = shown.rows.map((row) => row.heading);
           return {names, zip: ReadStoredZip((await DownloadFromPage("#download-all")).bytes)
                                   .entries.map((entry) => entry.name)};
         };
         await ChooseFolder(top);
         const chosen = await Tree();
         assert.deepEqual(chosen.zip, ["tree/a_b-doubled.map", "tree/dir/x-doubled.map",
                                       "tree/dir (2)/x-doubled.map", "tree/dir (3)/x-doubled.map"]);
         assert.equal(chosen.names[0], "a\\b.map in tree (3,168 bytes)");
         // Dropped with a map beside it, for a zip of more than one map.
         await AwaitRun(() => DragOverPage({paths: [top, path.join(mapDirectory, "sample.map")]}));
         const dropped = await Tree();
         assert.equal(dropped.zip.pop(), "sample-doubled.map");
         dropped.names.pop();
         // The drop may lack the names the browser withholds, and only those.
         assert.ok(dropped.zip.length >= 1, dropped.zip.join(", "));
         for (const [index, name] of dropped.names.entries()) {
           assert.equal(dropped.zip[index], chosen.zip[chosen.names.indexOf(name)], name);
         }
         // Where the browser reads a dropped folder's entries for the page
         // (Firefox, or a page served over HTTP) it withholds none: the
         // same tree as chosen. The entries are made in the page.
         await AwaitRun(() => DropEntriesInPage(
             ["tree", [["dir.", ["x.map"]], "a\\b.map", ["dir ", ["x.map"]], ["dir", ["x.map"]]]],
             {beside: ["sample.map"]}));
         const read = await Tree();
         assert.equal(read.zip.pop(), "sample-doubled.map");
         assert.deepEqual(read.zip, chosen.zip);
       });

  test("a folder of 130,000 other files and a map converts the map and lists the others",
       async (t) => {
         if (IsFirefox) {
           t.skip("Firefox's driver hands an input no folder");
           return;
         }
         const top = path.join(fs.mkdtempSync(path.join(workDirectory, "crowded-")), "crowded");
         fs.mkdirSync(top);
         for (let part = 0; part < 13; ++part) {
           const sub = path.join(top, `part-${part}`);
           fs.mkdirSync(sub);
           for (let index = 0; index < 10000; ++index) fs.writeFileSync(path.join(sub, `${index}.txt`), "");
         }
         fs.copyFileSync(path.join(mapDirectory, "sample.map"), path.join(top, "sample.map"));
         const shown = await ChooseFolder(top);
         assert.deepEqual(shown.rows.map((row) => [row.name, row.state]), [["sample.map", "converted"]]);
         const skipped = await page.evaluate(() => ({
           summary: document.getElementById("skipped-summary").textContent,
           count: document.querySelectorAll("#skipped-list li").length,
           leftOut: document.getElementById("left-out").textContent,
         }));
         assert.deepEqual(skipped, {
           summary: "130000 files were skipped: not map files (their names do not end in .map)",
           count: 130000,
           leftOut: "Links inside a folder are left out: the browser neither follows nor lists them.",
         });
         fs.rmSync(top, {recursive: true, force: true});
       });
});

describe("where the page is served, and saved", () => {
  // The page served from 127.0.0.1 with this policy in its response's
  // header, answered by the browser's own request interception, so that
  // nothing goes out; a page of its own.
  async function Serve(policy, act) {
    const other = await browser.newPage();
    const mainPage = page;
    try {
      await other.setRequestInterception(true);
      other.on("request", (request) => {
        if (request.url() === "http://127.0.0.1:9/gorvale.html") {
          request.respond({status: 200, contentType: "text/html; charset=utf-8",
                           headers: {"Content-Security-Policy": policy},
                           body: fs.readFileSync(pagePath)});
        } else {
          request.abort();
        }
      });
      page = other;
      await page.goto("http://127.0.0.1:9/gorvale.html", {waitUntil: "load"});
      return await act();
    } finally {
      page = mainPage;
      await other.close();
    }
  }

  test("served where its script cannot run, the page says so in its own words", async (t) => {
    if (IsFirefox) {
      t.skip("puppeteer intercepts no request over WebDriver BiDi");
      return;
    }
    const shown = await Serve("default-src 'self'", () => page.evaluate(() => {
      const note = document.getElementById("cannot-run");
      return note && {text: note.textContent.replace(/\s+/g, " ").trim(),
                      shown: note.getClientRects().length > 0};
    }));
    assert.deepEqual(shown, {
      text: "This page cannot convert maps where it is served: the server's security policy " +
            "does not let its script run. Open the page from your own disk instead, or use the " +
            "console program, which does the same.",
      shown: true});
  });

  test("served where it may start no worker, the page says so once, for the choice", async (t) => {
    if (IsFirefox) {
      t.skip("puppeteer intercepts no request over WebDriver BiDi");
      return;
    }
    const shown = await Serve("worker-src 'none'", async () => {
      await page.waitForFunction(
          () => document.getElementById("status").textContent !== "No map converted yet.");
      const opened = (await PageState()).status;
      const input = await page.$("#map-file");
      const after = await AwaitRun(() => input.uploadFile(path.join(mapDirectory, "sample.map"),
                                                          path.join(mapDirectory, "mixed-64.map")));
      return {opened, after};
    });
    assert.match(shown.opened, /^This page cannot convert maps where it is served: the server's security policy does not let it start its converter/);
    assert.match(shown.after.status, /^This page cannot convert maps where it is served: /);
    assert.deepEqual(shown.after.rows, []);
  });

  test("a page saved after a conversion opens clean, and converts", async () => {
    await ConvertInPage(path.join(mapDirectory, "sample.map"), path.join(mapDirectory, "mixed-64.map"));
    const saved = path.join(fs.mkdtempSync(path.join(workDirectory, "saved-")), "saved.html");
    fs.writeFileSync(saved, "<!DOCTYPE html>\n" +
                            await page.evaluate(() => document.documentElement.outerHTML));
    const other = await browser.newPage();
    const mainPage = page;
    try {
      page = other;
      await page.goto(pathToFileURL(saved).href, {waitUntil: "load"});
      const opened = await PageState();
      assert.deepEqual({state: opened.state, status: opened.status, chosen: opened.currentFile,
                        rows: opened.rows.length, picture: opened.pictureHidden,
                        zip: opened.downloadAllHidden},
                       {state: "idle", status: "No map converted yet.",
                        chosen: "No map chosen yet.", rows: 0, picture: true, zip: true});
      const again = await ConvertInPage(path.join(mapDirectory, "sample.map"));
      assert.equal(again.row.state, "converted");
    } finally {
      page = mainPage;
      await other.close();
    }
  });

  test("a small map's grid captions keep several words a line", async () => {
    // One segment: the old grid's canvas is 56 px wide.
    await ConvertInPage(path.join(mapDirectory, "mixed-64.map"));
    const lines = await page.evaluate(() => ["old-grid-caption", "new-grid-caption"].map((id) => {
      const caption = document.getElementById(id);
      const words = caption.textContent.trim().split(/\s+/).length;
      const range = document.createRange();
      range.selectNodeContents(caption);
      const tops = new Set([...range.getClientRects()].map((rect) => Math.round(rect.top)));
      return {words, lines: tops.size};
    }));
    for (const {words, lines: count} of lines) assert.ok(count * 4 <= words, `${count} lines of ${words} words`);
  });

  test("links inside a folder are neither converted nor listed, and the page says so", async (t) => {
    if (IsFirefox) {
      t.skip("Firefox's driver hands an input no folder");
      return;
    }
    const top = path.join(fs.mkdtempSync(path.join(workDirectory, "links-")), "links");
    fs.mkdirSync(top);
    fs.copyFileSync(path.join(mapDirectory, "sample.map"), path.join(top, "real.map"));
    fs.symlinkSync("real.map", path.join(top, "link.map"));
    fs.symlinkSync(mapDirectory, path.join(top, "linked-folder"));
    const input = await page.$("#map-folder");
    await input.evaluate((element) => {
      element.value = "";
    });
    const shown = await AwaitRun(() => input.uploadFile(top));
    assert.deepEqual(shown.rows.map((row) => row.name), ["real.map"]);
    const leftOut = await page.$eval("#left-out", (note) => [note.hidden, note.textContent]);
    assert.deepEqual(leftOut, [false, "Links inside a folder are left out: the browser neither " +
                                      "follows nor lists them."]);
    // Dropped, where the browser reads the folder through its handle, the
    // names it holds unsafe are said to be left out too.
    await AwaitRun(() => DragOverPage({paths: [path.join(mapDirectory, "folder")]}));
    assert.match(await page.$eval("#left-out", (note) => note.textContent),
                 /So are the files of a dropped folder whose names this browser holds unsafe/);
  });
});

describe("large files", () => {
  test("a map followed by 200 MB of zeros converts as natively, reading only what it needs",
       async () => {
         const bigPath = path.join(workDirectory, "big.map");
         fs.copyFileSync(path.join(mapDirectory, "mixed-8192.map"), bigPath);
         fs.truncateSync(bigPath, fs.statSync(bigPath).size + 200 * 1000 * 1000);
         try {
           const native = RunNative(bigPath);
           assert.equal(native.exitCode, 0);
           // Counts every byte of a Blob or File read, in the page and in
           // its worker (Firefox's driver runs no script in the worker).
           const Count = () => {
             self.gorvaleBytesRead = 0;
             for (const name of ["arrayBuffer", "text", "stream", "bytes"]) {
               const original = Blob.prototype[name];
               if (!original) continue;
               Blob.prototype[name] = function (...args) {
                 self.gorvaleBytesRead += this.size;
                 return original.apply(this, args);
               };
             }
           };
           const worker = IsFirefox ? null : await CurrentWorker();
           await page.evaluate(Count);
           if (worker) await worker.evaluate(Count);
           const shown = await ConvertInPage(bigPath);
           assert.equal(shown.state, "converted", shown.status);
           assert.deepEqual(shown.row.lines, native.lines);
           const size = fs.statSync(bigPath).size.toLocaleString("en-US");
           assert.equal(shown.currentFile, `Chosen: big.map, ${size} bytes.`);
           assert.equal(await page.evaluate(() => self.gorvaleBytesRead), 0,
                        "the page reads nothing");
           if (!IsFirefox) {
             const read = await worker.evaluate(() => self.gorvaleBytesRead);
             assert.ok(read > 0 && read <= ReadLimit, `the worker read ${read} bytes`);
           }
           const downloaded = await DownloadFromPage();
           assert.ok(downloaded.bytes.equals(native.output));
           console.log(`big.map (${fs.statSync(bigPath).size} bytes): ` +
                       `${shown.totalMilliseconds.toFixed(0)} ms from the choice to the picture`);
         } finally {
           fs.rmSync(bigPath, {force: true});
         }
       });
});

describe("the page's source", () => {
  const source = () => fs.readFileSync(pagePath, "utf8");
  const cases = [
    ["WebAssembly allowed without eval",
     (text) => /script-src[^;"]*'wasm-unsafe-eval'/.test(text) && !text.includes("'unsafe-eval'")],
    ["the chooser takes several files, .map first",
     (text) => /<input type="file" id="map-file"[^>]* multiple accept="\.map"/.test(text)],
    ["a line for browsers without JavaScript",
     (text) => /<noscript><p[^>]*><strong>This page needs JavaScript/.test(text)],
  ];
  for (const [what, check] of cases) {
    test(what, () => {
      assert.ok(check(source()));
    });
  }

  test("the policy allows the inline script and style by their hashes, and nothing else inline",
       () => {
         const text = source();
         const policy = text.match(/http-equiv="Content-Security-Policy" content="([^"]*)"/)[1];
         const directives = Object.fromEntries(policy.split(";").map((part) => {
           const [name, ...values] = part.trim().split(/\s+/);
           return [name, values];
         }));
         const Hash = (body) =>
             `'sha256-${require("node:crypto").createHash("sha256").update(body).digest("base64")}'`;
         const scripts = [...text.matchAll(/<script>([^]*?)<\/script>/g)].map((found) => found[1]);
         const styles = [...text.matchAll(/<style>([^]*?)<\/style>/g)].map((found) => found[1]);
         assert.equal(scripts.length, 1);
         assert.equal(styles.length, 1);
         assert.deepEqual(directives["script-src"], [Hash(scripts[0]), "'wasm-unsafe-eval'"]);
         assert.deepEqual(directives["style-src"], [Hash(styles[0])]);
         assert.deepEqual(directives["worker-src"], ["blob:"]);
         for (const name of ["default-src", "connect-src", "base-uri", "form-action"]) {
           assert.deepEqual(directives[name], ["'none'"], name);
         }
         assert.ok(!policy.includes("'unsafe-inline'"));
       });

  test("the zip worker's text is the zip writer's alone, without the converter's module",
       () => {
         const text = source();
         const Worker = (id) => {
           const found = [...text.matchAll(
               new RegExp(`<script type="text/plain" id="${id}">([^]*?)</script>`, "g"))];
           assert.equal(found.length, 1, id);
           return found[0][1];
         };
         const converter = Worker("gorvale-worker");
         const zip = Worker("gorvale-zip-worker");
         assert.ok(converter.includes("createGorvaleModule"), "the converter has its module");
         assert.ok(!converter.includes("function MakeZip("), "the converter has no zip writer");
         assert.ok(zip.includes("async function MakeZip("), "the zip worker has the zip writer");
         for (const part of ["createGorvaleModule", "WebAssembly", "CleanSaveName"]) {
           assert.ok(!zip.includes(part), `the zip worker has no ${part}`);
         }
       });

  test("the scroll bar's room is kept, so that the page does not shift", async () => {
    const gutter =
        await page.evaluate(() => getComputedStyle(document.documentElement).scrollbarGutter);
    assert.equal(gutter, "stable");
  });
});

describe("the page itself", () => {
  test("every control is reachable by keyboard and labelled", async () => {
    await ConvertInPage(path.join(mapDirectory, "sample.map"));
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    const reached = [];
    for (let i = 0; i < 12; ++i) {
      await page.keyboard.press("Tab");
      reached.push(await page.evaluate(
          () => document.activeElement.id.replace(/-[0-9]+$/, "") ||
                document.activeElement.className));
    }
    for (const id of ["map-file", "save-name", "download"]) {
      assert.ok(reached.includes(id), `${id} is reached by Tab: ${reached}`);
    }
    const unlabelled = await page.evaluate(() =>
        [...document.querySelectorAll("input, button")]
            .filter((control) => control.labels.length === 0 && !control.textContent.trim())
            .map((control) => control.id));
    assert.deepEqual(unlabelled, []);
    // Each canvas is named once, by its caption.
    const canvases = await page.evaluate(() => [...document.querySelectorAll("canvas")].map(
        (canvas) => [canvas.id, canvas.getAttribute("aria-label"),
                     document.getElementById(canvas.getAttribute("aria-labelledby"))?.tagName]));
    assert.deepEqual(canvases,
                     [["old-grid", null, "FIGCAPTION"], ["new-grid", null, "FIGCAPTION"]]);
    // The download works from the keyboard too: Enter on the button, or in
    // the name's field. Headless Firefox driven over WebDriver BiDi turns no
    // Enter on a focused button into a click, not even on a page holding only
    // a button, so there only the field's Enter is tried.
    const keyed = IsFirefox ? [".save-name"] : [".download", ".save-name"];
    for (const selector of keyed) {
      await page.focus(selector);
      const download = await ExpectDownload();
      await page.keyboard.press("Enter");
      assert.equal(await download.begun, "sample-doubled.map", `Enter on ${selector}`);
      await download.finished;
    }
  });

  // 200% zoom on a window 1280 wide lays the page out 640 CSS pixels wide,
  // 400% 320; 390 is a phone's.
  const layouts = [
    {width: 640, maps: ["mixed-8192.map"]},
    {width: 390, maps: ["mixed-8192.map"]},
    {width: 320, maps: ["mixed-8192.map"]},
    {width: 320, maps: ["sample.map", "huge-resolution.map", "info.map"]},
  ];
  for (const {width, maps} of layouts) {
    test(`${width} px wide, ${maps.join(", ")}: nothing needs scrolling sideways`, async () => {
      await ConvertInPage(...maps.map((name) => path.join(mapDirectory, name)));
      await page.setViewport({width, height: 700, deviceScaleFactor: 2});
      try {
        const cut = await page.evaluate(() => {
          const wider = (element) => element.scrollWidth > element.clientWidth;
          const found = [];
          const root = document.documentElement;
          if (root.scrollWidth > root.clientWidth) found.push(`the page, ${root.scrollWidth} px`);
          for (const element of document.querySelectorAll("h1, h2, h3, p, pre, .download-row")) {
            if (wider(element)) found.push(element.id || element.className || element.tagName);
          }
          return found;
        });
        assert.deepEqual(cut, [], "every line can be read whole");
      } finally {
        await page.setViewport({width: DesktopWidth, height: DesktopHeight});
      }
    });
  }

  test("the two grids stand side by side where there is room, else one above the other",
       async () => {
         await ConvertInPage(path.join(mapDirectory, "mixed-8192.map"));
         const placed = async (width) => {
           await page.setViewport({width, height: 800});
           return page.evaluate(() => {
             const [first, second] = [...document.querySelectorAll(".grids figure")].map(
                 (figure) => figure.getBoundingClientRect());
             return first.top === second.top && second.left > first.left ? "side by side" :
                    second.top >= first.bottom                           ? "stacked" :
                                                                           "overlapping";
           });
         };
         try {
           assert.equal(await placed(1280), "side by side");
           assert.equal(await placed(390), "stacked");
         } finally {
           await page.setViewport({width: DesktopWidth, height: DesktopHeight});
         }
       });

  test("after converting, the result is brought into view", async () => {
    await page.setViewport({width: 1366, height: 768});
    try {
      await page.evaluate(() => window.scrollTo(0, 0));
      await ConvertInPage(path.join(mapDirectory, "sample.map"));
      const seen = await page.evaluate(() => {
        const box = document.querySelector("#maps .download").getBoundingClientRect();
        return {top: box.top, bottom: box.bottom, scrolled: window.scrollY,
                picture: document.getElementById("picture-heading").getBoundingClientRect().bottom};
      });
      assert.ok(seen.scrolled > 0, "the page scrolled");
      assert.ok(seen.top >= 0 && seen.bottom <= 768, `the download is in view: ${seen.top}`);
      assert.ok(seen.picture <= 768, `the picture begins in view: ${seen.picture}`);
    } finally {
      await page.setViewport({width: DesktopWidth, height: DesktopHeight});
    }
  });

  test("8192 map of random data: browser and native time", async () => {
    const inputPath = path.join(mapDirectory, "random-8192.map");
    const nativeRuns = [1, 2, 3].map(() => RunNative(inputPath));
    const shown = await ConvertInPage(inputPath);
    assert.equal(shown.state, "converted");
    assert.deepEqual(shown.row.lines, nativeRuns[0].lines);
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

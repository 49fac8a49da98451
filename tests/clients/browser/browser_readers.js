'use strict';
// Reader libraries in a real browser against the real server: headless
// Chromium (the system's own build, driven by playwright-core) logs in,
// then through the access prefix
//   - pdf.js (its .mjs build, loaded from the server) draws page 1 of a
//     large PDF whose cross-reference table is at its end, by byte ranges,
//     having fetched only a small part of the file;
//   - epub.js shows the first chapter of the demo EPUB;
//   - a page opened again is revalidated: the server answers 304;
//   - with the archive entries served by URL: epub.js opens the demo EPUB
//     as a folder and shows its second chapter, having fetched less than
//     the archive; an <img> shows the pages of a comic book archive (one
//     stored, one deflated); a chapter's relative link leads to the next, and a
//     script inside it does not run.
//   - a reader page of a second origin (a local server standing for an
//     app's assets) reads the large PDF by ranges and the EPUB from a server
//     started with SHELFD_ALLOW_ORIGINS set to that origin, and an XHR with
//     If-None-Match (a preflight first) gets 304; the same page against a
//     server without the setting fails to fetch.
//
//   node browser_readers.js SHELFD_BINARY
//
// Exit status 0 when every check passed, 1 when one failed, 77 when a piece
// is missing (Chromium, the npm packages, python3) and
// $SHELFD_CLIENTS_REQUIRED is unset; with it set, a missing piece fails.
// Stops only the server it started, by its PID.

const childProcess = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const HERE = __dirname;
const ROOT = path.resolve(HERE, '..', '..', '..');
const CHROMIUM = process.env.SHELFD_CHROMIUM || '/usr/bin/chromium';
const PASSWORD = 'browser-' + Math.random().toString(36).slice(2, 10);
const SKIP_STATUS = 77;
const STEP_TIMEOUT_MS = 60000;     // one page load or one reader task
const WHOLE_TIMEOUT_MS = 240000;   // the whole run, whatever hangs
const BIG_PDF_MEBIBYTES = 24;      // at least 20 MB, as a long scanned book
const MAX_FETCHED_SHARE = 0.10;    // of the PDF, before page 1 is drawn
// Texts the readers must show.
const PDF_PAGE_ONE_TEXT = 'Shelf range check: page one is drawn';
const EPUB_TITLE = 'The Night Shelf';
const EPUB_CHAPTER_TEXT = 'In the town of Hollin Ford the library closed at six';
const EPUB_CHAPTER_TWO_TEXT = 'It was in the fourth volume of the captain';
const COVER_SIZE = { width: 48, height: 72 };  // examples/library/cover.png

const results = [];
let activeServer = null;  // the server started here, stopped by the watchdog if all else hangs

function check(name, ok, detail) {
  results.push({ name, ok: Boolean(ok), detail: detail === undefined ? '' : String(detail) });
  process.stdout.write(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok || detail === undefined ? '' : ': ' + detail}\n`);
}

function missing(what) {
  if (process.env.SHELFD_CLIENTS_REQUIRED) {
    process.stdout.write(`FAIL ${what} is missing and $SHELFD_CLIENTS_REQUIRED is set\n`);
    process.exit(1);
  }
  process.stdout.write(`skipped: ${what} is missing (scripts/install-deps.sh installs it)\n`);
  process.exit(SKIP_STATUS);
}

function requireLocal(name) {
  try {
    return require(require.resolve(name, { paths: [HERE] }));
  } catch (error) {
    return null;
  }
}

function packageFile(name, relative) {
  try {
    const root = path.dirname(require.resolve(`${name}/package.json`, { paths: [HERE] }));
    const file = path.join(root, relative);
    return fs.existsSync(file) ? file : null;
  } catch (error) {
    return null;
  }
}

function copyInto(source, target) {
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.cpSync(source, target, { recursive: true });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Starts the server on a free port; tries another port when it ends at once
// (the port was taken in between).
async function startServer(binary, dataDir) {
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('SHELFD_')));
    Object.assign(env, { SHELFD_PASSWORD: PASSWORD, SHELFD_PORT: String(port), SHELFD_ARCHIVE_ENTRIES: '1' });
    const server = childProcess.spawn(binary, [dataDir], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    server.stdout.on('data', (d) => { output += d; });
    server.stderr.on('data', (d) => { output += d; });
    let ended = false;
    server.once('exit', () => { ended = true; });
    server.once('error', (error) => { output += String(error); ended = true; });
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline && !ended) {
      if (await canConnect(port)) return { server, port, output: () => output };
      await sleep(50);
    }
    if (!ended) {
      stopServer(server);
      throw new Error('the server did not listen within 30 s: ' + output);
    }
  }
  throw new Error('the server did not start');
}

// Starts the server as an app does: port 0 and SHELFD_ANNOUNCE=1, the base
// URL read from the first line of its stdout within a time limit.
function startAnnouncedServer(binary, dataDir, extraEnv) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('SHELFD_')));
  Object.assign(env, { SHELFD_PASSWORD: PASSWORD, SHELFD_PORT: '0', SHELFD_ANNOUNCE: '1' }, extraEnv);
  const server = childProcess.spawn(binary, [dataDir], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  server.stderr.on('data', (d) => { output += d; });
  return new Promise((resolve, reject) => {
    let line = '';
    const timer = setTimeout(() => { stopServer(server); reject(new Error('no start-up line within 30 s: ' + output)); },
                             30000);
    server.stdout.on('data', (d) => {
      line += d;
      const end = line.indexOf('\n');
      if (end < 0) return;
      clearTimeout(timer);
      resolve({ server, base: line.slice(0, end), output: () => output });
    });
    server.once('exit', (code) => { clearTimeout(timer); reject(new Error(`the server ended (${code}): ${output}`)); });
  });
}

// A second origin for the reader page: a plain static server on another
// port, as an app's assets are served from another origin than the books.
const ASSET_TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.mjs': 'text/javascript',
                      '.json': 'application/json', '.pfb': 'application/octet-stream',
                      '.ttf': 'font/ttf', '.bcmap': 'application/octet-stream' };
function serveAssets(root) {
  const http = require('http');
  const server = http.createServer((request, response) => {
    const name = path.normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
    const file = path.join(root, name);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { 'Content-Type': ASSET_TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}

function stopServer(server) {
  return new Promise((resolve) => {
    if (server.exitCode !== null || server.signalCode !== null) return resolve();
    const killer = setTimeout(() => server.kill('SIGKILL'), 20000);
    server.once('exit', () => { clearTimeout(killer); resolve(); });
    server.kill('SIGTERM');
  });
}

// The data directory: the viewer pages, the libraries as the browser loads
// them, the demo EPUB and the large PDF.
function buildLibrary(dataDir, pieces) {
  copyInto(path.join(HERE, 'pages'), path.join(dataDir, 'pages'));
  copyInto(pieces.pdfMjs, path.join(dataDir, 'lib/pdfjs/build/pdf.mjs'));
  copyInto(pieces.pdfWorker, path.join(dataDir, 'lib/pdfjs/build/pdf.worker.mjs'));
  copyInto(pieces.standardFonts, path.join(dataDir, 'lib/pdfjs/standard_fonts'));
  copyInto(pieces.jszip, path.join(dataDir, 'lib/jszip/jszip.min.js'));
  copyInto(pieces.epubjs, path.join(dataDir, 'lib/epubjs/epub.min.js'));
  copyInto(path.join(ROOT, 'examples/library/book.epub'), path.join(dataDir, 'books/book.epub'));
  makeArchives(pieces.python, dataDir);
  const made = childProcess.spawnSync(pieces.python,
    [path.join(HERE, 'make_big_pdf.py'), path.join(dataDir, 'books/big.pdf'), String(BIG_PDF_MEBIBYTES)],
    { stdio: 'inherit', timeout: STEP_TIMEOUT_MS });
  if (made.status !== 0) throw new Error('make_big_pdf.py failed');
}

// The comic (the demo cover as a stored and as a deflated page) and a book
// of two HTML chapters that link to each other, made with Python's zipfile.
function makeArchives(python, dataDir) {
  const script = [
    'import sys, zipfile',
    'books, cover = sys.argv[1:]',
    'png = open(cover, "rb").read()',
    'with zipfile.ZipFile(books + "/comic.cbz", "w") as zf:',
    '    zf.writestr("pages/001.png", png, zipfile.ZIP_STORED)',
    '    zf.writestr("pages/002.png", png, zipfile.ZIP_DEFLATED)',
    'page = "<!DOCTYPE html><html><head><meta charset=\\"utf-8\\"><title>%s</title></head><body>%s</body></html>"',
    'with zipfile.ZipFile(books + "/linked.zip", "w", zipfile.ZIP_DEFLATED) as zf:',
    '    zf.writestr("text/one.html", page % ("One", "<p>Chapter one.</p><a id=\\"next\\" href=\\"two.html\\">Next</a>"',
    '                "<p id=\\"scripted\\">no script ran</p>"',
    '                "<script>document.getElementById(\\"scripted\\").textContent = \\"a script ran\\"</script>"))',
    '    zf.writestr("text/two.html", page % ("Two", "<p id=\\"second\\">Chapter two, reached by a relative link.</p>"))',
  ].join('\n');
  const made = childProcess.spawnSync(python, ['-c', script, path.join(dataDir, 'books'),
    path.join(ROOT, 'examples/library/cover.png')], { stdio: 'inherit', timeout: STEP_TIMEOUT_MS });
  if (made.status !== 0) throw new Error('making the archives failed');
}

async function waitForReport(page) {
  await page.waitForFunction(() => window.report && window.report.done, null, { timeout: STEP_TIMEOUT_MS });
  return page.evaluate(() => window.report);
}

// What came over the wire for each URL, from the DevTools protocol: the
// bytes of its bodies (aborted and still running requests count as well)
// and the status codes the server sent (a revalidated page is shown from
// the cache, but its status on the wire is the server's 304).
async function watchNetwork(page) {
  const cdp = await page.context().newCDPSession(page);
  const urls = new Map();
  const bytes = new Map();
  const statuses = new Map();
  const methods = new Map();
  await cdp.send('Network.enable');
  cdp.on('Network.requestWillBeSent', (e) => {
    urls.set(e.requestId, e.request.url);
    methods.set(e.request.url, (methods.get(e.request.url) || []).concat(e.request.method));
  });
  cdp.on('Network.dataReceived', (e) => {
    const url = urls.get(e.requestId);
    if (url) bytes.set(url, (bytes.get(url) || 0) + e.dataLength);
  });
  cdp.on('Network.responseReceivedExtraInfo', (e) => {
    const url = urls.get(e.requestId);
    if (url && e.statusCode) statuses.set(url, (statuses.get(url) || []).concat(e.statusCode));
  });
  return {
    received: (url) => bytes.get(url) || 0,
    receivedUnder: (prefix) => [...bytes].filter(([url]) => url.startsWith(prefix)).reduce((sum, [, n]) => sum + n, 0),
    urlsUnder: (prefix) => [...bytes.keys()].filter((url) => url.startsWith(prefix)),
    statuses: (url) => statuses.get(url) || [],
    methods: (url) => methods.get(url) || [],
  };
}

// The answers the page got for the PDF (status, headers, the Range asked
// for), and the bytes of it received when the page called shelfPageDrawn.
async function watchPdf(page, pdfUrl, network) {
  const answers = [];
  page.on('response', (response) => {
    if (response.url() === pdfUrl) {
      answers.push({ status: response.status(), headers: response.headers(),
                     range: response.request().headers().range || '' });
    }
  });
  let drawnAt = null;
  await page.exposeFunction('shelfPageDrawn', () => { drawnAt = network.received(pdfUrl); });
  return { answers, fetchedWhenDrawn: () => drawnAt };
}

// Checks (and prints) the part of the PDF fetched before page 1 was drawn.
function checkShare(label, fetched, pdfSize) {
  const share = fetched === null ? 1 : fetched / pdfSize;
  check(`${label}less than ${MAX_FETCHED_SHARE * 100} % of the PDF fetched before page 1 was drawn`,
        fetched !== null && share < MAX_FETCHED_SHARE, `${fetched} of ${pdfSize} bytes`);
  process.stdout.write(`     ${label}PDF bytes received before page 1 was drawn: ${fetched} of ${pdfSize}\n`);
}

async function checkPdf(page, base, network) {
  const pdfUrl = `${base}/books/big.pdf`;
  const pdfSize = fs.statSync(path.join(page.dataDir, 'books/big.pdf')).size;
  const { answers, fetchedWhenDrawn } = await watchPdf(page, pdfUrl, network);

  const moduleAnswer = page.waitForResponse(`${base}/lib/pdfjs/build/pdf.mjs`, { timeout: STEP_TIMEOUT_MS })
    .catch(() => null);
  await page.goto(`${base}/pages/pdf.html?file=../books/big.pdf`, { timeout: STEP_TIMEOUT_MS });
  const mjs = await moduleAnswer;
  check('pdf.js module is typed as JavaScript',
        mjs && /^text\/javascript\b/.test(mjs.headers()['content-type'] || ''),
        mjs ? mjs.headers()['content-type'] : 'no answer');
  let report;
  try {
    report = await waitForReport(page);
  } catch (error) {
    check('pdf.js finished', false, error.message);
    return;
  }
  check('pdf.js opened the PDF', !report.error && report.pages === 2, report.error || `pages: ${report.pages}`);
  check('page 1 text is the expected one', (report.text || '').includes(PDF_PAGE_ONE_TEXT), report.text);
  check('page 1 is drawn on the canvas', report.darkPixels > 100, `dark pixels: ${report.darkPixels}`);

  const first = answers[0];
  check('the first answer for the PDF offers ranges',
        first && first.headers['accept-ranges'] === 'bytes',
        first ? JSON.stringify(first.headers) : 'no answer');
  const partial = answers.filter((a) => a.status === 206);
  check('page 1 was read through range requests', partial.length > 0 && partial.every((a) => a.range),
        answers.map((a) => `${a.status} ${a.range}`).join(', '));
  checkShare('', fetchedWhenDrawn(), pdfSize);
}

// Opens the page and waits for its report; null (and a failed check) when
// none came.
async function pageReport(page, url, what) {
  await page.goto(url, { timeout: STEP_TIMEOUT_MS });
  try {
    return await waitForReport(page);
  } catch (error) {
    check(`${what} finished`, false, error.message);
    return null;
  }
}

async function checkEpub(page, base) {
  const report = await pageReport(page, `${base}/pages/epub.html?file=../books/book.epub`, 'epub.js');
  if (!report) return;
  check('epub.js opened the book', !report.error && report.title === EPUB_TITLE, report.error || report.title);
  check('the first chapter is shown', (report.text || '').replace(/\s+/g, ' ').includes(EPUB_CHAPTER_TEXT),
        (report.text || '').slice(0, 200));
}

async function checkEpubUnpacked(page, base, network) {
  const folder = `${base}/books/book.epub/`;
  const report = await pageReport(page, `${base}/pages/epub.html?folder=../books/book.epub/&chapter=1`,
                                  'epub.js on the book by URL');
  if (!report) return;
  check('epub.js opened the book by URL', !report.error && report.title === EPUB_TITLE, report.error || report.title);
  check('the second chapter is shown', (report.text || '').replace(/\s+/g, ' ').includes(EPUB_CHAPTER_TWO_TEXT),
        (report.text || '').slice(0, 200));
  const archiveSize = fs.statSync(path.join(page.dataDir, 'books/book.epub')).size;
  const fetched = network.receivedUnder(folder);
  check('less than the archive was fetched to show chapter 2', fetched > 0 && fetched < archiveSize,
        `${fetched} of ${archiveSize} bytes`);
  const entries = network.urlsUnder(folder).map((url) => url.slice(folder.length));
  process.stdout.write(`     EPUB bytes received by URL to show chapter 2: ${fetched} of the archive's ${archiveSize}` +
                       ` (${entries.join(', ')})\n`);
}

async function checkComicPages(page, base) {
  const report = (await pageReport(page, `${base}/pages/comic.html`, 'the comic page')) || {};
  for (const kind of ['stored', 'deflated']) {
    const shown = report[kind] || {};
    check(`an <img> shows the ${kind} page of a comic by URL`,
          shown.width === COVER_SIZE.width && shown.height === COVER_SIZE.height,
          JSON.stringify(shown));
  }
}

async function checkRelativeLink(page, base) {
  const first = await page.goto(`${base}/books/linked.zip/text/one.html`, { timeout: STEP_TIMEOUT_MS });
  check('a chapter inside an archive is a page', first && first.status() === 200 &&
        /^text\/html\b/.test(first.headers()['content-type'] || ''), first && first.headers()['content-type']);
  // A book's own script would run at the server's origin: the entry's
  // policy keeps it off, while the page still shows.
  const scripted = await page.textContent('#scripted', { timeout: STEP_TIMEOUT_MS }).catch(() => null);
  check("a book's script does not run in its chapter", scripted === 'no script ran', scripted);
  await Promise.all([page.waitForURL(/\/text\/two\.html$/, { timeout: STEP_TIMEOUT_MS }), page.click('#next')])
    .catch(() => null);
  const text = await page.textContent('#second', { timeout: STEP_TIMEOUT_MS }).catch(() => null);
  check('its relative link leads to the next chapter', text && text.includes('reached by a relative link'),
        `${page.url()}: ${text}`);
}

async function checkRevalidation(page, base, network) {
  const pageUrl = `${base}/pages/epub.html?file=../books/book.epub`;
  const first = await page.goto(pageUrl, { timeout: STEP_TIMEOUT_MS });
  check('the page is served', first && first.status() === 200, first && first.status());
  await waitForReport(page).catch(() => null);
  const seenBefore = network.statuses(pageUrl).length;
  const again = await page.reload({ timeout: STEP_TIMEOUT_MS });
  const asked = again ? await again.request().allHeaders() : {};
  check('a reload asks to revalidate the page',
        Boolean(asked['if-none-match'] || asked['if-modified-since']), JSON.stringify(asked));
  // The extra information of a response may follow its load by a moment.
  let wire = [];
  for (let i = 0; i < 50 && wire.length <= seenBefore; i++) {
    wire = network.statuses(pageUrl);
    if (wire.length <= seenBefore) await sleep(100);
  }
  check('the server answers the revalidation with 304', wire.length > seenBefore && wire[wire.length - 1] === 304,
        `statuses on the wire: ${wire.join(', ')}`);
  const report = await waitForReport(page).catch((error) => ({ error: error.message }));
  check('the revalidated page still works', !report.error && (report.text || '').includes(EPUB_CHAPTER_TEXT),
        report.error || '');
}

// The cross-origin page against a server started with `allowedEnv`; returns
// its report and what the network saw of the PDF.
async function runCrossOriginPage(browser, readerOrigin, started, dataDir) {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.on('pageerror', (error) => process.stdout.write(`     page error: ${error.message}\n`));
  const network = await watchNetwork(page);
  const pdfUrl = `${started.base}books/big.pdf`;
  const { answers, fetchedWhenDrawn } = await watchPdf(page, pdfUrl, network);
  await page.goto(`${readerOrigin}/pages/cross-origin.html?base=${encodeURIComponent(started.base)}`,
                  { timeout: STEP_TIMEOUT_MS });
  const report = await page.waitForFunction(() => window.report && window.report.done, null,
                                            { timeout: 2 * STEP_TIMEOUT_MS })
    .then(() => page.evaluate(() => window.report))
    .catch((error) => ({ error: error.message }));
  const epubUrl = `${started.base}books/book.epub`;
  const result = { report, answers, fetchedWhenDrawn: fetchedWhenDrawn(), epubStatuses: network.statuses(epubUrl),
                   epubMethods: network.methods(epubUrl) };
  await context.close();
  return result;
}

async function checkCrossOrigin(browser, binary, dataDir) {
  const assets = await serveAssets(dataDir);
  const readerOrigin = assets.origin;
  const pdfSize = fs.statSync(path.join(dataDir, 'books/big.pdf')).size;
  let allowed = null;
  let unset = null;
  try {
    allowed = await startAnnouncedServer(binary, dataDir, { SHELFD_ALLOW_ORIGINS: readerOrigin });
    check('the start-up line gives the base URL', /^http:\/\/127\.0\.0\.1:\d+\/[0-9A-F]{16}\/$/.test(allowed.base),
          allowed.base);
    const seen = await runCrossOriginPage(browser, readerOrigin, allowed, dataDir);
    const report = seen.report;
    check('cross-origin: a plain fetch reads the EPUB', report.probe === 'ok', report.probe || report.error);
    const pdf = report.pdf || {};
    check('cross-origin: pdf.js opened the PDF', !pdf.error && pdf.pages === 2, pdf.error || `pages: ${pdf.pages}`);
    check('cross-origin: page 1 is drawn with its text',
          (pdf.text || '').includes(PDF_PAGE_ONE_TEXT) && pdf.darkPixels > 100,
          `${pdf.text} / dark pixels: ${pdf.darkPixels}`);
    const partial = seen.answers.filter((a) => a.status === 206);
    check('cross-origin: page 1 was read through range requests', partial.length > 0 && partial.every((a) => a.range),
          seen.answers.map((a) => `${a.status} ${a.range}`).join(', '));
    checkShare('cross-origin: ', seen.fetchedWhenDrawn, pdfSize);
    if (partial.length) {
      process.stdout.write(`     a cross-origin 206 as the page saw it: ${JSON.stringify(partial[0].headers)}\n`);
    }
    const epub = report.epub || {};
    check('cross-origin: epub.js opened the book and shows the first chapter',
          !epub.error && epub.title === EPUB_TITLE && (epub.text || '').replace(/\s+/g, ' ').includes(EPUB_CHAPTER_TEXT),
          epub.error || epub.title);
    check('cross-origin: an XHR with If-None-Match (after its preflight) gets 304', report.revalidated === 304,
          `status ${report.revalidated}; methods on the wire: ${seen.epubMethods.join(', ')}; ` +
          `statuses: ${seen.epubStatuses.join(', ')}`);
    process.stdout.write(`     requests for the EPUB on the wire: ${seen.epubMethods.join(', ')} ` +
                         `(statuses ${seen.epubStatuses.join(', ')})\n`);

    unset = await startAnnouncedServer(binary, dataDir, {});
    const refused = (await runCrossOriginPage(browser, readerOrigin, unset, dataDir)).report;
    check('without the setting the same page fails to fetch', refused.probe && refused.probe !== 'ok',
          refused.probe || refused.error);
    check('without the setting pdf.js cannot read the PDF', refused.pdf && refused.pdf.error,
          JSON.stringify(refused.pdf));
    check('without the setting the XHR fails', refused.revalidated === 'error', refused.revalidated);
    process.stdout.write(`     without the setting: fetch says "${refused.probe}", pdf.js says "${(refused.pdf || {}).error}"\n`);
  } finally {
    for (const started of [allowed, unset]) {
      if (!started) continue;
      const alive = started.server.exitCode === null && started.server.signalCode === null;
      await stopServer(started.server);
      check('the announced server kept running', alive, started.output());
    }
    assets.server.close();
  }
}

async function main() {
  const binary = process.argv[2] && path.resolve(process.argv[2]);
  if (!binary || !fs.existsSync(binary)) {
    process.stderr.write('usage: node browser_readers.js SHELFD_BINARY\n');
    process.exit(2);
  }
  if (!fs.existsSync(CHROMIUM)) missing(`Chromium (${CHROMIUM})`);
  const playwright = requireLocal('playwright-core');
  if (!playwright) missing('the npm package playwright-core');
  const pieces = {
    pdfMjs: packageFile('pdfjs-dist', 'build/pdf.mjs'),
    pdfWorker: packageFile('pdfjs-dist', 'build/pdf.worker.mjs'),
    standardFonts: packageFile('pdfjs-dist', 'standard_fonts'),
    jszip: packageFile('jszip', 'dist/jszip.min.js'),
    epubjs: packageFile('epubjs', 'dist/epub.min.js'),
    python: childProcess.spawnSync('python3', ['--version']).status === 0 ? 'python3' : null,
  };
  for (const [name, file] of Object.entries(pieces)) {
    if (!file) missing(name === 'python' ? 'python3' : `the npm file for ${name}`);
  }

  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'shelfd-browser-'));
  let started = null;
  let browser = null;
  try {
    buildLibrary(dataDir, pieces);
    started = await startServer(binary, dataDir);
    activeServer = started.server;
    browser = await playwright.chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      // Running as root in a container: Chromium's sandbox needs namespaces
      // that are not there.
      args: ['--no-sandbox', '--disable-dev-shm-usage'],
      timeout: STEP_TIMEOUT_MS,
    });
    const context = await browser.newContext();
    const page = await context.newPage();
    page.dataDir = dataDir;
    page.on('pageerror', (error) => process.stdout.write(`     page error: ${error.message}\n`));

    // The login route, as the reader app takes it: the body is the prefix.
    const origin = `http://127.0.0.1:${started.port}`;
    const login = await page.goto(`${origin}/_LOGIN_/${PASSWORD}`, { timeout: STEP_TIMEOUT_MS });
    const prefix = (await login.text()).trim();
    check('login gives the access prefix', /^[0-9A-F]{16}$/.test(prefix), prefix);
    const base = `${origin}/${prefix}`;

    const network = await watchNetwork(page);
    await checkPdf(page, base, network);
    await checkEpub(page, base);
    await checkEpubUnpacked(page, base, network);
    await checkComicPages(page, base);
    await checkRelativeLink(page, base);
    await checkRevalidation(page, base, network);
    await checkCrossOrigin(browser, binary, dataDir);
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (started) {
      const alive = started.server.exitCode === null && started.server.signalCode === null;
      await stopServer(started.server);
      check('the server kept running through the browser checks', alive, started.output());
    }
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
  const failed = results.filter((r) => !r.ok).length;
  process.stdout.write(`${results.length - failed} passed, ${failed} failed\n`);
  process.exit(failed ? 1 : 0);
}

const watchdog = setTimeout(() => {
  process.stdout.write(`FAIL the browser checks did not finish within ${WHOLE_TIMEOUT_MS / 1000} s\n`);
  if (activeServer && activeServer.exitCode === null) activeServer.kill('SIGKILL');
  process.exit(1);
}, WHOLE_TIMEOUT_MS);
watchdog.unref();

main().catch((error) => {
  process.stdout.write(`FAIL ${error && error.stack ? error.stack : error}\n`);
  process.exit(1);
});

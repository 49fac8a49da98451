'use strict';
// The shelf page of the catalog guide (examples/shelf.html) in headless
// Chromium, served from another origin than the books, as an app's WebView
// page is: against a server started with SHELFD_CATALOG=1 and
// SHELFD_ALLOW_ORIGINS set to that origin it lists every book of the card
// (folders and pages followed) with its title, and shows the covers as
// decoded images of their own size; a screenshot is kept beside the run's
// output. Without the origin allowed the page reads nothing.
//
//   node shelf_page.js SHELFD_BINARY
//
// Uses Chromium and playwright-core as tests/clients/browser does (its npm
// packages); exit status 77 when they are missing. Stops only the servers
// it started, by their PIDs.

const childProcess = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');

const HERE = __dirname;
const ROOT = path.resolve(HERE, '..', '..');
const CHROMIUM = process.env.SHELFD_CHROMIUM || '/usr/bin/chromium';
const PASSWORD = 'shelf-page-pw';
const TIMEOUT_MS = 60000;

let failures = 0;
let passes = 0;
function check(name, ok, detail) {
  if (ok) passes++; else failures++;
  process.stdout.write(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : ': ' + detail}\n`);
}

function skip(what) {
  process.stdout.write(`skipped: ${what} is missing (scripts/install-deps.sh test installs it)\n`);
  process.exit(77);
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

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () => resolve({ status: response.statusCode, body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
}

async function startServer(binary, dataDir, extra) {
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('SHELFD_')));
    Object.assign(env, { SHELFD_PASSWORD: PASSWORD, SHELFD_PORT: String(port), SHELFD_CATALOG: '1' }, extra);
    const server = childProcess.spawn(binary, [dataDir], { env, stdio: 'ignore' });
    for (let i = 0; i < 200 && server.exitCode === null; i++) {
      try {
        const login = await get(`http://127.0.0.1:${port}/_LOGIN_/${PASSWORD}`);
        if (login.status === 200) return { server, base: `http://127.0.0.1:${port}/${login.body}/` };
      } catch (error) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    }
    server.kill('SIGKILL');
  }
  throw new Error('shelfd did not start');
}

function stop(started) {
  return new Promise((resolve) => {
    const server = started.server;
    if (server.exitCode !== null || server.signalCode !== null) return resolve();
    server.once('exit', resolve);
    server.kill('SIGTERM');
  });
}

// The page's origin: a static server of examples/ on another port.
function servePage() {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    fs.createReadStream(path.join(ROOT, 'examples', 'shelf.html')).pipe(response);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}

// The data directory: the demo library's book and comic, and one more book
// with a cover two folders down.
function buildLibrary(dataDir) {
  fs.copyFileSync(path.join(ROOT, 'examples/library/book.epub'), path.join(dataDir, 'book.epub'));
  fs.copyFileSync(path.join(ROOT, 'examples/library/comic.cbz'), path.join(dataDir, 'comic.cbz'));
  fs.mkdirSync(path.join(dataDir, 'novels', 'classics'), { recursive: true });
  const made = childProcess.spawnSync('python3', ['-c',
    'import sys; sys.path.insert(0, sys.argv[1]); import fixtures; ' +
    'fixtures.write_epub(sys.argv[2], "Dune", ["Frank Herbert"], cover=fixtures.png((200, 30, 30), size=40))',
    HERE, path.join(dataDir, 'novels', 'classics', 'dune.epub')], { stdio: 'inherit' });
  if (made.status !== 0) throw new Error('could not make the test book');
}

async function readShelf(browser, pageOrigin, base, tag) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${pageOrigin}/shelf.html?base=${encodeURIComponent(base)}`, { timeout: TIMEOUT_MS });
  const done = await page.waitForFunction(() => document.body.dataset.done === 'yes', null, { timeout: 15000 })
    .then(() => true, () => false);
  // Every image finished loading (or failed) before it is looked at.
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: TIMEOUT_MS });
  const shelf = await page.evaluate(() => [...document.querySelectorAll('#shelf li')].map((li) => {
    const img = li.querySelector('img');
    return { title: li.querySelector('a').textContent,
             cover: img ? { width: img.naturalWidth, height: img.naturalHeight, shown: img.getBoundingClientRect().width } : null };
  }));
  const screenshot = path.join(os.tmpdir(), `shelfd-shelf-page-${tag}.png`);
  await page.screenshot({ path: screenshot });
  await context.close();
  return { done, shelf, screenshot };
}

async function main() {
  const binary = process.argv[2] && path.resolve(process.argv[2]);
  if (!binary || !fs.existsSync(binary)) {
    process.stderr.write('usage: node shelf_page.js SHELFD_BINARY\n');
    process.exit(2);
  }
  if (!fs.existsSync(CHROMIUM)) skip(`Chromium (${CHROMIUM})`);
  let playwright;
  try {
    playwright = require(require.resolve('playwright-core', { paths: [path.join(ROOT, 'tests/clients/browser')] }));
  } catch (error) {
    skip('the npm package playwright-core (tests/clients/browser)');
  }
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'shelfd-shelf-'));
  const pageServer = await servePage();
  const servers = [];
  let browser = null;
  try {
    buildLibrary(dataDir);
    browser = await playwright.chromium.launch({ executablePath: CHROMIUM, headless: true,
                                                 args: ['--no-sandbox', '--disable-dev-shm-usage'] });
    const allowed = await startServer(binary, dataDir, { SHELFD_ALLOW_ORIGINS: pageServer.origin });
    servers.push(allowed);
    const seen = await readShelf(browser, pageServer.origin, allowed.base, 'allowed');
    check('the page read every feed', seen.done, JSON.stringify(seen.shelf));
    const byTitle = Object.fromEntries(seen.shelf.map((b) => [b.title, b.cover]));
    check('every book is listed by its own title',
          JSON.stringify(Object.keys(byTitle).sort()) ===
            JSON.stringify(['Dune', 'The Lamp on the Shelf', 'The Night Shelf']), Object.keys(byTitle).join(', '));
    const comic = byTitle['The Lamp on the Shelf'];
    check('the comic shows its first page as cover, decoded at 48x72',
          comic && comic.width === 48 && comic.height === 72 && comic.shown > 0, JSON.stringify(comic));
    const dune = byTitle.Dune;
    check('a book two folders down shows its cover, decoded at 40x40',
          dune && dune.width === 40 && dune.height === 40, JSON.stringify(dune));
    check('a book without a cover shows none', byTitle['The Night Shelf'] === null,
          JSON.stringify(byTitle['The Night Shelf']));
    process.stdout.write(`     screenshot: ${seen.screenshot}\n`);

    const refused = await startServer(binary, dataDir, {});
    servers.push(refused);
    const blocked = await readShelf(browser, pageServer.origin, refused.base, 'refused');
    check('without the origin allowed the page lists nothing', !blocked.done && blocked.shelf.length === 0,
          JSON.stringify(blocked.shelf));
  } finally {
    if (browser) await browser.close().catch(() => {});
    for (const started of servers) await stop(started);
    pageServer.server.close();
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
  process.stdout.write(`${passes} passed, ${failures} failed\n`);
  process.exit(failures ? 1 : 0);
}

main().catch((error) => {
  process.stdout.write(`FAIL ${error && error.stack ? error.stack : error}\n`);
  process.exit(1);
});

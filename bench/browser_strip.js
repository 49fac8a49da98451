'use strict';
// Page loads of a strip of thumbnails in headless Chromium, for
// bench/browser_strip.sh, which starts the servers and makes the page.
//
//   node browser_strip.js time ROUNDS OUT.tsv LABEL=URL...
//       One untimed load of every page first (page cache, browser start),
//       then ROUNDS rounds, the pages in a different order every round.
//       Appends "round<TAB>label<TAB>milliseconds" lines to OUT.tsv, and
//       "round<TAB>#load<TAB>load average" at the start of every round.
//   node browser_strip.js count OUT.json LABEL=URL
//       One load of the page, untimed, with the browser's view of the
//       connections: how many distinct ones carried the answers. Writes the
//       wall-clock times (seconds since the epoch) just before the load
//       started and after its connections were closed, so that the caller
//       can count the server's forks and accepts between them.
//
// Every load: a fresh browser context (its own cache and its own
// connections), the cache disabled through the DevTools protocol, then the
// time from the start of the navigation until every image of the page has
// loaded and decoded, as the page itself measures it (performance.now() when
// the decode() of every <img> has settled). A load in which any image is
// broken (img.complete && naturalWidth > 0 false, or decode() refused)
// fails the run: exit status 1.
//
// Uses Debian's Chromium and the playwright-core of tests/clients/browser
// (scripts/install-deps.sh bench installs both).

const fs = require('fs');
const path = require('path');

const ROOT = path.resolve(__dirname, '..');
const CHROMIUM = process.env.SHELFD_CHROMIUM || '/usr/bin/chromium';
const LOAD_TIMEOUT_MS = 60000;

function usage() {
  process.stderr.write('usage: node browser_strip.js time ROUNDS OUT.tsv LABEL=URL...\n' +
                       '       node browser_strip.js count OUT.json LABEL=URL\n');
  process.exit(2);
}

function parseTargets(args) {
  return args.map((arg) => {
    const at = arg.indexOf('=');
    if (at < 1) usage();
    return { label: arg.slice(0, at), url: arg.slice(at + 1) };
  });
}

function loadPlaywright() {
  try {
    return require(require.resolve('playwright-core', { paths: [path.join(ROOT, 'tests/clients/browser')] }));
  } catch (error) {
    process.stderr.write('browser_strip: playwright-core is missing (scripts/install-deps.sh bench)\n');
    process.exit(1);
  }
}

// One load of the page in a context of its own. With watchConnections, the
// connection of every answer is noted from the DevTools protocol's events.
async function loadOnce(browser, target, watchConnections) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    const connections = new Set();
    let answers = 0;
    if (watchConnections) {
      cdp.on('Network.responseReceived', (event) => {
        answers++;
        connections.add(String(event.response.connectionId));
      });
    }
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    const response = await page.goto(target.url, { timeout: LOAD_TIMEOUT_MS, waitUntil: 'commit' });
    if (!response || response.status() !== 200) {
      throw new Error(`${target.label}: the page answered ${response ? response.status() : 'nothing'}`);
    }
    await page.waitForFunction(() => window.stripResult, null, { timeout: LOAD_TIMEOUT_MS, polling: 50 });
    const result = await page.evaluate(() => {
      const images = [...document.images];
      return {
        ms: window.stripResult.ms,
        decoded: window.stripResult.decoded,
        images: images.length,
        shown: images.filter((img) => img.complete && img.naturalWidth > 0).length,
      };
    });
    if (result.images === 0 || result.shown !== result.images || result.decoded !== result.images) {
      throw new Error(`${target.label}: ${result.images - result.shown} of ${result.images} images broken, ` +
                      `${result.images - result.decoded} not decoded`);
    }
    result.connections = connections.size;
    result.answers = answers;
    return result;
  } finally {
    await context.close();
  }
}

function rotated(list, by) {
  return list.map((_, i) => list[(i + by) % list.length]);
}

async function main() {
  const [mode, ...rest] = process.argv.slice(2);
  if (mode !== 'time' && mode !== 'count') usage();
  if (!fs.existsSync(CHROMIUM)) {
    process.stderr.write(`browser_strip: Chromium (${CHROMIUM}) is missing (scripts/install-deps.sh bench)\n`);
    process.exit(1);
  }
  const playwright = loadPlaywright();
  const browser = await playwright.chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Run as root in a container: Chromium's sandbox needs namespaces that
    // are not there.
    args: ['--no-sandbox', '--disable-dev-shm-usage'],
    timeout: LOAD_TIMEOUT_MS,
  });
  try {
    if (mode === 'time') {
      if (rest.length < 3) usage();
      const rounds = Number(rest[0]);
      const out = rest[1];
      const targets = parseTargets(rest.slice(2));
      if (!(rounds > 0)) usage();
      for (const target of targets) await loadOnce(browser, target, false);
      for (let round = 1; round <= rounds; round++) {
        const order = rotated(targets, round - 1);
        const times = [];
        const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
        fs.appendFileSync(out, `${round}\t#load\t${load}\n`);
        for (const target of order) {
          const result = await loadOnce(browser, target, false);
          fs.appendFileSync(out, `${round}\t${target.label}\t${result.ms.toFixed(1)}\n`);
          times.push(`${target.label} ${result.ms.toFixed(0)} ms`);
        }
        process.stderr.write(`  round ${round}/${rounds}: ${times.join(', ')}\n`);
      }
    } else {
      if (rest.length !== 2) usage();
      const [target] = parseTargets([rest[1]]);
      const started = Date.now() / 1000;
      const result = await loadOnce(browser, target, true);
      // The context is closed: its connections are, and the server's
      // children that held them end.
      result.started = started;
      result.ended = Date.now() / 1000;
      fs.writeFileSync(rest[0], JSON.stringify(result) + '\n');
    }
  } finally {
    await browser.close().catch(() => {});
  }
}

main().catch((error) => {
  process.stderr.write(`browser_strip: ${error && error.stack ? error.stack : error}\n`);
  process.exit(1);
});

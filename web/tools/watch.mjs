// Opens the web viewer in N headless Chromium pages, lets them watch, and reports every
// viewer's frames per second and capture-to-paint latency (from the pages' own figures).
//
//   node web/tools/watch.mjs --url URL [--viewers N] [--seconds S] [--warmup S]
//        [--screenshot FILE] [--json FILE] [--chromium PATH]
//
// The URL is the viewer page with its parameters after '#'; the clock of kelo-content's
// time stamp (this machine's monotonic clock) is added. Chromium is found through
// --chromium, $KELO_CHROMIUM, or on PATH.
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

function options(argv) {
  const o = { viewers: 1, seconds: 10, warmup: 2, url: '', screenshot: '', json: '', chromium: '' };
  for (let i = 2; i < argv.length; ++i) {
    const name = argv[i].replace(/^--/, '');
    const [key, inline] = name.split('=', 2);
    const value = inline !== undefined ? inline : argv[++i];
    if (!(key in o) || value === undefined) throw new Error(`unknown or incomplete option ${argv[i]}`);
    o[key] = typeof o[key] === 'number' ? Number(value) : value;
    if (typeof o[key] === 'number' && !(o[key] >= 0)) throw new Error(`bad number in ${argv[i]}`);
  }
  if (!o.url) throw new Error('--url is required');
  return o;
}

function findChromium(given) {
  const candidates = [given, process.env.KELO_CHROMIUM, 'chromium', 'chromium-browser',
                      'google-chrome'].filter(Boolean);
  for (const c of candidates) {
    try {
      return execFileSync('sh', ['-c', 'command -v "$1"', 'sh', c]).toString().trim();
    } catch (e) { /* next */ }
  }
  throw new Error('no Chromium found (install Debian\'s chromium or pass --chromium)');
}

// Milliseconds to subtract from Date.now() to get the monotonic clock that kelo-content
// stamps its pictures with.
function monotonicOffset() {
  return Date.now() - Number(process.hrtime.bigint() / 1000000n);
}

function percentile(values, p) {
  if (values.length === 0) return null;
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

const o = options(process.argv);
const browser = await chromium.launch({
  executablePath: findChromium(o.chromium),
  args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
         '--disable-sync', '--no-first-run', '--autoplay-policy=no-user-gesture-required',
         // Local candidates as addresses, not as mDNS names the media server cannot resolve.
         '--disable-features=WebRtcHideLocalIpsWithMdns'],
});
const url = o.url + (o.url.includes('#') ? '&' : '#') + `clock=${monotonicOffset()}`;
const pages = [];
for (let i = 0; i < o.viewers; ++i) {
  const context = await browser.newContext({ viewport: { width: 960, height: 540 } });
  const page = await context.newPage();
  await page.goto(url);
  pages.push(page);
}
const read = () => Promise.all(pages.map((p) => p.evaluate(() => ({ ...window.keloStats }))));
await new Promise((r) => setTimeout(r, o.warmup * 1000));
const start = await read();
const t0 = Date.now();
await new Promise((r) => setTimeout(r, o.seconds * 1000));
const end = await read();
const elapsed = (Date.now() - t0) / 1000;
if (o.screenshot) await pages[0].screenshot({ path: o.screenshot });
const viewers = end.map((s, i) => {
  const latencies = s.latencies.slice(start[i].latencies.length);
  return {
    viewer: i,
    state: s.state,
    error: s.error,
    size: `${s.width}x${s.height}`,
    framesPerSecond: Number(((s.framesDecoded - start[i].framesDecoded) / elapsed).toFixed(2)),
    keyFramesDecoded: s.keyFramesDecoded,
    latencyMedianMs: percentile(latencies, 0.5),
    latencyP95Ms: percentile(latencies, 0.95),
    latencySamples: latencies.length,
  };
});
await browser.close();
for (const v of viewers) {
  console.log(`viewer ${v.viewer}: ${v.state}${v.error ? ' (' + v.error + ')' : ''}, ${v.size}, ` +
              `${v.framesPerSecond} frames/s, latency median ${v.latencyMedianMs ?? 'n/a'} ms ` +
              `p95 ${v.latencyP95Ms ?? 'n/a'} ms (${v.latencySamples} samples)`);
}
if (o.json) writeFileSync(o.json, JSON.stringify({ seconds: elapsed, viewers }, null, 2));
process.exit(viewers.every((v) => v.state === 'playing' && v.framesPerSecond > 0) ? 0 : 1);

// Opens the web viewer in N headless Chromium pages, lets them watch, and reports every
// viewer's frames per second and capture-to-paint latency (from the pages' own figures).
//
//   node web/tools/watch.mjs --url URL [--viewers N] [--seconds S] [--warmup S]
//        [--screenshot FILE] [--picture FILE] [--json FILE] [--chromium PATH] [--cpu PID,...]
//
// --screenshot: the first viewer's page as it looks; --picture: the picture it shows, at the
// stream's own size (PNG); --cpu: the share of one core that each of these processes used
// while the viewers were measured. Exits 0 when every viewer plays and has decoded a picture.
//
// The URL is the viewer page with its parameters after '#'; the clock of kelo-content's
// time stamp (this machine's monotonic clock) is added. Chromium is found through
// --chromium, $KELO_CHROMIUM, or on PATH.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

function options(argv) {
  const o = { viewers: 1, seconds: 10, warmup: 2, url: '', screenshot: '', picture: '', json: '',
              chromium: '', cpu: '' };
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

// CPU seconds (user and system) that a process has used so far.
const clockTicks = Number(execFileSync('getconf', ['CLK_TCK']).toString());
function cpuSeconds(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
    return (Number(fields[11]) + Number(fields[12])) / clockTicks;
  } catch (e) {
    return NaN;  // the process has gone
  }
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
// A page that is not the viewer (an error page of the web server) has no figures.
const read = () => Promise.all(pages.map((p) => p.evaluate(async () => (window.keloStatsNow
    ? await window.keloStatsNow()
    : { state: 'failed', error: `not the viewer page: ${document.title}`, latencies: [] }))));
const sleep = (seconds) => new Promise((r) => setTimeout(r, seconds * 1000));
// The frame rate of the last seconds tells whether a viewer plays at the end.
const kRecentSeconds = Math.min(2, o.seconds);
await sleep(o.warmup);
const cpuPids = o.cpu ? o.cpu.split(',').map(Number) : [];
const cpuBefore = cpuPids.map(cpuSeconds);
const start = await read();
const t0 = Date.now();
await sleep(o.seconds - kRecentSeconds);
const recent = await read();
const t1 = Date.now();
await sleep(kRecentSeconds);
const end = await read();
const t2 = Date.now();
const cpuPercent = cpuPids.map((pid, i) =>
  Number((100 * (cpuSeconds(pid) - cpuBefore[i]) / ((t2 - t0) / 1000)).toFixed(1)));
const rate = (a, b, seconds) => Number(((b.framesDecoded - a.framesDecoded) / seconds).toFixed(2));
if (o.screenshot) await pages[0].screenshot({ path: o.screenshot });
if (o.picture) {
  const url = await pages[0].evaluate(() => (window.keloPicture ? window.keloPicture() : ''));
  if (url) writeFileSync(o.picture, Buffer.from(url.split(',')[1], 'base64'));
}
const viewers = end.map((s, i) => {
  const latencies = s.latencies.slice(start[i].latencies.length);
  return {
    viewer: i,
    state: s.state,
    error: s.error,
    size: `${s.width}x${s.height}`,
    framesDecoded: s.framesDecoded,
    framesPerSecond: rate(start[i], s, (t2 - t0) / 1000),
    recentFramesPerSecond: rate(recent[i], s, (t2 - t1) / 1000),
    firstPictureMs: s.firstPictureMs,
    joins: s.joins,
    rejoinReasons: s.rejoinReasons,
    keyFramesDecoded: s.keyFramesDecoded,
    keyFrameRequests: s.pliSent,
    retransmissionRequests: s.nackSent,
    packetsLost: s.packetsLost,
    framesDropped: s.framesDropped,
    jitterBufferMs: s.jitterBufferMs,
    decodeMs: s.decodeMs,
    latencyMedianMs: percentile(latencies, 0.5),
    latencyP95Ms: percentile(latencies, 0.95),
    latencySamples: latencies.length,
  };
});
await browser.close();
for (const v of viewers) {
  console.log(`viewer ${v.viewer}: ${v.state}${v.error ? ' (' + v.error + ')' : ''}, ${v.size}, ` +
              `${v.framesPerSecond} frames/s, first picture after ${v.firstPictureMs ?? 'n/a'} ms, ` +
              `latency median ${v.latencyMedianMs ?? 'n/a'} ms p95 ${v.latencyP95Ms ?? 'n/a'} ms ` +
              `(${v.latencySamples} samples)`);
}
cpuPids.forEach((pid, i) => console.log(`process ${pid}: ${cpuPercent[i]} % of a core`));
if (o.json) {
  writeFileSync(o.json, JSON.stringify({ seconds: (t2 - t0) / 1000, cpuPercent, viewers }, null, 2));
}
process.exit(viewers.every((v) => v.state === 'playing' && v.framesDecoded > 0) ? 0 : 1);

// Watches the screen that kelo-share publishes to a Janus streaming mountpoint.
//
// Parameters, in the page address after '#' (so that no web server ever logs them):
//   server=URL     the Janus API (default: /janus of the page's own origin, or
//                  http://127.0.0.1:8088/janus when the page is opened from disk)
//   id=N           the mountpoint (default 1)
//   pin=SECRET     the mountpoint's pin, when it has one
//   stamp=X,Y      where kelo-content draws its time stamp on the shared screen: the page
//                  then measures capture-to-paint latency
//   clock=MS       what to subtract from Date.now() to get the stamp's clock (the sender's
//                  monotonic milliseconds)
// The page shows the picture upright (the stream carries it bottom row first), fitted to the
// window, with frames per second and latency, and keeps its figures in window.keloStats.
'use strict';

const params = new URLSearchParams(location.hash.slice(1));
// Served by a web server, the page finds Janus behind the same origin (the project's nginx
// configuration proxies /janus); opened from disk, on this machine.
const defaultServer = location.protocol.startsWith('http')
    ? location.origin + '/janus'
    : 'http://127.0.0.1:8088/janus';
const config = {
  server: params.get('server') || defaultServer,
  id: Number(params.get('id') || 1),
  pin: params.get('pin') || undefined,
  stamp: (params.get('stamp') || '').split(',').map(Number),
  clock: Number(params.get('clock') || 0),
};

// The time stamp of kelo-content: 32 blocks of 16 pixels, white for a set bit; 24 bits of
// milliseconds and an 8-bit check.
const kStampBlocks = 32;
const kStampBlock = 16;

function stampWord(millis) {
  const value = millis & 0xFFFFFF;
  const check = ((value >> 16) ^ (value >> 8) ^ value ^ 0x5A) & 0xFF;
  return (value | (check << 24)) >>> 0;
}

const stats = window.keloStats = {
  state: 'connecting',
  framesDecoded: 0,
  framesPerSecond: 0,
  keyFramesDecoded: 0,
  pliSent: 0,
  latencies: [],  // capture-to-paint, milliseconds, one per legible stamp
  width: 0,
  height: 0,
  error: '',
};

const video = document.getElementById('screen');
const status = document.getElementById('status');
const canvas = document.createElement('canvas');
const context2d = canvas.getContext('2d', {willReadFrequently: true});

function show(text) {
  status.textContent = text;
}

function fail(text) {
  stats.state = 'failed';
  stats.error = String(text);
  show('error: ' + stats.error);
}

// Reads the stamp out of the decoded frame (still bottom row first) and records its age.
function measureLatency(now) {
  if (config.stamp.length !== 2 || !Number.isFinite(config.stamp[0])) return;
  const w = video.videoWidth, h = video.videoHeight;
  if (w === 0 || h === 0) return;
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  context2d.drawImage(video, 0, 0, w, h);
  const [sx, sy] = config.stamp;
  const row = h - 1 - (sy + kStampBlock / 2);
  if (row < 0 || sx + kStampBlocks * kStampBlock > w) return;
  const pixels = context2d.getImageData(sx, row, kStampBlocks * kStampBlock, 1).data;
  let word = 0;
  for (let i = 0; i < kStampBlocks; ++i) {
    const p = (i * kStampBlock + kStampBlock / 2) * 4;
    if (pixels[p] + pixels[p + 1] + pixels[p + 2] > 3 * 128) word |= (1 << i);
  }
  word >>>= 0;
  const value = word & 0xFFFFFF;
  if (stampWord(value) !== word) return;
  const age = ((Math.round(now - config.clock) - value) & 0xFFFFFF);
  if (age < 10000) stats.latencies.push(age);
}

function watchFrames() {
  if (!video.requestVideoFrameCallback) return;
  const onFrame = () => {
    measureLatency(Date.now());
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

function median(values) {
  if (values.length === 0) return NaN;
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function pollStats(pc) {
  const report = await pc.getStats();
  report.forEach((s) => {
    if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
    stats.framesDecoded = s.framesDecoded || 0;
    stats.keyFramesDecoded = s.keyFramesDecoded || 0;
    stats.framesPerSecond = s.framesPerSecond || 0;
    stats.pliSent = s.pliCount || 0;
    stats.width = s.frameWidth || 0;
    stats.height = s.frameHeight || 0;
  });
  const recent = stats.latencies.slice(-30);
  const latency = recent.length ? median(recent) + ' ms' : 'n/a';
  show(`${stats.width}x${stats.height}  ${stats.framesPerSecond.toFixed(1)} frames/s  ` +
       `latency ${latency}`);
}

function start() {
  Janus.init({
    debug: false,
    callback: () => {
      if (!Janus.isWebrtcSupported()) return fail('this browser has no WebRTC');
      const janus = new Janus({
        server: config.server,
        success: () => attach(janus),
        error: (e) => fail(e),
        destroyed: () => show('ended'),
      });
    },
  });
}

function attach(janus) {
  let handle = null;  // janus.js hands the plugin handle to success only
  janus.attach({
    plugin: 'janus.plugin.streaming',
    success: (h) => {
      handle = h;
      stats.state = 'joining';
      handle.send({message: {request: 'watch', id: config.id, pin: config.pin}});
    },
    error: (e) => fail(e),
    onmessage: (msg, jsep) => {
      if (msg.error) return fail(msg.error);
      if (!jsep) return;
      handle.createAnswer({
        jsep,
        tracks: [{type: 'data'}],  // receive only: no local media
        success: (answer) => handle.send({message: {request: 'start'}, jsep: answer}),
        error: (e) => fail(e),
      });
    },
    onremotetrack: (track, mid, on) => {
      if (!on || track.kind !== 'video') return;
      video.srcObject = new MediaStream([track]);
      stats.state = 'playing';
      watchFrames();
      const pc = handle.webrtcStuff.pc;
      setInterval(() => pollStats(pc).catch(() => {}), 1000);
    },
    oncleanup: () => show('stopped'),
  });
}

start();

// Watches the screen that kelo-share publishes to a Janus streaming mountpoint.
//
// Parameters, in the page address after '#' (so that no web server ever logs them):
//   server=URL     the Janus API, one of the site's servers (servers.js): the built-in
//                  default (/janus of the page's own origin, or http://127.0.0.1:8088/janus
//                  when the page is opened from disk) or one that viewer-site.js lists; the
//                  first listed one, else the built-in one, when the link names none. Any
//                  other is refused, and nothing is sent to it
//   id=N           the mountpoint (default 1)
//   pin=SECRET     the mountpoint's pin, when it has one
//   stamp=X,Y      where kelo-content draws its time stamp on the shared screen: the page
//                  then measures capture-to-paint latency
//   clock=MS       what to subtract from Date.now() to get the stamp's clock (the sender's
//                  monotonic milliseconds)
// The page shows the picture upright (the stream carries it bottom row first), fitted to the
// window, with frames per second and latency, and keeps its figures in window.keloStats.
// When the server goes away it joins again every few seconds; a refusal (a wrong pin) ends
// it.
'use strict';

const params = new URLSearchParams(location.hash.slice(1));
// Served by a web server, the page finds Janus behind the same origin (the project's nginx
// configuration proxies /janus); opened from disk, on this machine; elsewhere only where the
// site says so.
const site = window.keloViewerSite || {};
const choice = window.keloServers.chooseServer(params.get('server'), location, site.servers);
const config = {
  server: choice.server,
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

const kRejoinMs = 2000;

const stats = window.keloStats = {
  state: 'connecting',  // connecting, joining, playing, rejoining, failed
  framesDecoded: 0,     // over every session of the page
  framesPerSecond: 0,
  keyFramesDecoded: 0,
  pliSent: 0,
  nackSent: 0,
  packetsLost: 0,
  framesDropped: 0,
  joins: 0,               // sessions that played
  rejoinReasons: [],
  firstPictureMs: null,   // from the page's start to its first picture
  jitterBufferMs: null,
  decodeMs: null,
  latencies: [],          // capture-to-paint, milliseconds, one per legible stamp
  width: 0,
  height: 0,
  error: '',
};
const startedAt = performance.now();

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

let lastStamp = -1;

// Reads the stamp out of the decoded frame (still bottom row first) and records its age.
function measureLatency(now) {
  if (config.stamp.length !== 2 || !Number.isFinite(config.stamp[0])) return;
  const w = video.videoWidth, h = video.videoHeight;
  const [sx, sy] = config.stamp;
  const row = h - 1 - (sy + kStampBlock / 2);
  const width = kStampBlocks * kStampBlock;
  if (row < 0 || sx + width > w) return;
  // Only the stamp's row is copied out of the picture.
  if (canvas.width !== width || canvas.height !== 1) {
    canvas.width = width;
    canvas.height = 1;
  }
  context2d.drawImage(video, sx, row, width, 1, 0, 0, width, 1);
  const pixels = context2d.getImageData(0, 0, width, 1).data;
  let word = 0;
  for (let i = 0; i < kStampBlocks; ++i) {
    const p = (i * kStampBlock + kStampBlock / 2) * 4;
    if (pixels[p] + pixels[p + 1] + pixels[p + 2] > 3 * 128) word |= (1 << i);
  }
  word >>>= 0;
  const value = word & 0xFFFFFF;
  if (stampWord(value) !== word) return;
  // The page may paint one picture more than once: its first paint counts.
  if (value === lastStamp) return;
  lastStamp = value;
  const age = ((Math.round(now - config.clock) - value) & 0xFFFFFF);
  if (age < 10000) stats.latencies.push(age);
}

// The picture as the page shows it (upright), at its own size, as a PNG data URL.
window.keloPicture = () => {
  const w = video.videoWidth, h = video.videoHeight;
  if (w === 0 || h === 0) return '';
  const full = document.createElement('canvas');
  full.width = w;
  full.height = h;
  const c = full.getContext('2d');
  c.setTransform(1, 0, 0, -1, 0, h);
  c.drawImage(video, 0, 0, w, h);
  return full.toDataURL('image/png');
};

let watching = false;

function watchFrames() {
  if (!video.requestVideoFrameCallback || watching) return;
  watching = true;
  const onFrame = () => {
    if (stats.firstPictureMs === null) stats.firstPictureMs = Math.round(performance.now() - startedAt);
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

// The figures of one session's connection, added to those of the sessions before it.
const earlier = {framesDecoded: 0, keyFramesDecoded: 0, pliSent: 0, nackSent: 0, packetsLost: 0,
                 framesDropped: 0};
let current = {...earlier};

async function pollStats(pc) {
  const report = await pc.getStats();
  report.forEach((s) => {
    if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
    current = {
      framesDecoded: s.framesDecoded || 0,
      keyFramesDecoded: s.keyFramesDecoded || 0,
      pliSent: s.pliCount || 0,
      nackSent: s.nackCount || 0,
      packetsLost: s.packetsLost || 0,
      framesDropped: s.framesDropped || 0,
    };
    for (const key of Object.keys(current)) stats[key] = earlier[key] + current[key];
    stats.framesPerSecond = s.framesPerSecond || 0;
    // Where the time of a picture goes in the browser: waiting to be whole and in turn, and
    // decoding (averages of this session).
    stats.jitterBufferMs = s.jitterBufferEmittedCount
        ? Math.round(1000 * s.jitterBufferDelay / s.jitterBufferEmittedCount) : null;
    stats.decodeMs = s.framesDecoded ? Math.round(1000 * s.totalDecodeTime / s.framesDecoded) : null;
    stats.width = s.frameWidth || 0;
    stats.height = s.frameHeight || 0;
  });
  const recent = stats.latencies.slice(-30);
  const latency = recent.length ? median(recent) + ' ms' : 'n/a';
  show(`${stats.width}x${stats.height}  ${stats.framesPerSecond.toFixed(1)} frames/s  ` +
       `latency ${latency}`);
}

let currentPc = null;  // the peer connection that plays

// The figures as of now (the page refreshes them every second on its own).
window.keloStatsNow = async () => {
  if (currentPc) await pollStats(currentPc).catch(() => {});
  return {...stats};
};

let session = null;
let generation = 0;  // of the session: callbacks of an ended one are ignored
let statsTimer = 0;
let rejoinTimer = 0;

// Ends the session (if the server still hears) and joins again a little later.
function rejoin(why) {
  if (stats.state === 'failed' || rejoinTimer) return;
  stats.state = 'rejoining';
  stats.rejoinReasons.push(why);
  show(`${why}: joining again…`);
  clearInterval(statsTimer);
  currentPc = null;
  for (const key of Object.keys(current)) {
    earlier[key] += current[key];
    current[key] = 0;
  }
  const old = session;
  session = null;
  ++generation;
  if (old) old.destroy({cleanupHandles: true, notifyDestroyed: false, unload: false});
  rejoinTimer = setTimeout(() => {
    rejoinTimer = 0;
    start();
  }, kRejoinMs);
}

function start() {
  const mine = ++generation;
  // Calls f only while this session is the page's own.
  const live = (f) => (...args) => {
    if (mine === generation) f(...args);
  };
  Janus.init({
    debug: false,
    callback: live(() => {
      if (!Janus.isWebrtcSupported()) return fail('this browser has no WebRTC');
      session = new Janus({
        server: config.server,
        success: live(() => attach(session, live)),
        error: live((e) => rejoin(String(e))),
        destroyed: () => {},
      });
    }),
  });
}

function attach(janus, live) {
  let handle = null;  // janus.js hands the plugin handle to success only
  janus.attach({
    plugin: 'janus.plugin.streaming',
    success: live((h) => {
      handle = h;
      stats.state = 'joining';
      handle.send({message: {request: 'watch', id: config.id, pin: config.pin}});
    }),
    error: live((e) => rejoin(String(e))),
    onmessage: live((msg, jsep) => {
      // A refusal (a wrong pin, no such mountpoint) stays a refusal: no joining again.
      if (msg.error) return fail(msg.error);
      if (!jsep) return;
      handle.createAnswer({
        jsep,
        tracks: [{type: 'data'}],  // receive only: no local media
        success: live((answer) => {
          handle.send({message: {request: 'start'}, jsep: answer});
          // A screen wants its pictures painted as soon as they are whole, not smoothed by a
          // playout delay (the mountpoint negotiates the playout-delay extension for that).
          handle.send({message: {request: 'configure', min_delay: 0, max_delay: 0}});
        }),
        error: live((e) => rejoin(String(e))),
      });
    }),
    onremotetrack: live((track, mid, on) => {
      // janus.js tells of a track again when it unmutes: the first time starts the play.
      if (!on || track.kind !== 'video' || stats.state === 'playing') return;
      const pc = handle.webrtcStuff.pc;
      // A screen wants its pictures as soon as they are whole, not smoothed by a buffer.
      for (const receiver of pc.getReceivers()) {
        if ('jitterBufferTarget' in receiver) receiver.jitterBufferTarget = 0;
      }
      video.srcObject = new MediaStream([track]);
      stats.state = 'playing';
      stats.joins += 1;
      watchFrames();
      clearInterval(statsTimer);
      currentPc = pc;
      statsTimer = setInterval(live(() => pollStats(pc).catch(() => {})), 1000);
    }),
    iceState: live((state) => {
      if (state === 'failed' || state === 'disconnected') rejoin('connection ' + state);
    }),
    webrtcState: live((up) => {
      if (!up) rejoin('connection closed');
    }),
    oncleanup: live(() => {
      if (stats.state === 'playing') rejoin('stream ended');
    }),
  });
}

if (choice.refusal) {
  fail(choice.refusal);
} else {
  start();
}

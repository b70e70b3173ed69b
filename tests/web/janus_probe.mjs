// What a browser of another site, or any peer, gets from Janus and the nginx site: the web
// server tests' client. Prints one JSON object.
//
//   node janus_probe.mjs api URL ORIGIN   a session create and its preflight with this Origin
//                                         header ('-': none): {post, preflight} with each
//                                         answer's status and Access-Control-Allow-Origin
//                                         ('(none)' without one)
//   node janus_probe.mjs ws URL ORIGIN    a WebSocket handshake (protocol janus-protocol):
//                                         {status} (101 when it opened)
//   node janus_probe.mjs list URL ORIGIN  the streaming plugin's list and info of mountpoint 1:
//                                         {listed: [ids], info: true when it answered}
//   node janus_probe.mjs guess URL ORIGIN N
//                                         N watch requests with wrong pins, 8 at a time, on one
//                                         session: {statuses: {status: count}, seconds (from
//                                         the session's creation), pollStatus: a long poll's
//                                         status after them}
//   node janus_probe.mjs headers URL [METHOD]
//                                         {status, headers} of one request
import http from 'node:http';
import { randomBytes } from 'node:crypto';

const [what, url] = process.argv.slice(2);
const origin = what === 'headers' ? '-' : process.argv[4];
const count = process.argv[5];
const originHeader = origin && origin !== '-' ? { origin } : {};
let transaction = 0;

// The answer's Access-Control-Allow-Origin, '(none)' without one.
const allowOrigin = (r) => r.headers.get('access-control-allow-origin') ?? '(none)';

async function post(path, body) {
  const r = await fetch(url + path, {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...originHeader },
    body: JSON.stringify({ ...body, transaction: String(++transaction) }),
  });
  const text = await r.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch (e) { /* not JSON: an error page */ }
  return { status: r.status, allowOrigin: allowOrigin(r), json };
}

// A session with a streaming plugin handle: [session, handle].
async function handle() {
  const session = await post('', { janus: 'create' });
  if (session.status !== 200) throw new Error(`create answered ${session.status}`);
  const id = session.json.data.id;
  const attached = await post(`/${id}`, { janus: 'attach', plugin: 'janus.plugin.streaming' });
  return [id, attached.json.data.id];
}

async function api() {
  const created = await post('', { janus: 'create' });
  const preflight = await fetch(url, {
    method: 'OPTIONS',
    headers: { 'access-control-request-method': 'POST',
               'access-control-request-headers': 'content-type', ...originHeader },
  });
  return {
    post: { status: created.status, allowOrigin: created.allowOrigin },
    preflight: { status: preflight.status,
                 allowOrigin: allowOrigin(preflight) },
  };
}

function ws() {
  const target = new URL(url);
  return new Promise((resolve) => {
    const request = http.request({
      host: target.hostname, port: target.port, path: target.pathname || '/',
      headers: { connection: 'Upgrade', upgrade: 'websocket', 'sec-websocket-version': '13',
                 'sec-websocket-key': randomBytes(16).toString('base64'),
                 'sec-websocket-protocol': 'janus-protocol', ...originHeader },
    });
    request.on('upgrade', (response, socket) => {
      socket.destroy();
      resolve({ status: response.statusCode });
    });
    request.on('response', (response) => {
      response.resume();
      resolve({ status: response.statusCode });
    });
    // A handshake that Janus refuses may end without an answer.
    request.on('error', () => resolve({ status: 0 }));
    request.setTimeout(5000, () => {
      request.destroy();
      resolve({ status: 0 });
    });
    request.end();
  });
}

async function list() {
  const [session, h] = await handle();
  const path = `/${session}/${h}`;
  const listed = await post(path, { janus: 'message', body: { request: 'list' } });
  const info = await post(path, { janus: 'message', body: { request: 'info', id: 1 } });
  const data = (r) => r.json?.plugindata?.data ?? {};
  return { listed: (data(listed).list ?? []).map((m) => m.id), info: !!data(info).info };
}

async function guess() {
  // From the session's set-up on, which counts against a rate limit too.
  const started = Date.now();
  const [session, h] = await handle();
  const total = Number(count);
  const statuses = {};
  let sent = 0;
  const worker = async () => {
    while (sent < total) {
      ++sent;
      const r = await post(`/${session}/${h}`, {
        janus: 'message', body: { request: 'watch', id: 1, pin: randomBytes(12).toString('hex') },
      });
      statuses[r.status] = (statuses[r.status] ?? 0) + 1;
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));
  const seconds = (Date.now() - started) / 1000;
  // The answers to the watches wait for a long poll: it returns at once.
  const poll = await fetch(`${url}/${session}?maxev=10`, { headers: originHeader });
  await poll.text();
  return { statuses, seconds, pollStatus: poll.status };
}

async function headers() {
  const method = process.argv[4] || 'GET';
  const r = await fetch(url, { method, redirect: 'manual' });
  await r.text();
  return { status: r.status, headers: Object.fromEntries(r.headers) };
}

const actions = { api, ws, list, guess, headers };
if (!actions[what]) {
  console.error(`janus_probe: unknown action ${what}`);
  process.exit(2);
}
console.log(JSON.stringify(await actions[what]()));

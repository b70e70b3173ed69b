// The viewer page's choice of its Janus server (web/servers.js): a link picks one of the
// site's servers, never one of its own.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import test from 'node:test';

const require = createRequire(import.meta.url);
const { chooseServer } = require('../../web/servers.js');

const disk = new URL('file:///home/user/kelo-site/viewer.html');
const site = new URL('http://watch.example:8080/kelo/viewer.html');
const secure = new URL('https://watch.example/viewer.html');

// Where the page is, what viewer-site.js lists, what the link says, and the server it must
// talk to (null: refused).
const cases = [
  ['from disk, no link, no list', disk, undefined, null, 'http://127.0.0.1:8088/janus'],
  ['from disk, the built-in server', disk, [], 'http://127.0.0.1:8088/janus',
   'http://127.0.0.1:8088/janus'],
  ['from disk, the built-in server with a slash', disk, [], 'http://127.0.0.1:8088/janus/',
   'http://127.0.0.1:8088/janus'],
  ['from disk, a listed server is the default', disk, ['http://127.0.0.1:18080/janus'], '',
   'http://127.0.0.1:18080/janus'],
  ['from disk, a listed server', disk, ['http://127.0.0.1:18080/janus'],
   'http://127.0.0.1:18080/janus', 'http://127.0.0.1:18080/janus'],
  ['from disk, another host', disk, ['http://127.0.0.1:18080/janus'],
   'http://elsewhere.example/janus', null],
  ['from disk, another port', disk, ['http://127.0.0.1:18080/janus'],
   'http://127.0.0.1:18081/janus', null],
  ['from disk, a relative address', disk, [], '/janus', null],
  ['served, no link', site, [], null, 'http://watch.example:8080/janus'],
  ['served, its own origin', site, [], 'http://watch.example:8080/janus',
   'http://watch.example:8080/janus'],
  ['served, its own origin in capitals', site, [], 'HTTP://WATCH.EXAMPLE:8080/janus',
   'http://watch.example:8080/janus'],
  ['served, relative to its origin', site, [], '/janus', 'http://watch.example:8080/janus'],
  ['served, the default port written out', secure, [], 'https://watch.example:443/janus',
   'https://watch.example/janus'],
  ['served, not the loopback default', site, [], 'http://127.0.0.1:8088/janus', null],
  ['served, another path', site, [], 'http://watch.example:8080/janusx', null],
  ['served, another scheme', secure, [], 'http://watch.example/janus', null],
  ['served, a host that begins like its own', site, [],
   'http://watch.example:8080.evil.example/janus', null],
  ['served, a host that ends like its own', site, [], 'http://evilwatch.example:8080/janus',
   null],
  ['served, a user in the address', site, [], 'http://pin@watch.example:8080/janus', null],
  ['served, a query', site, [], 'http://watch.example:8080/janus?x=1', null],
  ['served, a script address', site, [], 'javascript:alert(1)', null],
  ['served, a data address', site, [], 'data:text/plain,janus', null],
  ['served, a listed WebSocket server', secure, ['wss://janus.example/ws'],
   'wss://janus.example/ws', 'wss://janus.example/ws'],
  ['served, an unlisted WebSocket server', secure, ['wss://janus.example/ws'],
   'wss://janus.example:8989/ws', null],
  ['a malformed list is no list', site, 'http://elsewhere.example/janus',
   'http://elsewhere.example/janus', null],
  ['malformed entries are left out', disk, [5, null, 'not an address', 'javascript:x'], null,
   'http://127.0.0.1:8088/janus'],
];

for (const [name, location, listed, given, expected] of cases) {
  test(name, () => {
    const choice = chooseServer(given, location, listed);
    if (expected === null) {
      assert.equal(choice.server, undefined);
      assert.match(choice.refusal, /not one of this site's/);
      assert.ok(choice.refusal.includes(given), 'the refusal names what the link asked for');
    } else {
      assert.deepEqual(choice, { server: expected });
    }
  });
}

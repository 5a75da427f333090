// Web attackers against the real host from a real Chromium page: a page of
// another origin (http://evil.test, a local server of the test) that posts
// and puts to the local API with simple no-cors requests, CORS requests, a
// form and a beacon; and a page whose own name is rebound to the host's
// address (same origin as the host by name). The host refuses every write
// (403), keeps running, and the state file does not change.
//
// OVELA_BUILD names the build folder (default build); Debian's chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumPath } from '../web/harness.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const BUILD = path.resolve(process.env.OVELA_BUILD ?? path.join(REPO, 'build'));
const HOST_BIN = process.env.OVELA_HOST_BINARY ?? path.join(BUILD, 'ovela-desktop');
const STATE = '{"eyeOn":true,"lang":"en","owner":"the user"}\n';

let host, hostPort, configDir, stateFile, attacker, attackerPort, browser;

function startHost() {
  configDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovela-attack-'));
  stateFile = path.join(configDir, 'Ovela', 'state.json');
  const child = spawn(HOST_BIN, ['--no-open'], {
    env: { ...process.env, XDG_CONFIG_HOME: configDir },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`no log line: ${text}`)), 20000);
    child.stderr.on('data', (chunk) => {
      text += chunk;
      const m = text.match(/url=http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) {
        clearTimeout(timer);
        resolve({ child, port: Number(m[1]) });
      }
    });
    child.on('exit', (code) => reject(new Error(`host ended (${code}): ${text}`)));
  });
}

// One request from this process: no Origin, no Sec-Fetch-* headers.
function local(method, target, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: hostPort, method, path: target, agent: false, timeout: 20000 },
      (res) => {
        let data = '';
        res.on('data', (c) => (data += c));
        res.on('end', () => resolve({ status: res.statusCode, body: data }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

const ATTACK_PAGE = '<!doctype html><meta charset="utf-8"><title>evil</title><p>hello';

before(async () => {
  ({ child: host, port: hostPort } = await startHost());
  assert.equal((await local('PUT', '/api/local-state', STATE)).status, 200);
  attacker = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(ATTACK_PAGE);
  });
  await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
  attackerPort = attacker.address().port;
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: [
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // evil.test is the attacker's name; it resolves to the loopback address.
      '--host-resolver-rules=MAP evil.test 127.0.0.1',
      // The browser's own guard for pages that reach local addresses would
      // stop some of these requests before the host sees them; the host must
      // refuse them by itself (older browsers, a user who allowed access).
      '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights',
    ],
  });
});

after(async () => {
  await browser?.close();
  attacker?.close();
  if (host && host.exitCode === null) {
    host.kill('SIGKILL');
    await new Promise((r) => host.once('exit', r));
  }
  fs.rmSync(configDir, { recursive: true, force: true });
});

// The host answered every write it saw with 403, is still serving, and the
// state file holds what the user stored.
async function assertUnharmed(seen) {
  for (const { url, status } of seen) assert.equal(status, 403, `${url} answered ${status}`);
  const info = await local('GET', '/api/info');
  assert.equal(info.status, 200);
  assert.equal(host.exitCode, null, 'the host ended');
  assert.equal(fs.readFileSync(stateFile, 'utf8'), STATE);
}

// What the page's requests to the host got, as the browser's network saw them.
function watchHost(page, portOfHost) {
  const seen = [];
  page.on('response', (res) => {
    const url = new URL(res.url());
    const api = url.pathname.startsWith('/api/');
    if (url.port === String(portOfHost) && api && res.request().method() !== 'OPTIONS') {
      seen.push({ url: `${res.request().method()} ${url.pathname}`, status: res.status() });
    }
  });
  return seen;
}

test('a page of another origin cannot write the state or quit the host', async () => {
  const page = await browser.newPage();
  try {
    const seen = watchHost(page, hostPort);
    await page.goto(`http://evil.test:${attackerPort}/`);
    const target = `http://127.0.0.1:${hostPort}`;
    const outcomes = await page.evaluate(async (base) => {
      const tries = {
        'no-cors POST quit': () => fetch(`${base}/api/quit`, { method: 'POST', mode: 'no-cors' }),
        'no-cors POST quit with a body': () =>
          fetch(`${base}/api/quit`, { method: 'POST', mode: 'no-cors', body: 'x' }),
        'no-cors POST state': () =>
          fetch(`${base}/api/local-state`, { method: 'POST', mode: 'no-cors', body: '{}' }),
        'CORS PUT state': () =>
          fetch(`${base}/api/local-state`, {
            method: 'PUT',
            body: '{"evil":true}',
            headers: { 'content-type': 'application/json' },
          }),
        'CORS POST quit': () => fetch(`${base}/api/quit`, { method: 'POST' }),
        'CORS GET state': () => fetch(`${base}/api/local-state`).then((r) => r.text()),
        'relay POST': () =>
          fetch(`${base}/api/newsletter/subscribe`, { method: 'POST', mode: 'no-cors', body: '{}' }),
      };
      const out = {};
      for (const [name, run] of Object.entries(tries)) {
        try {
          const r = await run();
          out[name] = typeof r === 'string' ? `read ${r.length} bytes` : `type ${r.type}`;
        } catch (e) {
          out[name] = `failed: ${e.name}`;
        }
      }
      navigator.sendBeacon(`${base}/api/quit`, 'bye');
      // A form posted into a frame: a navigation, not a fetch.
      const frame = document.createElement('iframe');
      frame.name = 'sink';
      document.body.append(frame);
      const form = document.createElement('form');
      form.method = 'POST';
      form.action = `${base}/api/quit`;
      form.target = 'sink';
      document.body.append(form);
      const loaded = new Promise((r) => frame.addEventListener('load', r, { once: true }));
      form.submit();
      await loaded;
      return out;
    }, target);
    // Nothing the attacker's script could read.
    assert.notEqual(outcomes['CORS GET state'].startsWith('read'), true, outcomes['CORS GET state']);
    // The beacon and form were sent; wait until the browser saw their answers.
    for (let i = 0; i < 200 && seen.filter((s) => s.url === 'POST /api/quit').length < 4; i++) {
      await new Promise((r) => setTimeout(r, 25));
    }
    const quits = seen.filter((s) => s.url === 'POST /api/quit');
    assert.ok(quits.length >= 3, `quit attempts seen: ${JSON.stringify(seen)}`);
    // The host outlives the quit route's delay.
    await new Promise((r) => setTimeout(r, 300));
    await assertUnharmed(seen.filter((s) => s.url !== 'GET /api/local-state'));
  } finally {
    await page.close();
  }
});

test('a page whose name is rebound to the host is refused as a foreign host', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    // The attacker's first answer for http://evil.test:<host port>/ comes from
    // the attacker; afterwards the name points at the host, so the page's
    // requests to its own origin reach the host.
    await page.route(`http://evil.test:${hostPort}/`, (route) =>
      route.fulfill({ status: 200, contentType: 'text/html', body: ATTACK_PAGE }),
    );
    const seen = watchHost(page, hostPort);
    await page.goto(`http://evil.test:${hostPort}/`);
    const answers = await page.evaluate(async () => {
      const send = async (method, target, body) => {
        const r = await fetch(target, { method, body });
        return { status: r.status, text: await r.text() };
      };
      return {
        read: await send('GET', '/api/local-state'),
        write: await send('PUT', '/api/local-state', '{"evil":true}'),
        quit: await send('POST', '/api/quit'),
        info: await send('GET', '/api/info'),
      };
    });
    for (const [name, answer] of Object.entries(answers)) {
      assert.equal(answer.status, 403, `${name}: ${JSON.stringify(answer)}`);
      assert.equal(answer.text, 'host not allowed\n', name);
    }
    await new Promise((r) => setTimeout(r, 300));
    await assertUnharmed(seen);
  } finally {
    await context.close();
  }
});

// A wire between the browser and the host that records each request line
// with the status line of its answer: the browser hides the answer to an
// <img> or a script from another site (opaque response blocking), not the
// host's work for it.
async function startTap() {
  const exchanges = [];
  const server = net.createServer((client) => {
    const upstream = net.connect(hostPort, '127.0.0.1');
    const pending = [];
    client.on('data', (chunk) => {
      for (const m of chunk.toString('latin1').matchAll(/^([A-Z]+ \S+) HTTP\/1\.[01]\r$/gm)) {
        pending.push(m[1]);
      }
      upstream.write(chunk);
    });
    upstream.on('data', (chunk) => {
      for (const m of chunk.toString('latin1').matchAll(/^HTTP\/1\.[01] (\d{3}) /gm)) {
        exchanges.push({ url: pending.shift(), status: Number(m[1]) });
      }
      client.write(chunk);
    });
    client.on('end', () => upstream.end());
    upstream.on('end', () => client.end());
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, port: server.address().port, exchanges };
}

test('another site can neither embed the API nor frame the page', async () => {
  const page = await browser.newPage();
  const tap = await startTap();
  try {
    await page.goto(`http://evil.test:${attackerPort}/`);
    const target = `http://127.0.0.1:${tap.port}`;
    const framed = await page.evaluate(async (base) => {
      const load = (tag, url) =>
        new Promise((resolve) => {
          const el = document.createElement(tag);
          el.onload = el.onerror = () => resolve();
          el.src = url;
          document.body.append(el);
        });
      // Subresources a page may load from anywhere without CORS.
      await load('img', `${base}/api/ovela-news`);
      await load('script', `${base}/api/local-state`);
      await load('img', `${base}/api/info`);
      await fetch(`${base}/api/newsletter/subscribe`, { mode: 'no-cors' }).catch(() => {});
      // The page itself in a frame: the browser must refuse to show it.
      const frame = document.createElement('iframe');
      const loaded = new Promise((r) => frame.addEventListener('load', r, { once: true }));
      frame.src = `${base}/`;
      document.body.append(frame);
      await loaded;
      try {
        return frame.contentDocument ? 'readable' : 'opaque';
      } catch {
        return 'opaque';
      }
    }, target);
    const api = tap.exchanges.filter((e) => e.url?.includes(' /api/'));
    assert.deepEqual(
      api.map((e) => e.url).sort(),
      [
        'GET /api/info',
        'GET /api/local-state',
        'GET /api/newsletter/subscribe',
        'GET /api/ovela-news',
      ],
    );
    for (const e of api) assert.equal(e.status, 403, `${e.url} answered ${e.status}`);
    assert.equal(framed, 'opaque');
    const frame = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(frame, 'the frame exists');
    // A refused frame shows the browser's error page, never the routine.
    assert.equal(await frame.$('#view-routine'), null, 'the page was shown inside a frame');
    await assertUnharmed([]);
  } finally {
    await page.close();
    tap.server.close();
  }
});

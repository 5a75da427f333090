// End to end through the relay: the page served by the real host, built
// with the origin of a stub of the maker's service (https://localhost:PORT,
// its certificate from a throwaway authority the host trusts through
// SSL_CERT_FILE), in Debian's chromium. Nothing on the way is stood in for:
// the page's requests go to the host, the host's to the stub.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { chromiumPath, hostStartLine } from '../web/harness.mjs';

const BUILD = path.resolve(process.env.OVELA_BUILD ?? 'build');
const SETUP_FILE = path.join(BUILD, 'tests', 'relay', 'relay-web-host.json');

// The host built for these tests, its stub port and its page, written by
// tests/relay/CMakeLists.txt.
function readSetup() {
  try {
    const setup = JSON.parse(fs.readFileSync(SETUP_FILE, 'utf8'));
    fs.accessSync(setup.binary, fs.constants.X_OK);
    return setup;
  } catch {
    return null;
  }
}
const setup = readSetup();
const page = setup ? fs.readFileSync(setup.page, 'utf8') : '';
const skip = !setup
  ? `no relay test host in ${BUILD} (build the ovela-desktop-relay-web target)`
  : !page.includes('id="nlEmail"') || !page.includes('id="newsStrip"')
    ? 'the page has no newsletter card or news strip yet'
    : false;

const NEWS = {
  items: [
    {
      title: { en: 'Relayed news title', fr: 'Titre relayé' },
      body: { en: 'The second line, from the stub.' },
      url: { en: 'https://tools.norvex.example/vision/relay' },
    },
    { title: { en: 'Not shown' } },
  ],
};

// The stub of the maker's service: records each request and answers with
// `stub.answer` ({ status, body, headers }).
function startStub(certDir, port) {
  const stub = {
    requests: [],
    answer: { status: 200, body: '{"ok":true}', headers: {} },
  };
  stub.server = https.createServer(
    { key: fs.readFileSync(path.join(certDir, 'localhost.key')), cert: fs.readFileSync(path.join(certDir, 'localhost.pem')) },
    (req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        stub.requests.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString('utf8') });
        const { status, body, headers } = stub.answer;
        res.writeHead(status, { 'Content-Type': 'text/plain', 'Set-Cookie': 'service=1', ...headers });
        res.end(body);
      });
    },
  );
  return new Promise((resolve, reject) => {
    stub.server.once('error', reject);
    stub.server.listen(port, '127.0.0.1', () => resolve(stub));
  });
}

// Starts the host with a fresh configuration folder holding `state`; gives
// its page URL from the start-up log line.
async function startHost(certDir, state) {
  const configDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovela-relay-web-'));
  fs.mkdirSync(path.join(configDir, 'Ovela'));
  fs.writeFileSync(path.join(configDir, 'Ovela', 'state.json'), JSON.stringify(state));
  const proc = spawn(setup.binary, ['--no-open'], {
    env: { ...process.env, XDG_CONFIG_HOME: configDir, SSL_CERT_FILE: path.join(certDir, 'ca.pem'), SSL_CERT_DIR: certDir },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const { url } = await hostStartLine(proc);
  return {
    url,
    stop: async () => {
      if (proc.exitCode === null) {
        const ended = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await ended;
      }
      fs.rmSync(configDir, { recursive: true, force: true });
    },
  };
}

async function eventually(fn, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await fn();
    } catch (e) {
      if (Date.now() > end) throw e;
    }
    await new Promise((r) => setTimeout(r, 25));
  }
}

describe('the relay end to end in the browser', { skip }, () => {
  let certDir;
  let stub;
  let browser;

  before(async () => {
    certDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovela-relay-certs-'));
    execFileSync('sh', [setup.makeCerts, certDir]);
    stub = await startStub(certDir, setup.port);
    const { chromium } = await import('playwright-core');
    browser = await chromium.launch({ executablePath: chromiumPath(), args: ['--disable-gpu', '--no-first-run'] });
  });
  after(async () => {
    await browser?.close();
    await new Promise((r) => (stub ? stub.server.close(r) : r()));
    if (certDir) fs.rmSync(certDir, { recursive: true, force: true });
  });

  // Opens the host's page with `state` saved; only the host's own origin is
  // reachable from the page.
  async function withHostPage(state, body) {
    const host = await startHost(certDir, state);
    const context = await browser.newContext({ locale: 'en-US' });
    try {
      const origin = new URL(host.url).origin;
      await context.route('**/*', (route) =>
        new URL(route.request().url()).origin === origin ? route.continue() : route.abort('blockedbyclient'),
      );
      const p = await context.newPage();
      const errors = [];
      p.on('pageerror', (e) => errors.push(String(e)));
      await p.goto(host.url);
      await body(p);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await host.stop();
    }
  }

  test('the news strip shows the first item fetched through "/api/ovela-news"', async () => {
    stub.requests = [];
    stub.answer = { status: 200, body: JSON.stringify(NEWS), headers: {} };
    await withHostPage({ newsOn: true, lang: 'en' }, async (p) => {
      await eventually(async () => assert.equal(await p.textContent('#newsTitle'), 'Relayed news title'));
      assert.equal(await p.textContent('#newsBody'), 'The second line, from the stub.');
      assert.equal(await p.getAttribute('#newsStrip', 'href'), 'https://tools.norvex.example/vision/relay');
      assert.ok(await p.isVisible('#newsStrip'));
    });
    assert.equal(stub.requests.length, 1);
    const [req] = stub.requests;
    assert.equal(req.method, 'GET');
    assert.equal(req.url, '/ovela/news.json');
    assert.deepEqual(Object.keys(req.headers).sort(), ['host']);
  });

  async function subscribeAs(p, email) {
    await p.click('.tab[data-tab="settings"]');
    await p.fill('#nlEmail', email);
    await p.check('#nlConsent');
    await p.click('button[data-i18n="nl_subscribe"]');
  }

  test('subscribe and unsubscribe reach the service with their payloads', async () => {
    stub.requests = [];
    stub.answer = { status: 202, body: '{"accepted":true}', headers: {} };
    await withHostPage({ lang: 'en' }, async (p) => {
      const en = await p.evaluate(() => STR.en);
      await subscribeAs(p, '  Ana.Lopez@Example.COM ');
      await eventually(async () => assert.equal(await p.textContent('#nlStatus'), en.nl_done));
      await p.click('#unsubBtn');
      await eventually(async () => assert.equal(await p.textContent('#nlStatus'), en.nl_unsub_done));

      assert.equal(stub.requests.length, 2);
      const [sub, unsub] = stub.requests;
      assert.equal(sub.method, 'POST');
      assert.equal(sub.url, '/api/newsletter/subscribe');
      assert.equal(sub.headers['content-type'], 'application/json');
      assert.equal(Object.keys(JSON.parse(sub.body)).join(), 'email,lang,source,privacy,consent,website');
      assert.deepEqual(JSON.parse(sub.body), {
        email: 'Ana.Lopez@Example.COM',
        lang: 'en',
        source: 'ovela',
        privacy: true,
        consent: 'I have read and accept the privacy policy.',
        website: '',
      });
      assert.equal(unsub.method, 'POST');
      assert.equal(unsub.url, '/api/newsletter/unsubscribe-request');
      assert.equal(unsub.headers['content-type'], 'application/json');
      assert.equal(unsub.body, JSON.stringify({ email: 'ana.lopez@example.com', lang: 'en', website: '' }));
      for (const req of stub.requests) {
        assert.deepEqual(Object.keys(req.headers).sort(), ['content-length', 'content-type', 'host']);
      }
    });
  });

  test('a service that fails shows the "nl_fail" text', async () => {
    stub.requests = [];
    stub.answer = { status: 503, body: '{"error":"busy"}', headers: {} };
    await withHostPage({ lang: 'en' }, async (p) => {
      const en = await p.evaluate(() => STR.en);
      await subscribeAs(p, 'someone@example.com');
      await eventually(async () => assert.equal(await p.textContent('#nlStatus'), en.nl_fail));
      assert.equal(await p.isVisible('#unsubBtn'), false);
    });
    assert.equal(stub.requests.length, 1);
  });
});

// Addresses that reach the host's loopback listener but that browsers do not
// treat as loopback (0.0.0.0 and IPv4-mapped IPv6): the browser sends no
// Fetch Metadata there and no Origin on a GET, so only the Host check stands
// between another local page and the API. A page of another loopback origin
// loads the event stream as an <img> and navigates to the page at each of
// those addresses; the host refuses all of it as a foreign Host, and the
// user's own page stays the live one with its dialog open.
//
// OVELA_BUILD names the build folder (default build); Debian's chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { launchBrowser, openPage, withHost, eventually } from './harness.mjs';

// The browser's own guard for pages that reach local addresses would stop
// some of these requests before the host sees them; the host must refuse
// them by itself (older browsers, a user who allowed access).
const OPEN_ARGS = [
  '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights',
];
const NAMES = ['0.0.0.0', '[::ffff:7f00:1]'];

let browser, other, otherPort;

before(async () => {
  browser = await launchBrowser({ args: OPEN_ARGS });
  other = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><meta charset="utf-8"><title>another local page</title><p>hello');
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  otherPort = other.address().port;
});

after(async () => {
  await browser?.close();
  other?.close();
});

test('names that browsers do not treat as loopback reach nothing of the host', async (t) => {
  await withHost(t, async (host) => {
    const port = new URL(host.url).port;
    const user = await openPage(browser, { serve: host, clock: false });
    const attacker = await browser.newContext();
    try {
      await eventually(() => user.ev(() => streamId !== null && !steppedBack), { message: 'the page got no live stream' });
      await user.ev(() => openEyeModal());
      const page = await attacker.newPage();
      const answers = [];
      page.on('response', (res) => answers.push({ url: res.url(), status: res.status() }));
      // The browser hides a refusal of an <img> from the page (opaque
      // response blocking): the request then fails rather than answers.
      page.on('requestfailed', (req) => answers.push({ url: req.url(), status: null }));
      await page.goto(`http://127.0.0.1:${otherPort}/`);
      // Had any of these become a stream, the user's page would have stepped
      // back and closed its dialog; a stream says so at once, so a moment
      // after each answer is enough to see it.
      const unharmed = async (what) => {
        await new Promise((r) => setTimeout(r, 300));
        assert.equal(await user.ev(() => steppedBack), false, `the user's page stepped back after ${what}`);
        assert.equal(await user.display('otherTab'), 'none', what);
        assert.equal(await user.ev(() => document.getElementById('eyeModal').open), true, `the user's dialog closed after ${what}`);
      };
      for (const name of NAMES) {
        const base = `http://${name}:${port}`;
        await page.evaluate((url) => {
          const img = document.createElement('img');
          img.src = url;
          document.body.append(img);
        }, `${base}/api/events`);
        // A refusal ends the request at once; a stream would be held open and
        // make the user's page step back.
        await eventually(async () => answers.some((a) => a.url === `${base}/api/events`) || (await user.ev(() => steppedBack)), {
          message: `no answer to ${base}/api/events`,
        });
        await unharmed(`an <img> of ${base}/api/events`);
        const reply = await page.goto(`${base}/`);
        await unharmed(`a navigation to ${base}/`);
        assert.equal(reply.status(), 403, `navigation to ${base}/`);
        assert.equal(await reply.text(), 'host not allowed\n');
        await page.goto(`http://127.0.0.1:${otherPort}/`);
      }
      const stream = answers.filter((a) => a.url.includes('/api/events') && a.status !== null);
      for (const a of stream) assert.equal(a.status, 403, `${a.url} answered ${a.status}`);
    } finally {
      await attacker.close();
      await user.close();
    }
  });
});

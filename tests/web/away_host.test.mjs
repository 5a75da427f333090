// Back from time away against the real host on a display of the test's own
// (Xvfb): the screen saver blanks the screen, input ends it, and the host's
// `back` says whether that counted as a break by its own threshold (set
// short here, as tests do); the page follows that word, starts the eye
// countdown again and says so on the eye card.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { useBrowser, eventually, startDisplay, startHost, hostBinaryPresent, EN } from './harness.mjs';
import { firstMissing, openOnHost } from './desktop_session.mjs';

const browser = useBrowser();

test('a blank screen for the host\'s threshold counts as a break on the page too, which says so', async (t) => {
  const missing = firstMissing(['Xvfb', 'xset', 'xdotool']);
  if (missing) return t.skip(`${missing} is not installed`);
  if (!hostBinaryPresent()) return t.skip('no host binary');
  const display = await startDisplay();
  const x11 = (...args) => execFileSync(args[0], args.slice(1), { env: { ...process.env, DISPLAY: display.display }, stdio: 'ignore' });
  let host = null;
  let s = null;
  try {
    host = await startHost({
      env: {
        DISPLAY: display.display,
        OVELA_AWAY_THRESHOLD_MS: '1000',
        WAYLAND_DISPLAY: undefined,
        DBUS_SESSION_BUS_ADDRESS: undefined,
        DBUS_SYSTEM_BUS_ADDRESS: undefined,
        XDG_RUNTIME_DIR: undefined,
      },
    });
    await eventually(() => host.stderr().includes('time away detected'), { timeout: 10000, message: 'the host did not settle its sources' });
    assert.match(host.stderr(), /blank=x11/);
    s = await openOnHost(browser(), host);
    await s.ev(() => {
      window.__backs = [];
      events.addEventListener('back', (e) => window.__backs.push(JSON.parse(e.data)));
    });
    assert.equal(await s.ev(() => restDetected), true);
    await eventually(() => s.ev(() => eyeLeft <= 1197), { timeout: 10000, message: 'the eye countdown does not run' });

    x11('xset', 's', 'activate');
    await eventually(() => s.ev(() => absence?.reason === 'blank'), { timeout: 10000, message: 'no away for the blank screen' });
    await new Promise((resolve) => setTimeout(resolve, 1500));
    x11('xdotool', 'mousemove', '20', '20', 'mousemove', '40', '40');
    await eventually(() => s.ev(() => window.__backs.length === 1), { timeout: 10000, message: 'no back' });
    const [back] = await s.ev(() => window.__backs);
    assert.equal(back.reason, 'blank');
    assert.equal(back.break, true, JSON.stringify(back));
    assert.ok(back.awayMs < 5 * 60 * 1000, 'shorter than the default threshold');
    const card = await s.ev(() => ({
      left: eyeLeft,
      welcome: getComputedStyle(document.getElementById('eyeWelcome')).display !== 'none',
      text: document.getElementById('eyeWelcome').textContent,
    }));
    assert.ok(card.left >= 1199, `the countdown started again: ${card.left}`);
    assert.deepEqual([card.welcome, card.text], [true, EN.away_welcome]);
  } finally {
    await s?.close();
    await host?.stop();
    await display.stop();
  }
});

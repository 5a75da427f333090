// The history against the real host: the page's own outcomes go to the
// host, which counts them once and gives them back for the Today line and
// the chart, also after the host has started again.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useBrowser, openPage, eventually, startHost, hostBinaryPresent } from './harness.mjs';

const browser = useBrowser();

// A time zone whose clock shows about noon now, for the host and the page
// alike, so that no midnight falls within the test: UTC plus `hours`
// (POSIX and Etc/GMT write the offset with the other sign).
function noonZone(nowMs = Date.now()) {
  let hours = 12 - new Date(nowMs).getUTCHours();
  if (hours < -12) hours += 24;
  if (hours > 14) hours -= 24;
  const other = hours > 0 ? `-${hours}` : `+${-hours}`;
  return { posix: `XXX${hours > 0 ? '-' : '+'}${Math.abs(hours)}`, iana: `Etc/GMT${other === '+0' ? '' : other}` };
}

const today = async (host) => {
  const reply = await fetch(`${host.url}api/history?days=7`);
  assert.equal(reply.status, 200);
  const { days } = await reply.json();
  assert.equal(days.length, 7);
  return days[6];
};

test('a break the page completed and one it postponed reach the host once each, and come back after a restart', async (t) => {
  if (!hostBinaryPresent()) return t.skip('no host binary');
  const zone = noonZone();
  const configDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovela-history-host-'));
  fs.mkdirSync(path.join(configDir, 'Ovela'), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(configDir, 'Ovela', 'state.json'), JSON.stringify({ tearsOn: false }));
  // no desktop: no idle source, so the host knows no screen time
  const env = { TZ: zone.posix, DISPLAY: undefined, WAYLAND_DISPLAY: undefined, DBUS_SESSION_BUS_ADDRESS: undefined, DBUS_SYSTEM_BUS_ADDRESS: undefined, XDG_RUNTIME_DIR: undefined };
  let host = await startHost({ configDir, env });
  let s = null;
  try {
    const open = async () => {
      s = await openPage(browser(), { serve: host, time: Date.now(), timezoneId: zone.iana });
      await eventually(() => s.ev(() => historyShown !== null), { timeout: 10000, message: 'the page did not show the host\'s days' });
    };
    await open();
    assert.equal(await s.text('todayLine'), 'Today: 0 eye breaks · — at the screen · longest stretch —');
    const dates = await s.ev(() => historyShown.map((d) => d.date));
    assert.equal(dates.at(-1), await s.ev(() => dateKey(Date.now())), 'the host\'s today is the page\'s');

    // completed with "Now", then postponed with "Not now"
    await s.click('#card-eye .card-head button');
    await s.click('#eyeActionBtn');
    await s.runFor(20000);
    await s.click('#eyeActionBtn');
    await eventually(async () => (await s.text('todayLine')) === 'Today: 1 eye break · — at the screen · longest stretch —', { message: 'the Today line did not count the break' });
    await s.click('#card-eye .card-head button');
    await s.click('#eyeLaterBtn');
    await eventually(async () => (await today(host)).eye.postponed === 1, { message: 'the host did not count the postponed break' });
    const day = await today(host);
    assert.deepEqual([day.eye, day.screenMs, day.longestMs], [{ completed: 1, postponed: 1, natural: 0, due: 0 }, null, null]);

    const cols = await s.ev(() => [...document.querySelectorAll('#historyChart .h-day')].map((g) => Number(g.querySelector('.h-taken').getAttribute('height'))));
    assert.deepEqual(cols, [0, 0, 0, 0, 0, 0, 56], 'one break of a scale of two');

    await s.close();
    s = null;
    await host.stop();
    host = await startHost({ configDir, env });
    await open();
    assert.equal(await s.text('todayLine'), 'Today: 1 eye break · — at the screen · longest stretch —');
    assert.deepEqual((await today(host)).eye, { completed: 1, postponed: 1, natural: 0, due: 0 });
  } finally {
    await s?.close();
    await host.stop();
    fs.rmSync(configDir, { recursive: true, force: true });
  }
});

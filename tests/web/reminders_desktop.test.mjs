// From the page in a background tab of a plainly started Chromium to a
// notification on the desktop and back: a private session bus, a display, a
// notification daemon (dunst) that records what it shows and presses its
// buttons as a user picking them does, the host on that bus, and the page
// hidden behind a blank tab, as a tab the user has left. What reaches the
// page from a press must be what its own button does.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, EN } from './harness.mjs';
import { eyeBreakIn3s, firstMissing, startDesk, stopDesk, seen } from './desktop_session.mjs';

const BASE_TITLE = 'Ovela \u2014 Eye Breaks, Artificial Tears, Naps & Focus Routine | Norvex Tools';
const EYE_TITLE = `\u23F0 ${EN.eye_prompt_title} \u00B7 ${BASE_TITLE}`;
const PROGRAMS = ['ovela-desktop', 'Xvfb', 'dbus-daemon', 'dbus-send', 'dunst', 'dunstctl', 'chromium'];
// Generous: a notice comes within milliseconds of its moment; a limit of
// seconds fails a reminder throttled to the next minute, not a busy machine.
const ON_TIME_MS = 2000;

const missing = firstMissing(PROGRAMS);
const desk = {};
before(async () => {
  if (!missing) await startDesk(desk, 'desktop');
});
after(() => stopDesk(desk));

const tab = () => desk.page.tab;
const pageState = () =>
  tab().evaluate(() => ({
    eyeOpen: document.getElementById('eyeModal').open,
    title: document.title,
    eyeLeft,
    waiting: waitingSince.eye,
    held: heldMoment('eye') ?? null,
    reflectionIdx: state.reflectionIdx,
  }));

// Puts the page's tab in front of the user (the window's active tab, which
// under this display also has the focus) or behind the blank tab, and waits
// until the host has taken the page's word for it.
async function putInFront(front) {
  const { chromium, tab: t, blank, requests } = desk.page;
  await chromium.activate(front ? t.target.id : blank);
  await eventually(async () => (await t.evaluate(() => [document.visibilityState === 'visible', document.hasFocus()])).every((v) => v === front));
  // the page's last word to the host on it, taken
  const body = JSON.stringify({ stream: await t.evaluate(() => streamId), front });
  const last = () => requests.filter((r) => r.path === '/api/presence').at(-1);
  await eventually(() => last()?.body === body && last().status === 200, { message: 'the host did not take the presence' });
}

const eyeBreakSoon = () => eyeBreakIn3s(desk.page);

// Waits for one more notice than `before` and gives it.
async function nextNotice(before) {
  await eventually(() => desk.dunst.shown().length > before, { timeout: 10000, message: 'the daemon showed no notice' });
  assert.equal(desk.dunst.shown().length, before + 1, 'one moment, one notice');
  return desk.dunst.shown()[before];
}

// The eye moment the host was last given, once it is not `old`.
async function newEyeMoment(old) {
  return eventually(async () => {
    const held = (await pageState()).held;
    return held !== old ? held : null;
  });
}

const noticeClosed = () => eventually(async () => (await desk.dunst.displayed()) === 0, { message: 'the notice stayed on screen' });

describe('a reminder from a background tab to the desktop', { skip: missing ? `${missing} is not installed` : false }, () => {
  test('the eye break: the daemon shows "Ovela" with the page\'s texts at its moment; "Not now" reaches the page as its own button does, and the host closes the notice', async (t) => {
    await putInFront(false);
    const before = desk.dunst.shown().length;
    const at = await eyeBreakSoon();
    const notice = await nextNotice(before);
    t.diagnostic(`due -> notice shown: ${notice.at - at} ms`);
    assert.deepEqual(
      { app: notice.app, summary: notice.summary, body: notice.body, timeout: notice.timeout },
      { app: 'Ovela', summary: EN.eye_prompt_title, body: EN.eye_prompt_body, timeout: '0' },
      'the page\'s texts, kept until handled',
    );
    assert.ok(notice.at - at >= 0 && notice.at - at <= ON_TIME_MS, `shown ${notice.at - at} ms after the moment`);
    // the hidden page ran its reminder from the stream too
    const events = await seen(tab());
    const due = events.find((e) => e.what === 'due' && e.data.at === at);
    assert.ok(due, 'no due event for the moment');
    const opened = events.find((e) => e.what === 'eyeModal' && e.data === true && e.at >= due.at - 1000);
    assert.ok(opened && opened.at - at <= ON_TIME_MS, 'the hidden page opened its dialog on time');
    t.diagnostic(`due -> dialog open in the hidden page: ${opened.at - at} ms`);
    assert.deepEqual(await tab().evaluate(() => [document.visibilityState, document.title]), ['hidden', EYE_TITLE]);
    assert.equal(await desk.dunst.displayed(), 1);

    const pressed = Date.now();
    await desk.dunst.press('later');
    const next = await newEyeMoment(at);
    assert.ok(
      (await seen(tab())).some((e) => e.what === 'action' && e.data.kind === 'eye' && e.data.action === 'later' && e.at >= pressed),
      'the press came to the page as an action',
    );
    assert.deepEqual(
      desk.dunst.menu().map((line) => line.replace(`[${notice.id},`, '[ID,')),
      [`#${EN.done} (${EN.eye_prompt_title}) [ID,done]`, `#Ovela (${EN.eye_prompt_title}) [ID,default]`, `#${EN.not_now_5} (${EN.eye_prompt_title}) [ID,later]`],
      'the buttons in the page\'s language, on this notice',
    );
    const s = await pageState();
    assert.deepEqual([s.eyeOpen, s.waiting, s.title], [false, null, BASE_TITLE], 'the break is postponed: dialog closed, nothing waits');
    assert.ok(s.eyeLeft > 295 && s.eyeLeft <= 300, `five minutes to go, not ${s.eyeLeft} s`);
    // (the page counts from its last tick, at most two seconds back in a
    // background tab)
    const off = next - (pressed + 5 * 60 * 1000);
    assert.ok(off >= -2500 && off <= ON_TIME_MS, `the next break ${off} ms off five minutes after the press`);
    await noticeClosed();
  });

  test('"Done" on the notice completes the break as the dialog\'s confirm: the next a full period later, the next question, saved by the host', async (t) => {
    await putInFront(false);
    const before = desk.dunst.shown().length;
    const r0 = (await pageState()).reflectionIdx;
    const at = await eyeBreakSoon();
    const notice = await nextNotice(before);
    t.diagnostic(`due -> notice shown: ${notice.at - at} ms`);
    assert.equal(notice.summary, EN.eye_prompt_title);
    await eventually(async () => (await pageState()).eyeOpen, { message: 'the page did not open its dialog' });
    const pressed = Date.now();
    await desk.dunst.press('done');
    const next = await newEyeMoment(at);
    const s = await pageState();
    assert.deepEqual([s.eyeOpen, s.waiting, s.title, s.reflectionIdx], [false, null, BASE_TITLE, (r0 + 1) % 4]);
    assert.ok(s.eyeLeft > 1195 && s.eyeLeft <= 1200, `twenty minutes to go, not ${s.eyeLeft} s`);
    const off = next - (pressed + 20 * 60 * 1000);
    assert.ok(off >= -2500 && off <= ON_TIME_MS, `the next break ${off} ms off twenty minutes after the press`);
    await eventually(() => desk.host.readState()?.reflectionIdx === (r0 + 1) % 4, { message: 'the next question was not saved' });
    await noticeClosed();
  });

  test('handled in the page itself: the user comes to the tab and clicks "Not now" in the dialog, and the host takes its notice back', async () => {
    await putInFront(false);
    const before = desk.dunst.shown().length;
    const at = await eyeBreakSoon();
    await nextNotice(before);
    assert.equal(await desk.dunst.displayed(), 1);
    await putInFront(true);
    await clickInPage('#eyeModal button[data-i18n="not_now_5"]');
    await newEyeMoment(at);
    assert.deepEqual((await pageState()).eyeOpen, false);
    await noticeClosed();
    assert.equal(desk.dunst.shown().length, before + 1);
  });

  test('with the page in front of the user (visible and focused) no notice is shown: the page\'s own dialog is the reminder', async () => {
    await putInFront(true);
    const before = desk.dunst.shown().length;
    const at = await eyeBreakSoon();
    await eventually(async () => (await pageState()).eyeOpen, { message: 'the page did not open its dialog' });
    assert.ok((await seen(tab())).some((e) => e.what === 'due' && e.data.at === at), 'the host sent the due event');
    // well past the moment: a notice would have come within milliseconds
    await new Promise((r) => setTimeout(r, Math.max(0, at + 1500 - Date.now())));
    assert.equal(desk.dunst.shown().length, before, 'a notice was shown for a page in front');
    assert.equal(await desk.dunst.displayed(), 0);
    await clickInPage('#eyeModal button[data-i18n="not_now_5"]');
    await newEyeMoment(at);
  });
});

// A real click of the mouse on the element `selector` of the page in front.
async function clickInPage(selector) {
  const box = await tab().evaluate((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }, selector);
  for (const type of ['mousePressed', 'mouseReleased']) {
    await tab().send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
  }
}

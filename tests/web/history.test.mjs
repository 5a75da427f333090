// The history: the chart of the last days and its CSV, drawn from a fixed
// fixture of days that a stand-in host answers; the "Today" line in the
// eight languages; what the page posts to the host for the outcomes it
// handles itself (and does not post for a notification's press); the
// browser's own copy in web mode.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { useBrowser, openPage, withPage, withStandIn, eventually, axeFindings, contrast, T0 } from './harness.mjs';

const browser = useBrowser();
const MIN = 60 * 1000;
const HOUR = 60 * MIN;
const HISTORY_KEY = 'ovela.history';

const day = (date, eye, mindful, tears, screenMs, longestMs) => ({
  date,
  eye: { completed: eye[0], postponed: eye[1], natural: eye[2], due: eye[3] },
  mindful: { completed: mindful[0], postponed: mindful[1] },
  tears: { done: tears },
  screenMs,
  longestMs,
});

// A week that ends on T0's Monday; the largest count is 9 (a scale of 10
// breaks) and the most screen time 8 h (a scale of 8 h).
const WEEK = [
  day('2026-02-24', [5, 0, 0, 6], [1, 0], 3, 4 * HOUR, HOUR),
  day('2026-02-25', [9, 0, 0, 9], [2, 1], 2, 8 * HOUR, 125 * MIN),
  day('2026-02-26', [0, 0, 0, 0], [0, 0], 0, 0, 0),
  day('2026-02-27', [3, 2, 0, 5], [0, 0], 1, 2 * HOUR, 45 * MIN),
  day('2026-02-28', [0, 0, 1, 0], [0, 0], 0, 20 * MIN, 20 * MIN),
  day('2026-03-01', [0, 0, 0, 0], [0, 0], 0, 0, 0),
  day('2026-03-02', [4, 1, 2, 9], [1, 0], 3, 192 * MIN, 58 * MIN),
];

// The host's answer for N days ending on T0's day: the week, and before it
// days with nothing.
function hostDays(n, week = WEEK) {
  const days = [];
  for (let i = n - 1; i >= 0; i--) {
    const date = new Date(Date.parse('2026-03-02T12:00:00Z') - i * 24 * HOUR).toISOString().slice(0, 10);
    days.push(week.find((d) => d.date === date) ?? day(date, [0, 0, 0, 0], [0, 0], 0, 0, 0));
  }
  return { days };
}

// The page on a stand-in host that answers `history` (default: the week);
// no tear dose falls due and the eye countdown runs.
async function withHistoryHost(opts, body) {
  const { saved = {}, history = (n) => hostDays(n), historyPost, page = {} } = opts;
  await withStandIn({ hostState: JSON.stringify({ tearsOn: false, ...saved }), history, historyPost }, async (host) => {
    const s = await openPage(browser(), { serve: host, ...page });
    let passed = false;
    try {
      await eventually(() => host.reminders.length >= 1, { message: 'no reminders document after hello' });
      await eventually(() => s.ev(() => historyShown !== null), { message: 'the page did not show the host\'s days' });
      await body(s, host);
      passed = true;
    } finally {
      if (passed) await s.close();
      else await s.context.close().catch(() => {});
    }
  });
}

// What the chart shows of each day, in the order of its columns in the
// document (oldest first), and where each is drawn on the screen.
const columns = (s) =>
  s.ev(() =>
    [...document.querySelectorAll('#historyChart .h-day')].map((g) => {
      const attr = (sel, name) => {
        const el = g.querySelector(sel);
        return el === null ? null : Number(el.getAttribute(name));
      };
      const texts = [...g.querySelectorAll('text')];
      return {
        date: g.dataset.date,
        taken: attr('.h-taken', 'height'),
        due: attr('.h-due', 'height'),
        screen: attr('.h-screen', 'height'),
        takenX: attr('.h-taken', 'x'),
        dueX: attr('.h-due', 'x'),
        value: texts.find((t) => t.classList.contains('h-value'))?.textContent ?? null,
        label: texts.find((t) => !t.classList.contains('h-value'))?.textContent ?? null,
        left: g.querySelector('.h-hit').getBoundingClientRect().left,
        name: g.getAttribute('aria-label'),
      };
    }),
  );

const axisLabels = (s) => s.ev(() => [...document.querySelectorAll('#historyChart > text')].map((t) => t.textContent));

describe('the chart of the host\'s days', () => {
  test('bars as high as their counts and screen time, counts over the taken bars, weekday labels, the scale', () =>
    withHistoryHost({}, async (s) => {
      const cols = await columns(s);
      assert.deepEqual(
        cols.map((c) => [c.date, c.taken, c.due, c.screen, c.value, c.label]),
        [
          // a scale of 10 breaks over 112 units, of 8 h over 52
          ['2026-02-24', 56, 67.2, 26, '5', 'Tue'],
          ['2026-02-25', 100.8, 100.8, 52, '9', 'Wed'],
          ['2026-02-26', 0, 0, 0, null, 'Thu'],
          ['2026-02-27', 33.6, 56, 13, '3', 'Fri'],
          // a natural break is a break taken
          ['2026-02-28', 11.2, 0, 2.2, '1', 'Sat'],
          ['2026-03-01', 0, 0, 0, null, 'Sun'],
          ['2026-03-02', 67.2, 100.8, 20.8, '6', 'Mon'],
        ],
      );
      for (const c of cols) assert.ok(c.takenX < c.dueX, `${c.date}: taken before due`);
      for (let i = 1; i < cols.length; i++) assert.ok(cols[i].left > cols[i - 1].left, 'oldest at the left');
      assert.deepEqual(await axisLabels(s), ['10', '5', '0', '8 h', '0']);
      assert.notEqual(await s.display('historyScreenKey'), 'none');
      assert.equal(await s.display('historyNoScreen'), 'none');
      assert.equal(await s.ev(() => document.getElementById('historyChart').getAttribute('aria-label')), 'Eye breaks and screen time, last 7 days');
    }));

  test('right to left in Arabic: the mirror image, the oldest day at the right', () =>
    withHistoryHost({ saved: { lang: 'ar' } }, async (s) => {
      const ltr = WEEK.length;
      const cols = await columns(s);
      assert.equal(cols.length, ltr);
      assert.deepEqual(cols.map((c) => c.taken), [56, 100.8, 0, 33.6, 11.2, 0, 67.2]);
      for (let i = 1; i < cols.length; i++) assert.ok(cols[i].left < cols[i - 1].left, `${cols[i].date} left of the day before`);
      // each pair reads taken then due from the right
      for (const c of cols) assert.ok(c.takenX > c.dueX, `${c.date}: taken to the right of due`);
      const texts = await s.ev(() => STR.ar);
      assert.equal(cols[6].label, new Intl.DateTimeFormat('ar', { weekday: 'short' }).format(new Date('2026-03-02T12:00:00Z')));
      assert.deepEqual(await axisLabels(s), ['10', '5', '0', '8 س', '0']);
      const anchors = await s.ev(() => [...document.querySelectorAll('#historyChart > text')].map((t) => [t.getAttribute('text-anchor'), Number(t.getAttribute('x'))]));
      for (const [anchor, x] of anchors) assert.deepEqual([anchor, x], ['start', 610], 'the scale at the right');
      assert.equal(await s.ev(() => document.getElementById('historyChart').getAttribute('aria-label')), texts.history_chart.split('|')[0].slice(4).replace('{n}', '7'));
    }));

  test('the 30-day switch asks for 30 days, keeps the choice and labels every fifth day', () =>
    withHistoryHost({}, async (s, host) => {
      const pressed = () => s.ev(() => [...document.querySelectorAll('[data-action="showHistoryDays"]')].map((b) => b.getAttribute('aria-pressed')));
      assert.deepEqual(await pressed(), ['true', 'false']);
      await s.click('button[data-days="30"]');
      await eventually(async () => (await columns(s)).length === 30, { message: 'no 30 columns' });
      assert.equal(host.historyGets.at(-1), 30);
      assert.deepEqual(await pressed(), ['false', 'true']);
      assert.equal((await s.state()).historyDays, 30);
      assert.equal(JSON.parse(host.statePuts.at(-1)).historyDays, 30);
      const cols = await columns(s);
      assert.deepEqual(
        cols.filter((c) => c.label !== null).map((c) => [c.date, c.label]),
        [['2026-02-05', '5'], ['2026-02-10', '10'], ['2026-02-15', '15'], ['2026-02-20', '20'], ['2026-02-25', '25'], ['2026-03-02', '2']],
      );
      assert.ok(cols.every((c) => c.value === null), 'no counts over 30 thin bars');
      assert.equal(await s.ev(() => document.getElementById('historyChart').getAttribute('aria-label')), 'Eye breaks and screen time, last 30 days');
      await s.reload();
      await eventually(async () => (await columns(s)).length === 30, { message: 'the choice did not survive a reload' });
    }));

  test('on a narrow screen the chart is drawn anew for its width, a unit a pixel, and long day names give way to narrow ones', () =>
    withHistoryHost({ saved: { lang: 'ar' } }, async (s) => {
      const look = () =>
        s.ev(() => {
          const svg = document.getElementById('historyChart');
          const box = svg.getBoundingClientRect();
          const text = svg.querySelector('text').getBoundingClientRect();
          return { viewBox: svg.getAttribute('viewBox'), height: box.height, textHeight: text.height, label: [...svg.querySelectorAll('.h-day text:not(.h-value)')].at(-1).textContent };
        });
      const wide = await look();
      assert.equal(wide.viewBox, '0 0 640 226');
      assert.equal(wide.label, new Intl.DateTimeFormat('ar', { weekday: 'short' }).format(new Date('2026-03-02T12:00:00Z')));
      await s.page.setViewportSize({ width: 375, height: 800 });
      await eventually(async () => (await look()).viewBox !== wide.viewBox, { message: 'not drawn again for the narrow card' });
      const narrow = await look();
      const [, , w, h] = narrow.viewBox.split(' ').map(Number);
      assert.ok(w >= 320 && w < 400, `width ${w}`);
      assert.equal(h, 226, 'the same panels');
      // about a unit a pixel: the panels as high as on a wide screen at 1:1,
      // the 11-unit texts about 11 px (a line box of about 14)
      assert.ok(Math.abs(narrow.height - h) / h < 0.1, `drawn ${narrow.height} px high for ${h} units`);
      assert.ok(narrow.textHeight >= 12, `texts ${narrow.textHeight} px high`);
      assert.equal(narrow.label, new Intl.DateTimeFormat('ar', { weekday: 'narrow' }).format(new Date('2026-03-02T12:00:00Z')));
      assert.equal((await columns(s)).length, 7);
    }));

  test('where the host knows no screen time: no screen bars, "—" in the figures and the Today line', () =>
    withHistoryHost({ history: (n) => hostDays(n, WEEK.map((d) => ({ ...d, screenMs: null, longestMs: null }))) }, async (s) => {
      const cols = await columns(s);
      assert.ok(cols.every((c) => c.screen === null));
      assert.deepEqual(await axisLabels(s), ['10', '5', '0']);
      assert.equal(await s.display('historyScreenKey'), 'none');
      assert.notEqual(await s.display('historyNoScreen'), 'none');
      assert.equal(await s.text('todayLine'), 'Today: 6 eye breaks · — at the screen · longest stretch —');
      assert.equal(cols[6].name, 'Monday, March 2: eye breaks: 6 taken, 9 due, 1 postponed, 2 of them while away · mindful pauses: 1 · tear doses: 3');
    }));
});

describe('the chart in both themes', () => {
  const THEMES = [
    { name: 'light', colorScheme: 'light' },
    { name: 'dark (system)', colorScheme: 'dark' },
    { name: 'dark (toggle)', colorScheme: 'light', toggle: true },
  ];
  for (const theme of THEMES) {
    test(`${theme.name}: bars at least 3:1 and texts at least 4.5:1 against the card`, () =>
      withHistoryHost({ page: { colorScheme: theme.colorScheme } }, async (s) => {
        if (theme.toggle) await s.click('#themeBtn');
        const colours = await s.ev(() => {
          const cs = (sel) => getComputedStyle(document.querySelector(sel));
          return {
            card: cs('#historySection').backgroundColor,
            taken: cs('.h-taken').fill,
            due: cs('.h-due').stroke,
            screen: cs('.h-screen').fill,
            axis: cs('#historyChart > text').fill,
            value: cs('.h-value').fill,
            dayLabel: cs('.h-day text:not(.h-value)').fill,
            detail: cs('#historyDetail').color,
            theme: getComputedStyle(document.documentElement).colorScheme,
          };
        });
        assert.equal(colours.theme, theme.name === 'light' ? 'light' : 'dark');
        for (const k of ['taken', 'due', 'screen']) {
          const r = contrast(colours[k], colours.card);
          assert.ok(r >= 3, `${k} ${colours[k]} on ${colours.card}: ${r.toFixed(2)}`);
        }
        for (const k of ['axis', 'value', 'dayLabel', 'detail']) {
          const r = contrast(colours[k], colours.card);
          assert.ok(r >= 4.5, `${k} ${colours[k]} on ${colours.card}: ${r.toFixed(2)}`);
        }
      }));
  }
});

describe('the chart by keyboard and for screen readers', () => {
  test('one Tab stop on today, the arrows along the days as drawn, each day named by its figures', () =>
    withHistoryHost({}, async (s) => {
      const focused = () => s.ev(() => document.activeElement.dataset.date ?? document.activeElement.dataset.days ?? document.activeElement.id);
      await s.page.focus('button[data-days="7"]');
      const stops = [];
      for (let i = 0; i < 3; i++) {
        await s.page.keyboard.press('Tab');
        stops.push(await focused());
      }
      assert.deepEqual(stops, ['30', '2026-03-02', 'historyCsvBtn']);
      await s.page.keyboard.press('Shift+Tab');
      const moves = [];
      for (const key of ['ArrowLeft', 'ArrowLeft', 'ArrowRight', 'Home', 'ArrowLeft', 'End', 'ArrowRight']) {
        await s.page.keyboard.press(key);
        moves.push(await focused());
      }
      assert.deepEqual(moves, ['2026-03-01', '2026-02-28', '2026-03-01', '2026-02-24', '2026-02-24', '2026-03-02', '2026-03-02']);
      await s.page.keyboard.press('Home');
      assert.equal(
        await s.text('historyDetail'),
        'Tuesday, February 24: eye breaks: 5 taken, 6 due, 0 postponed · screen time 4 h 0 min, longest stretch 1 h 0 min · mindful pauses: 1 · tear doses: 3',
      );
      // the Tab stop stays on the day last chosen
      await s.page.keyboard.press('Tab');
      await s.page.keyboard.press('Shift+Tab');
      assert.equal(await focused(), '2026-02-24');
      const snap = await s.page.locator('#historyChart').ariaSnapshot();
      assert.match(snap, /group "Eye breaks and screen time, last 7 days"/);
      assert.match(snap, /img "Monday, March 2: eye breaks: 6 taken, 9 due, 1 postponed, 2 of them while away · screen time 3 h 12 min, longest stretch 58 min · mindful pauses: 1 · tear doses: 3"/);
      assert.equal(await s.page.getByRole('img', { name: /^Wednesday, February 25: eye breaks: 9 taken, 9 due/ }).count(), 1);
    }));

  test('right to left, the left arrow goes to the later day', () =>
    withHistoryHost({ saved: { lang: 'ar' } }, async (s) => {
      await s.page.focus('#historyChart .h-day[tabindex="0"]');
      const moves = [];
      for (const key of ['ArrowRight', 'ArrowRight', 'ArrowLeft', 'Home', 'End']) {
        await s.page.keyboard.press(key);
        moves.push(await s.ev(() => document.activeElement.dataset.date));
      }
      assert.deepEqual(moves, ['2026-03-01', '2026-02-28', '2026-03-01', '2026-02-24', '2026-03-02']);
    }));

  const report = (findings) => findings.map((f) => `${f.impact} ${f.id}: ${f.help}\n    ${f.nodes.slice(0, 4).join('\n    ')}`).join('\n');
  for (const c of [
    { name: 'light', colorScheme: 'light' },
    { name: 'dark', colorScheme: 'dark' },
    { name: 'Arabic, dark', colorScheme: 'dark', lang: 'ar' },
  ]) {
    test(`axe-core finds nothing serious on the routine view with the chart, ${c.name}`, () =>
      withHistoryHost({ saved: { lang: c.lang ?? 'en' }, page: { colorScheme: c.colorScheme } }, async (s) => {
        await s.page.focus('#historyChart .h-day[tabindex="0"]');
        await s.ev(() => document.getAnimations().forEach((a) => a.finish()));
        const findings = await axeFindings(s.page);
        assert.equal(findings.length, 0, report(findings));
      }));
  }
});

describe('the CSV of the days shown', () => {
  test('"Download CSV" gives a header and a row per day shown, oldest first', () =>
    withHistoryHost({}, async (s) => {
      const [download] = await Promise.all([s.page.waitForEvent('download'), s.click('#historyCsvBtn')]);
      assert.equal(download.suggestedFilename(), 'ovela-history-2026-02-24_2026-03-02.csv');
      const bytes = fs.readFileSync(await download.path(), 'utf8');
      assert.equal(
        bytes,
        [
          'date,eye_completed,eye_postponed,eye_natural,eye_due,mindful_completed,mindful_postponed,tears_done,screen_minutes,longest_minutes',
          '2026-02-24,5,0,0,6,1,0,3,240,60',
          '2026-02-25,9,0,0,9,2,1,2,480,125',
          '2026-02-26,0,0,0,0,0,0,0,0,0',
          '2026-02-27,3,2,0,5,0,0,1,120,45',
          '2026-02-28,0,0,1,0,0,0,0,20,20',
          '2026-03-01,0,0,0,0,0,0,0,0,0',
          '2026-03-02,4,1,2,9,1,0,3,192,58',
          '',
        ].join('\r\n'),
      );
    }));

  test('unknown screen time is an empty cell, and a 30-day view gives 30 rows', () =>
    withHistoryHost({ saved: { historyDays: 30 }, history: (n) => ({ days: hostDays(n).days.map((d) => ({ ...d, screenMs: null, longestMs: null })) }) }, async (s) => {
      await eventually(async () => (await columns(s)).length === 30);
      const [download] = await Promise.all([s.page.waitForEvent('download'), s.click('#historyCsvBtn')]);
      assert.equal(download.suggestedFilename(), 'ovela-history-2026-02-01_2026-03-02.csv');
      const lines = fs.readFileSync(await download.path(), 'utf8').split('\r\n');
      assert.equal(lines.length, 32);
      assert.equal(lines[1], '2026-02-01,0,0,0,0,0,0,0,,');
      assert.equal(lines[30], '2026-03-02,4,1,2,9,1,0,3,,');
    }));
});

describe('the Today line', () => {
  // The host's today (T0's day) with `taken` breaks (completed), 3 h 12 min
  // at the screen and a longest stretch of 58 min.
  const CASES = [
    { lang: 'en', taken: 6, want: 'Today: 6 eye breaks · 3 h 12 min at the screen · longest stretch 58 min' },
    { lang: 'en', taken: 1, want: 'Today: 1 eye break · 3 h 12 min at the screen · longest stretch 58 min' },
    { lang: 'en', taken: 0, screenMs: 59 * 1000, longestMs: 0, want: 'Today: 0 eye breaks · 0 min at the screen · longest stretch 0 min' },
    { lang: 'fr', taken: 0, want: "Aujourd'hui\u00a0: 0 pause visuelle · 3 h 12 min devant l'écran · plus longue séance 58 min" },
    { lang: 'es', taken: 2, want: 'Hoy: 2 pausas visuales · 3 h 12 min frente a la pantalla · racha más larga 58 min' },
    { lang: 'ca', taken: 1, want: 'Avui: 1 pausa visual · 3 h 12 min davant la pantalla · tirada més llarga 58 min' },
    { lang: 'pt', taken: 3, want: 'Hoje: 3 pausas visuais · 3 h 12 min diante da tela · maior sequência 58 min' },
    { lang: 'zh', taken: 6, want: '今天：护眼休息 6 次 · 屏幕前 3 小时 12 分钟 · 最长连续 58 分钟' },
    { lang: 'ja', taken: 6, want: '今日：目の休憩 6 回 · 画面の前に 3時間12分 · 最長連続 58分' },
    { lang: 'ar', taken: 0, want: 'اليوم: لا استراحات للعينين · 3 س 12 د أمام الشاشة · أطول مدة متواصلة 58 د' },
    { lang: 'ar', taken: 2, want: 'اليوم: استراحتان للعينين · 3 س 12 د أمام الشاشة · أطول مدة متواصلة 58 د' },
    { lang: 'ar', taken: 5, want: 'اليوم: 5 استراحات للعينين · 3 س 12 د أمام الشاشة · أطول مدة متواصلة 58 د' },
    { lang: 'ar', taken: 11, want: 'اليوم: 11 استراحة للعينين · 3 س 12 د أمام الشاشة · أطول مدة متواصلة 58 د' },
  ];
  test('says the breaks taken, the screen time and the longest stretch, in each language', async () => {
    for (const c of CASES) {
      const today = day('2026-03-02', [c.taken, 0, 0, c.taken], [0, 0], 0, c.screenMs ?? 192 * MIN, c.longestMs ?? 58 * MIN);
      await withHistoryHost({ saved: { lang: c.lang }, history: (n) => hostDays(n, [today]) }, async (s) => {
        assert.equal(await s.text('todayLine'), c.want, `${c.lang}, ${c.taken}`);
        assert.equal(await s.display('todayLine'), 'block');
      });
    }
  });

  test('a language switch rewrites it at once', () =>
    withHistoryHost({}, async (s) => {
      await s.page.selectOption('#langSelect', 'es');
      assert.equal(await s.text('todayLine'), 'Hoy: 6 pausas visuales · 3 h 12 min frente a la pantalla · racha más larga 58 min');
    }));

  test('is not shown, nor the chart, while the host has not answered; both come with its answer', () => {
    let answer = 503;
    return withStandIn({ hostState: '{"tearsOn":false}', history: (n) => (answer === 503 ? 503 : hostDays(n)) }, async (host) => {
      await withPage(browser(), { serve: host }, async (s) => {
        await eventually(() => host.historyGets.length >= 1 && host.reminders.length >= 1);
        assert.equal(await s.display('todayLine'), 'none');
        assert.equal(await s.display('historySection'), 'none');
        answer = 200;
        await s.ev(() => window.dispatchEvent(new Event('focus')));
        await eventually(async () => (await s.display('historySection')) === 'flex', { message: 'no chart after the answer' });
        assert.equal(await s.display('todayLine'), 'block');
      });
    });
  });
});

describe('recording in desktop mode', () => {
  const held = (host, kind) => host.lastReminders()?.moments.find((m) => m.kind === kind)?.at;
  const DOSE_0900 = Date.parse('2026-03-02T09:00:00Z');
  // Each outcome the page handles itself, from its dialog or card: what it
  // posts, with `at` the moment the page had scheduled.
  const CASES = [
    {
      name: 'an eye break completed from its dialog',
      run: async (s, host) => {
        await s.runFor(20 * MIN);
        const at = held(host, 'eye');
        await s.click('#eyeActionBtn');
        await s.runFor(20000);
        await s.click('#eyeActionBtn');
        return { kind: 'eye', outcome: 'completed', at };
      },
    },
    {
      name: 'an eye break postponed with "Not now"',
      run: async (s, host) => {
        await s.runFor(20 * MIN);
        const at = held(host, 'eye');
        await s.click('#eyeLaterBtn');
        return { kind: 'eye', outcome: 'postponed', at };
      },
    },
    {
      name: 'an eye break the host said was due, completed',
      run: async (s, host) => {
        await s.runFor(19 * MIN + 58 * 1000);
        const at = held(host, 'eye');
        host.sendToLive('due', { kind: 'eye', at });
        await eventually(() => s.isOpen('eyeModal'));
        await s.click('#eyeActionBtn');
        await s.runFor(20000);
        await s.click('#eyeActionBtn');
        return { kind: 'eye', outcome: 'completed', at };
      },
    },
    {
      name: 'an eye break taken with "Now": the moment it was opened',
      run: async (s) => {
        await s.runFor(7 * MIN);
        const at = await s.ev(() => Date.now());
        await s.click('#card-eye .card-head button');
        await s.click('#eyeActionBtn');
        await s.runFor(20000);
        await s.click('#eyeActionBtn');
        return { kind: 'eye', outcome: 'completed', at };
      },
    },
    {
      name: 'a mindful pause completed',
      saved: { eyeOn: false, mindfulOn: true },
      run: async (s, host) => {
        await s.runFor(60 * MIN);
        const at = held(host, 'mindful');
        await s.click('button[data-i18n="continue"]');
        return { kind: 'mindful', outcome: 'completed', at };
      },
    },
    {
      name: 'a mindful pause postponed',
      saved: { eyeOn: false, mindfulOn: true },
      run: async (s, host) => {
        await s.runFor(60 * MIN);
        const at = held(host, 'mindful');
        await s.click('button[data-i18n="not_now_15"]');
        return { kind: 'mindful', outcome: 'postponed', at };
      },
    },
    {
      name: 'a tear dose marked done: the dose it takes',
      saved: { tearsOn: true },
      run: async (s) => {
        await s.click('#card-tears .card-head button');
        return { kind: 'tears', outcome: 'done', at: DOSE_0900 };
      },
    },
  ];
  for (const c of CASES) {
    test(`posts ${c.name}, then shows the host's new days`, () =>
      withHistoryHost({ saved: c.saved }, async (s, host) => {
        const gets = host.historyGets.length;
        const want = await c.run(s, host);
        assert.equal(typeof want.at, 'number');
        await eventually(() => host.historyPosts.length === 1, { message: 'nothing posted' });
        assert.deepEqual(host.historyPosts, [want]);
        await eventually(() => host.historyGets.length > gets, { message: 'the days were not asked again' });
      }));
  }

  test('a second press of "Done" for a dose already taken posts nothing more', () =>
    withHistoryHost({ saved: { tearsOn: true } }, async (s, host) => {
      await s.click('#card-tears .card-head button');
      await eventually(() => host.historyPosts.length === 1);
      await s.runFor(10 * MIN);
      await s.click('#card-tears .card-head button');
      await s.runFor(20 * MIN);
      await s.click('#eyeLaterBtn');
      await eventually(() => host.historyPosts.length === 2);
      assert.deepEqual(host.historyPosts.map((p) => p.kind), ['tears', 'eye']);
    }));

  test('a notification\'s press, which the host counted, posts nothing', () =>
    withHistoryHost({ saved: { tearsOn: true, mindfulOn: true } }, async (s, host) => {
      await s.runFor(60 * MIN);
      // the eye break fell due three times meanwhile; the mindful pause once
      for (const action of [
        { kind: 'eye', action: 'done' },
        { kind: 'mindful', action: 'later' },
        { kind: 'tears', action: 'done' },
      ]) {
        host.sendToLive('action', action);
      }
      await eventually(async () => !(await s.isOpen('eyeModal')) && !(await s.isOpen('mindfulModal')), { message: 'the presses did not close the dialogs' });
      assert.equal((await s.state()).tearsDoneAt, T0 + 60 * MIN);
      await s.runFor(15 * MIN);
      host.sendToLive('action', { kind: 'mindful', action: 'done' });
      await eventually(async () => !(await s.isOpen('mindfulModal')));
      await s.runFor(5 * MIN);
      // the sign that the page has handled the presses: a break of its own
      await s.click('#eyeLaterBtn');
      await eventually(() => host.historyPosts.length >= 1);
      await s.runFor(1000);
      assert.deepEqual(host.historyPosts.map((p) => [p.kind, p.outcome]), [['eye', 'postponed']]);
    }));

  test('an outcome the host did not take is sent again with the next; one it refused is not', () => {
    const answers = [503, 200, 200, 400, 200];
    return withHistoryHost({ historyPost: (body, i) => answers[i] ?? 200 }, async (s, host) => {
      await s.runFor(20 * MIN);
      const first = held(host, 'eye');
      await s.click('#eyeLaterBtn');
      await eventually(() => host.historyPosts.length === 1);
      await s.runFor(5 * MIN);
      const second = held(host, 'eye');
      await s.click('#eyeLaterBtn');
      await eventually(() => host.historyPosts.length === 3, { message: 'the first was not sent again' });
      await s.runFor(5 * MIN);
      const third = held(host, 'eye');
      await s.click('#eyeLaterBtn');
      await eventually(() => host.historyPosts.length === 4);
      await s.runFor(5 * MIN);
      const fourth = held(host, 'eye');
      await s.click('#eyeLaterBtn');
      await eventually(() => host.historyPosts.length === 5);
      await s.runFor(1000);
      assert.deepEqual(host.historyPosts.map((p) => p.at), [first, first, second, third, fourth]);
    });
  });

  test('while the host fails, at most the last 100 outcomes wait, and go in their order once it takes them', () => {
    // 503 while failing; then the first answer is held until released
    let failing = true;
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let holding = true;
    const answer = () => {
      if (failing) return 503;
      if (!holding) return 200;
      holding = false;
      return held.then(() => 200);
    };
    return withHistoryHost({ historyPost: answer }, async (s, host) => {
      const outcome = async () => {
        await s.runFor(1000);
        return s.ev(() => {
          openEyeModal();
          postponeEye();
          return Date.now();
        });
      };
      const ats = [];
      for (let i = 0; i < 102; i++) ats.push(await outcome());
      await eventually(() => s.ev(() => !historySending));
      assert.equal(await s.ev(() => historyOutbox.length), 100, 'the two oldest dropped');
      failing = false;
      const from = host.historyPosts.length;
      // the newest takes the place of the oldest, which goes out and is held
      const x = await outcome();
      await eventually(() => host.historyPosts.length === from + 1);
      assert.equal(host.historyPosts[from].at, ats[3]);
      // one more while it is on its way drops it from the box
      const y = await outcome();
      release();
      // the held one, then a hundred one after another: no limit of machine speed
      await eventually(() => host.historyPosts.length >= from + 101, { timeout: 60000, message: 'the waiting outcomes were not sent' });
      await s.runFor(1000);
      assert.deepEqual(host.historyPosts.slice(from).map((p) => p.at), [...ats.slice(3), x, y]);
      assert.equal(await s.ev(() => historyOutbox.length), 0);
    });
  });

  test('outcomes while the host is gone are sent when it answers again', () =>
    withHistoryHost({}, async (s, host) => {
      await s.runFor(20 * MIN);
      const at = held(host, 'eye');
      await host.kill();
      await eventually(() => s.ev(() => hostGone), { message: 'the page did not notice the host had gone' });
      await s.click('#eyeLaterBtn');
      await s.runFor(2000);
      assert.equal(host.historyPosts.length, 0);
      await host.restart();
      await eventually(
        async () => {
          await s.runFor(1000);
          return host.historyPosts.length === 1;
        },
        { timeout: 15000, message: 'not sent after the host came back' },
      );
      assert.deepEqual(host.historyPosts, [{ kind: 'eye', outcome: 'postponed', at }]);
    }));

  test('asks again once a minute while in front, not from the tick behind another window, and when it comes to the front', () =>
    withHistoryHost(
      {
        page: {
          initScript: () => {
            window.__front = true;
            Document.prototype.hasFocus = () => window.__front;
          },
        },
      },
      async (s, host) => {
        const gets = () => host.historyGets.length;
        const start = gets();
        await s.runFor(30 * 1000);
        assert.equal(gets(), start, 'asked before a minute had passed');
        for (let i = 1; i <= 3; i++) {
          await s.runFor(i === 1 ? 31 * 1000 : MIN);
          await eventually(() => gets() === start + i, { message: `not asked in minute ${i}` });
        }
        await s.runFor(50 * 1000);
        assert.equal(gets(), start + 3, 'asked within the minute');
        await s.runFor(10 * 1000);
        await eventually(() => gets() === start + 4);
        await s.ev(() => {
          window.__front = false;
          window.dispatchEvent(new Event('blur'));
        });
        await s.runFor(5 * MIN);
        await new Promise((r) => setTimeout(r, 200));
        assert.equal(gets(), start + 4, 'asked while not in front');
        await s.ev(() => {
          window.__front = true;
          window.dispatchEvent(new Event('focus'));
        });
        await eventually(() => gets() === start + 5, { message: 'not asked on coming to the front' });
      },
    ));
});

describe('recording in web mode', () => {
  const stored = (s) => s.ev((k) => JSON.parse(localStorage.getItem(k)), HISTORY_KEY);
  const counts = (d) => [d.date, d.eye.completed, d.eye.postponed, d.eye.natural, d.eye.due, d.mindful.completed, d.mindful.postponed, d.tears.done, d.screenMs, d.longestMs];

  const CASES = [
    {
      name: 'eye breaks that fell due, postponed and completed, and a dose taken (pressed twice)',
      saved: { tearsOn: true },
      run: async (s) => {
        // 10:20 the eye break falls due; postponed; 10:25 due again; completed
        await s.runFor(20 * MIN);
        await s.click('#eyeLaterBtn');
        await s.runFor(5 * MIN);
        await s.click('#eyeActionBtn');
        await s.runFor(20000);
        await s.click('#eyeActionBtn');
        // the 09:00 dose, then a press that takes no dose
        await s.click('#card-tears .card-head button');
        await s.click('#card-tears .card-head button');
      },
      want: [['2026-03-02', 1, 1, 0, 2, 0, 0, 1, null, null]],
      today: 'Today: 1 eye break · — at the screen · longest stretch —',
    },
    {
      name: 'mindful pauses postponed and completed',
      saved: { eyeOn: false, tearsOn: false, mindfulOn: true },
      run: async (s) => {
        await s.runFor(60 * MIN);
        await s.click('button[data-i18n="not_now_15"]');
        await s.runFor(15 * MIN);
        await s.click('button[data-i18n="continue"]');
      },
      want: [['2026-03-02', 0, 0, 0, 0, 1, 1, 0, null, null]],
      today: 'Today: 0 eye breaks · — at the screen · longest stretch —',
    },
    {
      name: 'an eye break taken with "Now", which was not due',
      saved: { tearsOn: false },
      run: async (s) => {
        await s.click('#card-eye .card-head button');
        await s.click('#eyeActionBtn');
        await s.runFor(20000);
        await s.click('#eyeActionBtn');
      },
      want: [['2026-03-02', 1, 0, 0, 0, 0, 0, 0, null, null]],
      today: 'Today: 1 eye break · — at the screen · longest stretch —',
    },
  ];
  for (const c of CASES) {
    test(`counts ${c.name} on their day`, () =>
      withPage(browser(), { storage: c.saved }, async (s) => {
        assert.equal(await stored(s), null, 'nothing before the first outcome');
        await c.run(s);
        const doc = await stored(s);
        assert.deepEqual(Object.keys(doc), ['days']);
        assert.deepEqual(doc.days.map(counts), c.want);
        assert.equal(await s.text('todayLine'), c.today);
      }));
  }

  test('the chart and the Today line follow the browser\'s copy', () =>
    withPage(browser(), { storage: { tearsOn: false }, initScript: seedHistory(WEEK.map((d) => ({ ...d, screenMs: null, longestMs: null }))) }, async (s) => {
      const cols = await columns(s);
      assert.deepEqual(cols.map((c) => c.taken), [56, 100.8, 0, 33.6, 11.2, 0, 67.2]);
      assert.ok(cols.every((c) => c.screen === null));
      assert.equal(await s.text('todayLine'), 'Today: 6 eye breaks · — at the screen · longest stretch —');
      await s.click('#card-eye .card-head button');
      await s.click('#eyeActionBtn');
      await s.runFor(20000);
      await s.click('#eyeActionBtn');
      assert.equal(await s.text('todayLine'), 'Today: 7 eye breaks · — at the screen · longest stretch —');
      assert.equal((await columns(s))[6].taken, 78.4);
    }));

  test('keeps at most the last 90 days', () => {
    // 100 days of one completed break each, the last of them yesterday
    const days = [];
    for (let i = 100; i >= 1; i--) {
      const date = new Date(Date.parse('2026-03-02T12:00:00Z') - i * 24 * HOUR).toISOString().slice(0, 10);
      days.push(day(date, [1, 0, 0, 1], [0, 0], 0, null, null));
    }
    return withPage(browser(), { storage: { tearsOn: false }, initScript: seedHistory(days) }, async (s) => {
      await s.click('#card-eye .card-head button');
      await s.click('#eyeLaterBtn');
      const kept = (await stored(s)).days;
      assert.equal(kept.length, 90);
      assert.equal(kept[0].date, '2025-12-03', 'the oldest kept is 89 days before today');
      assert.deepEqual(counts(kept[89]), ['2026-03-02', 0, 1, 0, 0, 0, 0, 0, null, null]);
      assert.deepEqual(kept.slice(0, 89).map((d) => d.date), days.slice(11).map((d) => d.date));
    });
  });

  test('a break handled after midnight counts on the day it fell due; the next on the new day', () =>
    withPage(browser(), { time: '2026-03-02T23:39:00Z', storage: { tearsOn: false } }, async (s) => {
      // due at 23:59, postponed at 00:01
      await s.runFor(20 * MIN);
      assert.equal(await s.isOpen('eyeModal'), true);
      await s.runFor(2 * MIN);
      await s.click('#eyeLaterBtn');
      // due again at 00:06, completed
      await s.runFor(5 * MIN);
      await s.click('#eyeActionBtn');
      await s.runFor(20000);
      await s.click('#eyeActionBtn');
      assert.deepEqual((await stored(s)).days.map(counts), [
        ['2026-03-02', 0, 1, 0, 1, 0, 0, 0, null, null],
        ['2026-03-03', 1, 0, 0, 1, 0, 0, 0, null, null],
      ]);
      assert.equal(await s.text('todayLine'), 'Today: 1 eye break · — at the screen · longest stretch —');
    }));

  const BAD = [
    { name: 'a copy that is no JSON is read as empty', text: '{"days":[', kept: [] },
    { name: 'a copy that is no history is read as empty', text: '[1,2]', kept: [] },
    {
      name: 'entries without a day are dropped, and counts that are no whole number from 0 read as 0',
      text: '{"days":[{"date":"nope"},7,null,{"date":"2026-03-01","eye":{"completed":-3,"due":2.5,"postponed":"4"},"tears":{"done":2}}]}',
      kept: [['2026-03-01', 0, 0, 0, 0, 0, 0, 2, null, null]],
    },
  ];
  for (const c of BAD) {
    test(`${c.name}, and the next outcome replaces it`, () =>
      withPage(browser(), { storage: { tearsOn: false }, initScript: seedHistory(c.text) }, async (s) => {
        assert.equal(await s.text('todayLine'), 'Today: 0 eye breaks · — at the screen · longest stretch —');
        await s.click('#card-eye .card-head button');
        await s.click('#eyeLaterBtn');
        assert.deepEqual((await stored(s)).days.map(counts), [...c.kept, ['2026-03-02', 0, 1, 0, 0, 0, 0, 0, null, null]]);
      }));
  }
});

// An init script that puts `days` (or a text) in the history's key once,
// before the page's first load.
function seedHistory(days) {
  const text = typeof days === 'string' ? days : JSON.stringify({ days });
  return new Function(`
    try {
      if (location.protocol === 'https:' && !sessionStorage.getItem('__historySeeded')) {
        sessionStorage.setItem('__historySeeded', '1');
        localStorage.setItem(${JSON.stringify(HISTORY_KEY)}, ${JSON.stringify(text)});
      }
    } catch {}
  `);
}

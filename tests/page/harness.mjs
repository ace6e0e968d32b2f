// Shared fixture: one headless Chromium per test file, a fresh context per
// page, the fake host injected before the page's own script, and a fake
// clock so countdowns are stepped instead of waited for.
import { chromium } from 'playwright-core';
import { readFileSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { fileURLToPath, pathToFileURL } from 'node:url';
import path from 'node:path';
import { after, before } from 'node:test';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const pagePath = path.join(repoRoot, 'src', 'ui', 'page', 'index.html');
export const pageHTML = () => readFileSync(pagePath, 'utf8');
const bridgeSource = readFileSync(path.join(here, 'fake-bridge.js'), 'utf8');

export const shotsDir = process.env.PAGE_SHOTS_DIR || path.join(repoRoot, 'build', 'page-shots');

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// A fixed local time, so dates in the page read the same on every machine.
export const T0 = new Date('2025-03-14T09:30:00').getTime();
export const sec = (ms) => Math.floor(ms / 1000);

let browser;
export function useBrowser() {
  before(async () => {
    // launch() gives every run a new, empty temporary profile.
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS });
  });
  after(async () => {
    await browser?.close();
    browser = undefined;
  });
}

export async function openPage(opts = {}) {
  const { colorScheme = 'light', bridge = {}, state, html } = opts;
  const context = await browser.newContext({
    viewport: { width: 400, height: 680 }, deviceScaleFactor: 1, colorScheme, locale: 'zh-CN',
  });
  // A stuck step should fail the test quickly, not after half a minute.
  context.setDefaultTimeout(5000);
  const page = await context.newPage();
  const p = new PageDriver(page, context);
  page.on('pageerror', (e) => p.errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') p.errors.push(m.text()); });
  // Nothing may leave the machine: the page has no external resources.
  await context.route((url) => url.protocol !== 'file:', (route) => {
    p.requests.push(route.request().url());
    return route.abort();
  });
  await page.clock.install({ time: T0 });
  await page.clock.pauseAt(T0 + 1000);
  await page.addInitScript(`(() => { const __BRIDGE_CONFIG__ = ${JSON.stringify(bridge)};\n${bridgeSource}\n})();`);
  if (html !== undefined) {
    const file = path.join(mkdtempSync(path.join(tmpdir(), 'page-')), 'index.html');
    writeFileSync(file, html);
    await page.goto(pathToFileURL(file).href);
  } else {
    await page.goto(pathToFileURL(pagePath).href);
  }
  await p.until(() => p.page.evaluate(() => window.__bridge.calls.some((c) => c.name === 'goReady')), 'goReady');
  if (state) await p.push(state);
  return p;
}

export class PageDriver {
  constructor(page, context) {
    this.page = page;
    this.context = context;
    this.errors = [];
    this.requests = [];
  }

  async close() { await this.context.close(); }

  // Lets promise continuations inside the page run to completion.
  async flush() {
    await this.page.evaluate(async () => { for (let i = 0; i < 20; i++) await null; });
  }

  async push(state) {
    await this.page.evaluate((s) => window.__onState(s), state);
    await this.flush();
  }

  async hostToast(msg) { await this.page.evaluate((m) => window.__onToast(m), msg); }

  async reply(name, how) {
    await this.page.evaluate(([n, h]) => { window.__bridge.replies[n] = h; }, [name, how]);
  }
  async hold(name) { await this.reply(name, 'hold'); }
  async resolve(name, value = null) {
    await this.page.evaluate(([n, v]) => window.__bridge.settle(n, true, v), [name, value]);
    await this.flush();
  }
  async reject(name, error) {
    await this.page.evaluate(([n, e]) => window.__bridge.settle(n, false, e), [name, error]);
    await this.flush();
  }

  async calls(name) {
    return this.page.evaluate((n) => window.__bridge.calls.filter((c) => c.name === n).map((c) => c.args), name);
  }
  async callNames() {
    return this.page.evaluate(() => window.__bridge.calls.map((c) => c.name));
  }
  async toasts() { return this.page.evaluate(() => window.__bridge.toasts.slice()); }
  async lastToast() { return (await this.toasts()).at(-1); }
  async clearLog() {
    await this.page.evaluate(() => { window.__bridge.calls.length = 0; window.__bridge.toasts.length = 0; });
  }

  async click(selector) {
    await this.page.click(selector);
    await this.flush();
  }
  async key(k) {
    await this.page.keyboard.press(k);
    await this.flush();
  }

  async text(selector) {
    return (await this.page.locator(selector).first().textContent())?.trim() ?? null;
  }
  async texts(selector) {
    return (await this.page.locator(selector).allTextContents()).map((t) => t.trim());
  }
  async visible(selector) { return this.page.locator(selector).first().isVisible(); }
  async enabled(selector) { return this.page.locator(selector).first().isEnabled(); }
  async hasClass(selector, cls) {
    return this.page.locator(selector).first().evaluate((el, c) => el.classList.contains(c), cls);
  }

  // Steps the page's clock; due timers fire in order.
  async tick(ms) {
    await this.page.clock.runFor(ms);
    await this.flush();
  }

  // Waits (in real time) for a condition that depends on the page's own
  // asynchronous work; it is a wait, not a check of how long anything takes.
  async until(fn, what = 'condition') {
    const deadline = Date.now() + 5000;
    let last;
    for (;;) {
      last = await fn();
      if (last) return last;
      if (Date.now() > deadline) throw new Error('gave up waiting for ' + what + ' (last: ' + JSON.stringify(last) + ')');
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  async shot(name) {
    mkdirSync(shotsDir, { recursive: true });
    await this.page.screenshot({ path: path.join(shotsDir, name + '.png'), animations: 'disabled' });
  }
}

// ---- fixtures

export function mainState(extra = {}) {
  return {
    phase: 'ready', conn: 'disconnected', mode: 'proxy', routing: 'rule',
    account: { email: 'lin@example.com', balance_cents: 1250, banned: false, has_plan: true },
    subscription: {
      plan_id: 2, plan_name: '标准套餐', upload_bytes: 2 * 2 ** 30, download_bytes: 18 * 2 ** 30,
      total_bytes: 100 * 2 ** 30, expired_at: sec(T0) + 40 * 86400, fetched_at: sec(T0) - 7200,
    },
    remote_dns_ready: true,
    ...extra,
  };
}

export const nodes = (...list) => list.map(([name, delay_ms = 0, usable = true, type = 'vmess']) => ({ name, type, delay_ms, usable }));

export function group(extra = {}) {
  return {
    name: '节点选择', now: '香港 01',
    nodes: nodes(['香港 01', 88], ['日本 02', 210], ['美国 03', 520], ['新加坡 04', 0, false]),
    ...extra,
  };
}

export const SHOP = {
  plans: [
    { id: 1, name: '基础套餐', description: '适合日常浏览\n支持 3 台设备同时在线', traffic_bytes: 100 * 2 ** 30, device_limit: 3, buyable: true,
      prices: [{ cycle: 'month_price', label: '月付', cents: 1500 }, { cycle: 'year_price', label: '年付', cents: 15000 }] },
    { id: 2, name: '标准套餐', traffic_bytes: 300 * 2 ** 30, buyable: true, current: true,
      prices: [{ cycle: 'month_price', label: '月付', cents: 2550 }, { cycle: 'reset_price', label: '流量重置包', cents: 1000 }] },
    { id: 3, name: '流量加油包', buyable: true, prices: [{ cycle: 'reset_price', label: '流量重置包', cents: 990 }] },
    { id: 4, name: '旧版套餐', traffic_bytes: 1024 * 2 ** 30, buyable: false, prices: [{ cycle: 'month_price', label: '月付', cents: 1000 }] },
  ],
  methods: [{ id: 7, name: '支付宝' }, { id: 9, name: '微信支付' }],
  balance_cents: 500,
};

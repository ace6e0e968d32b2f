import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, mainState, group, nodes, T0, sec } from './harness.mjs';

useBrowser();

const GB = 2 ** 30;

describe('home tab', () => {
  test('the connect button and status line follow every connection state', async () => {
    const p = await openPage({ state: mainState() });
    const cases = [
      { s: { conn: 'disconnected' }, cls: '', disabled: false, label: '未连接', dot: 'dot', text: '未连接' },
      { s: { conn: 'disconnected', conn_error: '节点无响应，已断开' }, cls: '', disabled: false, label: '未连接', dot: 'dot danger', text: '节点无响应，已断开', danger: true },
      { s: { conn: 'connecting' }, cls: 'busy', disabled: true, label: '连接中', dot: 'dot warn', text: '连接中' },
      { s: { conn: 'connecting', conn_progress: '正在检测出口 IP' }, cls: 'busy', disabled: true, label: '连接中', dot: 'dot warn', text: '正在检测出口 IP' },
      { s: { conn: 'connected', conn_error: 'stale' }, cls: 'on', disabled: false, label: '已连接', dot: 'dot ok', text: '已连接 · 系统代理' },
      { s: { conn: 'connected', mode: 'tun' }, cls: 'on', disabled: false, label: '已连接', dot: 'dot ok', text: '已连接 · 虚拟网卡' },
      { s: { conn: 'disconnecting', conn_progress: 'ignored' }, cls: 'busy', disabled: true, label: '断开中', dot: 'dot warn', text: '断开中' },
      { s: { conn: 'paused' }, cls: '', disabled: false, label: '未连接', dot: 'dot', text: '未连接' },
    ];
    for (const c of cases) {
      await p.push(mainState(c.s));
      const where = JSON.stringify(c.s);
      const btn = await p.page.$eval('#conn-btn', (b) => ({
        on: b.classList.contains('on'), busy: b.classList.contains('busy'), disabled: b.disabled,
        label: b.getAttribute('aria-label'), chain: getComputedStyle(b.querySelector('.ic-chain')).display !== 'none',
      }));
      assert.deepEqual(btn, { on: c.cls === 'on', busy: c.cls === 'busy', disabled: c.disabled, label: c.label, chain: c.cls === 'on' }, where);
      assert.equal(await p.page.getAttribute('#status-dot', 'class'), c.dot, where);
      assert.equal(await p.text('#status-text'), c.text, where);
      assert.equal(await p.hasClass('#status-text', 'danger-text'), !!c.danger, where);
    }
    await p.close();
  });

  test('pressing the button connects or disconnects', async () => {
    const p = await openPage({ state: mainState() });
    await p.click('#conn-btn');
    await p.push(mainState({ conn: 'connected' }));
    await p.click('#conn-btn');
    assert.deepEqual(await p.callNames(), ['goReady', 'goConnect', 'goDisconnect']);
    await p.close();
  });

  test('the exit address refreshes once at a time and redraws when the call settles', async () => {
    const p = await openPage({ state: mainState({ conn: 'connected' }), bridge: { replies: { goRefreshExitIP: 'hold' } } });
    assert.equal(await p.text('#exit-ip'), '出口 IP 未获取 · 点击重试');
    assert.equal(await p.page.getAttribute('#exit-ip', 'title'), '点击刷新');
    await p.click('#exit-ip');
    assert.equal(await p.text('#exit-ip'), '正在查询出口 IP');
    await p.click('#exit-ip');
    await p.push(mainState({ conn: 'connected', exit_ip: '203.0.113.9 · 日本' }));
    assert.equal(await p.text('#exit-ip'), '正在查询出口 IP');
    assert.equal((await p.calls('goRefreshExitIP')).length, 1);
    await p.resolve('goRefreshExitIP');
    assert.equal(await p.text('#exit-ip'), '出口 203.0.113.9 · 日本');
    await p.close();
  });

  test('without the host function the exit address is not clickable', async () => {
    const p = await openPage({ state: mainState(), bridge: { missing: ['goRefreshExitIP'] } });
    await p.click('#exit-ip');
    assert.equal(await p.text('#exit-ip'), '出口 IP 未获取 · 点击重试');
    await p.close();
  });

  test('the usage drawer shows the session, its multiplier chip and the direct traffic', async () => {
    const session = { started_at: sec(T0), upload_bytes: 1536, download_bytes: 3 * 2 ** 20, proxied_bytes: 2 ** 20, billed_bytes: 1.5 * 2 ** 20 };
    const p = await openPage({ state: mainState({ conn: 'connected' }) });
    assert.equal(await p.visible('#usage'), false);
    await p.push(mainState({ conn: 'connected', session }));
    assert.equal(await p.text('#usage-sum'), '↑ 1.50 KB  ↓ 3.00 MB');
    assert.equal(await p.visible('#usage-body'), false);
    await p.click('#usage-head');
    assert.deepEqual(
      [await p.text('#u-up'), await p.text('#u-down'), await p.text('#u-proxied'), await p.text('#u-billed')],
      ['1.50 KB', '3.00 MB', '1.00 MB', '≈ 1.50 MB']);
    assert.equal(await p.text('#u-hint'), '直连的 2.00 MB 不计入套餐；计入流量按各节点倍率折算，为估算值。');

    const chips = [
      { node_name: '香港 01', rate: 1.5, chip: '×1.5' },
      { rate: 1.5, chip: null },
      { node_name: '香港 01', chip: null },
      { node_name: '日本 02', rate: 0.333, chip: '×0.33' },
      { node_name: '日本 02', rate: 2, chip: '×2' },
      { node_name: '日本 02', rate: 0.5, chip: '×0.5' },
    ];
    for (const c of chips) {
      await p.push(mainState({ conn: 'connected', session: { ...session, node_name: c.node_name, rate: c.rate } }));
      assert.equal(await p.visible('#u-rate'), c.chip !== null, JSON.stringify(c));
      if (c.chip) assert.equal(await p.text('#u-rate'), c.chip);
      assert.equal(await p.text('#u-node'), ('当前出口 ' + (c.node_name || '')).trim());
    }
    assert.equal(await p.visible('#usage-body'), true, 'stays open across pushes');
    await p.push({ phase: 'need_login', conn: 'disconnected', mode: 'proxy' });
    await p.push(mainState({ conn: 'connected', session }));
    assert.equal(await p.visible('#usage-body'), false, 'a new sign-in starts collapsed');
    await p.close();
  });

  test('the traffic bar turns warn at 80 % and danger at 95 %', async () => {
    const p = await openPage({ state: mainState() });
    const cases = [
      { used: 79.9, total: 100, cls: '', width: 79.9, right: '共 100.0 GB' },
      { used: 80, total: 100, cls: 'warn', width: 80, right: '共 100.0 GB' },
      { used: 94.9, total: 100, cls: 'warn', width: 94.9, right: '共 100.0 GB' },
      { used: 95, total: 100, cls: 'danger', width: 95, right: '共 100.0 GB' },
      { used: 130, total: 100, cls: 'danger', width: 100, right: '共 100.0 GB' },
      { used: 50, total: 0, cls: '', width: 0, right: '不限' },
    ];
    for (const c of cases) {
      await p.push(mainState({ subscription: { upload_bytes: 0, download_bytes: c.used * GB, total_bytes: c.total * GB, expired_at: 0, fetched_at: 0 } }));
      const fill = await p.page.$eval('#traffic-fill', (el) => ({ cls: el.className, width: parseFloat(el.style.width) }));
      assert.equal(fill.cls, c.cls, JSON.stringify(c));
      assert.ok(Math.abs(fill.width - c.width) < 0.01, JSON.stringify(c));
      assert.equal(await p.text('#traffic-total'), c.right);
    }
    assert.equal(await p.text('#traffic-expiry'), '长期有效');
    await p.close();
  });

  test('the traffic card marks an exhausted quota and an expired plan', async () => {
    const expiry = new Date(2025, 1, 3, 23, 59).getTime() / 1000;
    const sub = { upload_bytes: GB, download_bytes: 9 * GB, total_bytes: 10 * GB, expired_at: expiry, fetched_at: 0 };
    const p = await openPage({ state: mainState({ subscription: sub }) });
    assert.equal(await p.text('#traffic-used'), '已用 10.0 GB');
    assert.equal(await p.text('#traffic-expiry'), '2025-02-03');
    await p.push(mainState({ subscription: sub, access: 'exhausted', access_prompt: 1 }));
    assert.equal(await p.text('#traffic-used'), '已用完 · 10.0 GB');
    assert.equal(await p.hasClass('#traffic-used', 'danger-text'), true);
    await p.push(mainState({ subscription: sub, access: 'expired', access_prompt: 2 }));
    assert.equal(await p.text('#traffic-expiry'), '2025-02-03（已过期）');
    assert.equal(await p.hasClass('#traffic-expiry', 'danger-text'), true);
    await p.push(mainState({ subscription: undefined }));
    assert.equal(await p.visible('#traffic'), false);
    await p.close();
  });

  test('notices, tips and host toasts', async () => {
    const p = await openPage({ state: mainState({ notice: '今晚 23 点维护', tip_seq: 1, tip: '已切换到可用节点' }) });
    assert.equal(await p.text('#home-notice'), '今晚 23 点维护');
    assert.equal(await p.visible('#home-degraded'), false);
    await p.push(mainState({ degraded: '正在使用缓存的节点配置', tip_seq: 1, tip: '已切换到可用节点' }));
    assert.equal(await p.visible('#home-notice'), false);
    assert.equal(await p.text('#home-degraded'), '正在使用缓存的节点配置');
    await p.push(mainState({ tip_seq: 2 }));
    await p.push(mainState({ tip_seq: 3, tip: '节点已更新' }));
    assert.deepEqual(await p.toasts(), ['已切换到可用节点', '节点已更新']);

    // a message replaces the current one and restarts the 3.2 s timer; empty ones are ignored
    await p.hostToast('已导出到 /tmp/diag.txt');
    await p.tick(3000);
    await p.hostToast('');
    await p.hostToast('第二条');
    await p.tick(3199);
    assert.equal(await p.hasClass('#toast', 'show'), true);
    assert.equal(await p.text('#toast'), '第二条');
    await p.tick(300);
    assert.equal(await p.hasClass('#toast', 'show'), false);
    await p.close();
  });

  test('tabs switch panes', async () => {
    const p = await openPage({ state: mainState() });
    for (const tab of ['nodes', 'me', 'home']) {
      await p.click(`#tabbar [data-tab=${tab}]`);
      for (const other of ['home', 'nodes', 'me']) {
        assert.equal(await p.visible('#pane-' + other), other === tab);
        assert.equal(await p.hasClass(`#tabbar [data-tab=${other}]`, 'active'), other === tab);
      }
    }
    await p.close();
  });
});

describe('nodes tab', () => {
  const online = (extra = {}) => mainState({ conn: 'connected', group: group(), ...extra });

  test('rows stay the same elements while only the cool-down and usage change', async () => {
    const p = await openPage({ state: online() });
    await p.click('#tabbar [data-tab=nodes]');
    await p.page.$$eval('.node', (rows) => rows.forEach((r) => { r.dataset.kept = '1'; }));
    for (const cd of [3, 2, 1]) {
      await p.push(online({ test_cooldown: cd, session: { started_at: 1, upload_bytes: cd * 1000, download_bytes: 0, proxied_bytes: 0, billed_bytes: 0 } }));
      assert.equal(await p.text('#test-all-label'), `${cd} 秒`);
      assert.equal(await p.page.getAttribute('#test-all', 'aria-disabled'), 'true');
      assert.equal(await p.page.$$eval('.node[data-kept]', (r) => r.length), 4);
    }
    await p.push(online());
    assert.equal(await p.text('#test-all-label'), '测速');
    assert.equal(await p.page.getAttribute('#test-all', 'aria-disabled'), 'false');
    await p.push(online({ group: group({ now: '日本 02' }) }));
    assert.equal(await p.page.$$eval('.node[data-kept]', (r) => r.length), 0, 'a changed selection rebuilds');
    assert.deepEqual(await p.texts('.node.sel .nname'), ['日本 02']);
    await p.close();
  });

  test('delay cells show speed, timeouts and tests in progress', async () => {
    const g = group({ nodes: nodes(['a', 88], ['b', 149], ['c', 150], ['d', 399], ['e', 400], ['f', 0], ['g', 120, false], ['h', 90]) });
    const p = await openPage({ state: online({ group: g, testing_nodes: ['h'] }) });
    const cells = await p.page.$$eval('.node', (rows) => rows.map((r) => {
      const c = r.querySelector('.ndelay');
      return [r.querySelector('.nname').textContent, c.textContent, c.className.replace('ndelay', '').trim(), c.title, !!c.querySelector('svg'), r.querySelector('.ndot').className];
    }));
    assert.deepEqual(cells, [
      ['a', '88 ms', 'd-fast', '点击单独测速', false, 'ndot'],
      ['b', '149 ms', 'd-fast', '点击单独测速', false, 'ndot'],
      ['c', '150 ms', 'd-mid', '点击单独测速', false, 'ndot'],
      ['d', '399 ms', 'd-mid', '点击单独测速', false, 'ndot'],
      ['e', '400 ms', 'd-slow', '点击单独测速', false, 'ndot'],
      ['f', '测速', 'd-accent', '点击单独测速', false, 'ndot'],
      ['g', '超时', 'd-muted', '点击单独测速', false, 'ndot off'],
      ['h', '', '', '测速中', true, 'ndot'],
    ]);
    assert.equal(await p.text('#group-line'), '节点选择 · 8 个节点');
    await p.close();
  });

  test('a row selects its node, its delay cell tests it', async () => {
    const p = await openPage({ state: online(), bridge: { replies: { goSelectNode: { error: '节点不存在' } } } });
    await p.click('#tabbar [data-tab=nodes]');
    await p.click('.node:nth-child(3) .nname');
    assert.deepEqual(await p.calls('goSelectNode'), [['美国 03']]);
    assert.equal(await p.lastToast(), '节点不存在');
    await p.click('.node:nth-child(2) .ndelay');
    assert.deepEqual(await p.calls('goTestNode'), [['日本 02']]);
    assert.equal((await p.calls('goSelectNode')).length, 1);
    await p.push(online({ conn: 'disconnected' }));
    await p.click('.node:nth-child(2) .ndelay');
    assert.equal(await p.lastToast(), '请先连接');
    assert.equal((await p.calls('goTestNode')).length, 1);
    await p.close();
  });

  test('testing all refuses when disconnected, stays quiet while testing and explains the cool-down', async () => {
    const p = await openPage({ state: online() });
    await p.click('#tabbar [data-tab=nodes]');
    const cases = [
      { s: online({ conn: 'disconnected', group: group() }), toast: '请先连接', calls: 0 },
      { s: online({ test_cooldown: 12 }), toast: '测速太频繁会被机场风控，请等 12 秒', calls: 0 },
      { s: online(), toast: undefined, calls: 1 },
    ];
    for (const c of cases) {
      await p.clearLog();
      await p.push(c.s);
      // force: during the cool-down the button is marked aria-disabled yet still answers
      await p.page.click('#test-all', { force: true });
      await p.flush();
      assert.equal(await p.lastToast(), c.toast, JSON.stringify(c.s.test_cooldown));
      assert.equal((await p.calls('goTestAll')).length, c.calls);
    }
    await p.push(online({ testing: true, testing_nodes: ['香港 01'] }));
    assert.equal(await p.text('#test-all-label'), '测速中');
    assert.equal(await p.enabled('#test-all'), false);
    assert.equal(await p.hasClass('#test-all', 'spinning'), true);
    await p.close();
  });

  test('an offline list shows no delays or test button and selects for the next connection', async () => {
    const offline = (conn) => mainState({ conn, group: group({ offline: true }) });
    const p = await openPage({ state: offline('disconnected') });
    await p.click('#tabbar [data-tab=nodes]');
    assert.equal(await p.text('#group-line'), '未连接 · 选择将在下次连接时生效');
    assert.equal(await p.visible('#test-all'), false);
    assert.deepEqual(await p.texts('.node .ndelay'), ['', '', '', '']);
    await p.click('.node:nth-child(2) .ndelay');
    assert.deepEqual(await p.calls('goSelectNode'), [['日本 02']]);
    assert.equal((await p.calls('goTestNode')).length, 0);
    assert.equal(await p.lastToast(), '已选择 日本 02，下次连接时生效');
    await p.push(offline('connected'));
    assert.equal(await p.text('#group-line'), '正在获取节点列表');
    await p.close();
  });

  test('without nodes the tab explains why', async () => {
    const p = await openPage({ state: mainState() });
    await p.click('#tabbar [data-tab=nodes]');
    const cases = [
      [mainState(), '第一次连接之后，这里就能换节点了'],
      [mainState({ conn: 'connected' }), '内核未返回节点列表'],
      [mainState({ conn: 'connected', group: { name: 'x', now: '', nodes: null } }), '内核未返回节点列表'],
    ];
    for (const [s, text] of cases) {
      await p.push(s);
      assert.equal(await p.text('#nodes-empty'), text);
      assert.equal(await p.visible('#nodes-bar'), false);
      assert.equal(await p.page.$$eval('.node', (r) => r.length), 0);
    }
    await p.close();
  });
});

describe('server-provided text', () => {
  test('is shown as text and never runs', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const p = await openPage({
      state: mainState({
        conn: 'disconnected', conn_error: evil, notice: evil, degraded: evil, exit_ip: evil, tip_seq: 1, tip: evil,
        group: { name: evil, now: evil, nodes: [{ name: evil, type: evil, delay_ms: 10, usable: true }] },
        session: { started_at: 1, upload_bytes: 1, download_bytes: 1, proxied_bytes: 1, billed_bytes: 1, node_name: evil, rate: 2 },
        subscription: { plan_name: evil, upload_bytes: 0, download_bytes: 0, total_bytes: 0, expired_at: 0, fetched_at: 0 },
        account: { email: evil, balance_cents: 0 },
        pending_order: { trade_no: evil, plan_name: evil, cycle_label: evil, price_cents: 100, created_at: 1 },
        update: { version: evil, url: 'https://example.com', note: evil },
      }),
    });
    assert.equal(await p.text('#update-note'), evil);
    await p.click('#update-later');
    await p.click('#tabbar [data-tab=nodes]');
    assert.equal(await p.text('.node .nname'), evil);
    assert.equal(await p.text('#status-text'), evil);
    assert.equal(await p.page.$$eval('img', (i) => i.length), 0);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    await p.close();
  });
});

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, mainState, T0, sec } from './harness.mjs';

useBrowser();

const now = sec(T0) + 1; // the page's clock stands one second after T0
const me = async (p) => p.click('#tabbar [data-tab=me]');

describe('settings tab', () => {
  test('the account card and the shop rows follow the account', async () => {
    const sub = mainState().subscription;
    const cases = [
      { s: {}, email: 'lin@example.com', plan: '标准套餐', balance: '¥ 12.50', shop: '购买或续费套餐', orders: '查看、继续支付或取消订单' },
      { s: { account: undefined, subscription: undefined }, email: '--', plan: '无套餐', balance: '--', shop: '购买或续费套餐' },
      { s: { access: 'expired', access_prompt: 1 }, plan: '标准套餐（已过期）', planDanger: true, shop: '套餐已过期，续费后即可继续使用', shopDanger: true },
      { s: { access: 'no_plan', access_prompt: 1, subscription: { ...sub, plan_name: '' } }, plan: '无套餐', shop: '当前账号还没有套餐，购买后即可使用', shopDanger: true },
      { s: { access: 'exhausted', access_prompt: 1 }, shop: '本期流量已用完', shopDanger: true },
      { s: { pending_order: { trade_no: 'T1', plan_name: 'p', cycle_label: 'c', price_cents: 100, created_at: 1 } }, orders: '有一笔待支付的订单', ordersWarn: true },
    ];
    const p = await openPage({ state: mainState() });
    await me(p);
    for (const c of cases) {
      await p.push(mainState(c.s));
      if (await p.visible('#sh-access')) await p.click('#access-later');
      const where = JSON.stringify(c.s);
      if (c.email) assert.equal(await p.text('#acc-email'), c.email, where);
      if (c.plan) assert.equal(await p.text('#acc-plan'), c.plan, where);
      if (c.balance) assert.equal(await p.text('#acc-balance'), c.balance, where);
      assert.equal(await p.hasClass('#acc-plan', 'danger-text'), !!c.planDanger, where);
      if (c.shop) assert.equal(await p.text('#shop-desc'), c.shop, where);
      assert.equal(await p.hasClass('#shop-desc', 'danger-text'), !!c.shopDanger, where);
      if (c.orders) assert.equal(await p.text('#orders-desc'), c.orders, where);
      assert.equal(await p.hasClass('#orders-desc', 'warn-text'), !!c.ordersWarn, where);
    }
    assert.equal(await p.text('.version'), 'Velmora 1.4.2');
    await p.close();
  });

  test('takeover mode: the virtual adapter warns first; the current mode does nothing', async () => {
    const p = await openPage({ state: mainState() });
    await me(p);
    assert.equal(await p.text('#mode-desc'), '无需管理员权限；不走系统代理的程序（部分游戏、命令行工具）不生效');
    await p.click('#seg-mode [data-v=proxy]');
    await p.click('#seg-mode [data-v=tun]');
    assert.deepEqual(await p.calls('goSetMode'), [['tun']]);
    assert.equal(await p.lastToast(), '接下来会请求管理员权限，同意后才能接管全部流量');
    await p.push(mainState({ mode: 'tun' }));
    assert.equal(await p.hasClass('#seg-mode [data-v=tun]', 'active'), true);
    assert.equal(await p.text('#mode-desc'), '接管全部流量，包括不走系统代理的程序。每次连接需要授权一次');
    await p.reply('goSetMode', { error: '用户取消了管理员授权' });
    await p.click('#seg-mode [data-v=proxy]');
    assert.deepEqual(await p.calls('goSetMode'), [['tun'], ['proxy']]);
    assert.equal(await p.lastToast(), '用户取消了管理员授权');
    await p.close();
  });

  test('takeover mode without a virtual adapter explains instead of asking the host', async () => {
    const p = await openPage({ state: mainState(), bridge: { tunAvailable: false } });
    await me(p);
    assert.equal(await p.text('#mode-desc'), '虚拟网卡模式尚未开放。当前为系统代理模式，无需管理员权限；不走系统代理的程序不生效。');
    assert.equal(await p.hasClass('#seg-mode [data-v=tun]', 'dim'), true);
    await p.page.click('#seg-mode [data-v=tun]', { force: true });
    await p.flush();
    assert.equal(await p.lastToast(), '虚拟网卡模式尚未开放，敬请期待');
    assert.equal((await p.calls('goSetMode')).length, 0);
    await p.close();
  });

  test('routing', async () => {
    const p = await openPage({ state: mainState() });
    await me(p);
    assert.equal(await p.text('#routing-desc'), '国内网站直连，国外走节点。更快也更省流量；个别站点可能被规则判错');
    await p.click('#seg-routing [data-v=rule]');
    await p.click('#seg-routing [data-v=global]');
    assert.deepEqual(await p.calls('goSetRouting'), [['global']]);
    await p.push(mainState({ routing: 'global' }));
    assert.equal(await p.text('#routing-desc'), '全部流量走节点，包括国内网站。速度更慢、消耗套餐流量，但不会被规则漏掉');
    await p.close();
  });

  test('remote DNS shows the relay state', async () => {
    const p = await openPage({ state: mainState() });
    await me(p);
    const cases = [
      { s: { remote_dns_ready: false }, desc: '服务器尚未配置 DNS 中转，这个开关暂时用不了', segsOff: true, dim: true, link: null },
      { s: { remote_dns_testing: true }, desc: '正在测试中转是否可用，最多 15 秒', segsOff: true, dim: false, link: '测试中' },
      { s: { remote_dns: true, remote_dns_delay_ms: 42 }, desc: '节点域名经中转解析，不受本地 DNS 污染影响　·　中转 42 ms', segsOff: false, dim: false, link: '测试', on: true },
      { s: {}, desc: '本地 DNS 被污染、节点连不上时打开它。开启时会先测一次，测不通不会生效', segsOff: false, dim: false, link: '测试' },
    ];
    for (const c of cases) {
      await p.push(mainState(c.s));
      const where = JSON.stringify(c.s);
      assert.equal(await p.text('#dns-desc'), c.desc, where);
      assert.equal(await p.enabled('#seg-dns [data-v=on]'), !c.segsOff, where);
      assert.equal(await p.hasClass('#seg-dns', 'dim'), c.dim, where);
      assert.equal(await p.visible('#dns-test'), c.link !== null, where);
      if (c.link) {
        assert.equal(await p.text('#dns-test'), c.link, where);
        assert.equal(await p.enabled('#dns-test'), c.link === '测试', where);
      }
      assert.equal(await p.hasClass('#seg-dns [data-v=on]', 'active'), !!c.on, where);
    }
    await p.close();
  });

  test('remote DNS switching and testing report their outcome', async () => {
    const p = await openPage({ state: mainState() });
    await me(p);
    await p.click('#seg-dns [data-v=off]');
    assert.equal((await p.calls('goSetRemoteDNS')).length, 0);

    await p.reply('goSetRemoteDNS', { error: '中转不可用：超时' });
    await p.click('#seg-dns [data-v=on]');
    assert.deepEqual(await p.toasts(), ['正在测试中转，最多 15 秒', '中转不可用：超时']);
    await p.reply('goSetRemoteDNS', { value: null });
    await p.click('#seg-dns [data-v=on]');
    assert.equal(await p.lastToast(), '远程 DNS 已开启');
    await p.push(mainState({ remote_dns: true }));
    await p.click('#seg-dns [data-v=off]');
    assert.equal(await p.lastToast(), '远程 DNS 已关闭');
    assert.deepEqual(await p.calls('goSetRemoteDNS'), [[true], [true], [false]]);

    await p.reply('goTestRemoteDNS', { value: 38 });
    await p.click('#dns-test');
    assert.equal(await p.lastToast(), '中转可用，往返 38 ms');
    await p.reply('goTestRemoteDNS', { error: '中转无响应' });
    await p.click('#dns-test');
    assert.equal(await p.lastToast(), '中转无响应');
    await p.close();
  });

  test('node configuration age and refresh', async () => {
    const sub = mainState().subscription;
    const p = await openPage({ state: mainState(), bridge: { replies: { goRefreshSubscription: 'hold' } } });
    await me(p);
    const ages = [
      [undefined, '尚未获取'], [0, '尚未获取'], [now - 59, '刚刚更新'], [now - 60, '1 分钟前更新'],
      [now - 3599, '59 分钟前更新'], [now - 7200, '2 小时前更新'], [now - 3 * 86400 - 5, '3 天前更新'],
    ];
    for (const [fetched_at, text] of ages) {
      await p.push(mainState({ subscription: { ...sub, fetched_at } }));
      assert.equal(await p.text('#sub-age'), text, String(fetched_at));
    }
    await p.push(mainState({ subscription: undefined }));
    assert.equal(await p.text('#sub-age'), '尚未获取');

    await p.click('#sub-refresh');
    assert.equal(await p.text('#sub-refresh'), '刷新中');
    assert.equal(await p.enabled('#sub-refresh'), false);
    await p.resolve('goRefreshSubscription', null);
    assert.equal(await p.text('#sub-refresh'), '刷新');
    assert.equal(await p.lastToast(), '节点配置已更新');
    await p.reply('goRefreshSubscription', { error: '订阅下载失败' });
    await p.click('#sub-refresh');
    assert.equal(await p.lastToast(), '订阅下载失败');
    assert.equal(await p.enabled('#sub-refresh'), true);
    await p.close();
  });

  test('diagnostics export and sign-out go to the host', async () => {
    const p = await openPage({ state: mainState(), bridge: { version: null } });
    await me(p);
    await p.click('#export-diag');
    await p.click('#logout');
    assert.deepEqual((await p.callNames()).slice(1), ['goExportDiagnostics', 'goLogout']);
    assert.equal(await p.text('.version'), 'Velmora');
    await p.close();
  });
});

describe('traffic history', () => {
  const session = { started_at: 1, upload_bytes: 10, download_bytes: 20, proxied_bytes: 30, billed_bytes: 30 };
  const open = async (p) => { await p.click('#usage-head'); await p.click('#u-history'); };

  test('lists records with bytes and times formatted', async () => {
    const at = new Date(2025, 2, 9, 7, 5).getTime() / 1000;
    const bytes = [[0, '0 B'], [1023, '1023 B'], [1536, '1.50 KB'], [10240, '10.0 KB'], [1048576, '1.00 MB'], [15 * 2 ** 30, '15.0 GB'], [3 * 2 ** 40, '3.00 TB']];
    const records = bytes.map(([b], i) => ({ at: at + i * 60, upload_bytes: 0, download_bytes: b, used_bytes: b, billed_bytes: b * 2 }));
    const p = await openPage({ state: mainState({ conn: 'connected', session }), bridge: { replies: { goTrafficHistory: 'hold' } } });
    await open(p);
    assert.equal(await p.text('#history-empty'), '正在读取');
    await p.resolve('goTrafficHistory', records);
    assert.deepEqual(await p.texts('.hrow .used'), bytes.map(([, t]) => t));
    assert.equal(await p.text('.hrow .billed'), '0 B');
    assert.deepEqual((await p.texts('.hrow .at')).slice(0, 2), ['2025-03-09 07:05', '2025-03-09 07:06']);
    await p.close();
  });

  test('empty, missing and failed histories', async () => {
    const cases = [
      [{ value: [] }, '还没有记录。每次断开连接后会记一条，最多保留 50 条。'],
      [{ value: null }, '还没有记录。每次断开连接后会记一条，最多保留 50 条。'],
      [{ error: '读取出错' }, '读取失败'],
    ];
    const p = await openPage({ state: mainState({ conn: 'connected', session }) });
    await p.click('#usage-head');
    for (const [reply, text] of cases) {
      await p.reply('goTrafficHistory', reply);
      await p.click('#u-history');
      assert.equal(await p.text('#history-empty'), text);
      await p.key('Escape');
      assert.equal(await p.visible('#ov-history'), false);
    }
    await p.close();
  });

  test('clearing needs a second click within three seconds', async () => {
    const p = await openPage({ state: mainState({ conn: 'connected', session }) });
    await open(p);
    await p.click('#history-clear');
    assert.equal(await p.text('#history-clear'), '再点一次清空');
    await p.tick(3000);
    assert.equal(await p.text('#history-clear'), '清空');
    await p.tick(500);
    await p.click('#history-clear');
    assert.equal(await p.text('#history-clear'), '再点一次清空', 'a late second click arms again');
    assert.equal((await p.calls('goClearTrafficHistory')).length, 0);
    await p.tick(2000);
    await p.click('#history-clear');
    assert.equal(await p.text('#history-clear'), '清空');
    assert.equal((await p.calls('goClearTrafficHistory')).length, 1);
    assert.equal((await p.calls('goTrafficHistory')).length, 2, 'reloaded after clearing');
    await p.close();
  });
});

describe('verification and update sheets', () => {
  test('the verification sheet: dismissed until the alert ends, then shown again', async () => {
    const p = await openPage({ state: mainState({ verify_alert: true, verify_failures: 4 }) });
    assert.equal(await p.visible('#sh-verify'), true);
    assert.equal(await p.text('#verify-sub'), '已经连续 4 次连上节点后网络不通，每次都已自动断开。');
    await p.click('#verify-export');
    assert.equal((await p.calls('goExportDiagnostics')).length, 1);
    await p.click('#verify-ok');
    await p.push(mainState({ verify_alert: true, verify_failures: 5 }));
    assert.equal(await p.visible('#sh-verify'), false);
    await p.push(mainState());
    await p.push(mainState({ verify_alert: true }));
    assert.equal(await p.text('#verify-sub'), '已经连续 3 次连上节点后网络不通，每次都已自动断开。');
    await p.click('#verify-nodes');
    assert.equal(await p.visible('#sh-verify'), false);
    assert.equal(await p.visible('#pane-nodes'), true);
    await p.push(mainState());
    await p.push(mainState({ verify_alert: true }));
    await p.key('Escape');
    assert.equal(await p.visible('#sh-verify'), false);
    await p.close();
  });

  test('a normal update can be postponed until the next sign-in; a forced one cannot', async () => {
    const update = { version: '2.0.0', url: 'https://example.com/dl', note: '修复若干问题\n提升稳定性' };
    const p = await openPage({ state: mainState({ update, verify_alert: true }) });
    assert.equal(await p.text('#update-sub'), '新版本 2.0.0');
    assert.equal(await p.page.$eval('#update-note', (e) => e.innerText), '修复若干问题\n提升稳定性');
    // above every other sheet
    assert.equal(await p.page.evaluate(() => !!document.elementFromPoint(200, 340).closest('#sh-update')), true);
    await p.click('#update-go');
    assert.deepEqual(await p.calls('goOpenURL'), [['https://example.com/dl']]);
    await p.click('#update-later');
    await p.push(mainState({ update }));
    assert.equal(await p.visible('#sh-update'), false);
    await p.push({ phase: 'need_login', conn: 'disconnected', mode: 'proxy', update });
    assert.equal(await p.visible('#sh-update'), false, 'belongs to the main screen');
    await p.push(mainState({ update }));
    assert.equal(await p.visible('#sh-update'), true);

    await p.push(mainState({ update: { ...update, force: true } }));
    assert.equal(await p.visible('#update-later'), false);
    await p.key('Escape');
    assert.equal(await p.visible('#sh-update'), true);
    await p.push(mainState());
    assert.equal(await p.visible('#sh-update'), false);
    await p.close();
  });
});

// Screenshots of the main screens in both colour schemes, for people to look
// at (build/page-shots/). The checks here are only that nothing spills out of
// the fixed window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, mainState, group, nodes, SHOP, T0, sec } from './harness.mjs';

useBrowser();

const GB = 2 ** 30;
const connected = mainState({
  conn: 'connected', exit_ip: '203.0.113.45 · 日本', remote_dns: true, remote_dns_delay_ms: 36,
  group: group({ nodes: nodes(['香港 01', 68, true, 'vmess'], ['香港 02 · 专线', 92, true, 'trojan'], ['日本 东京 03', 154, true, 'vless'],
    ['新加坡 04', 236, true, 'ss'], ['美国 洛杉矶 05', 410, true, 'trojan'], ['台湾 06', 0, true, 'vmess'], ['英国 伦敦 07', 0, false, 'ss'],
    ['德国 法兰克福 08 高倍率节点名称很长很长', 188, true, 'hysteria2']) }),
  session: { started_at: sec(T0) - 3600, upload_bytes: 48 * 2 ** 20, download_bytes: 1.7 * GB, proxied_bytes: 1.5 * GB, billed_bytes: 2.25 * GB, node_name: '香港 01', rate: 1.5 },
  subscription: { plan_id: 2, plan_name: '标准套餐', upload_bytes: 6 * GB, download_bytes: 78 * GB, total_bytes: 100 * GB, expired_at: sec(T0) + 40 * 86400, fetched_at: sec(T0) - 7200 },
});
const PENDING = { trade_no: 'T20250314093001', plan_name: '基础套餐', cycle_label: '年付', price_cents: 15000, method_id: 7, created_at: sec(T0) };

async function fitsWindow(p, where) {
  const spill = await p.page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height || el.closest('[hidden]')) continue;
      if (getComputedStyle(el).visibility === 'hidden') continue;
      // horizontal spill is what clipping at 400 px looks like
      if (r.left < -0.5 || r.right > 400.5) out.push(el.tagName + '#' + el.id + '.' + el.className);
    }
    return out.slice(0, 5);
  });
  assert.deepEqual(spill, [], where);
  // a missing value rendered as a word is a fault, wherever it shows
  assert.doesNotMatch(await p.page.evaluate(() => document.body.innerText), /\bnull\b|undefined|NaN/, where);
}

for (const scheme of ['light', 'dark']) {
  test(`screens in the ${scheme} scheme`, async () => {
    const p = await openPage({ colorScheme: scheme, bridge: { replies: { goLoadShop: { value: SHOP }, goPurchase: 'hold',
      goTrafficHistory: { value: [0, 1, 2, 3, 4].map((i) => ({ at: sec(T0) - i * 86400 - 3000, upload_bytes: 0, download_bytes: 0, used_bytes: (i + 1) * 310 * 2 ** 20, billed_bytes: (i + 1) * 465 * 2 ** 20 })) },
      goOrders: { value: [
        { trade_no: 'A1', plan_name: '基础套餐', cycle_label: '年付', status: '待支付', pending: true, amount_cents: 15000, created_at: sec(T0) - 600 },
        { trade_no: 'B2', plan_name: '标准套餐', cycle_label: '月付', status: '已完成', amount_cents: 2550, created_at: sec(T0) - 32 * 86400 },
        { trade_no: 'C3', plan_name: '标准套餐', cycle_label: '流量重置包', status: '已取消', amount_cents: 1000, created_at: sec(T0) - 40 * 86400 },
      ] } } } });
    const shot = async (name) => { await fitsWindow(p, name); await p.shot(`${name}-${scheme}`); };

    await p.push({ phase: 'starting', conn: 'disconnected', mode: 'proxy', progress: '正在连接服务器' });
    await shot('01-startup');
    await p.push({ phase: 'fatal', conn: 'disconnected', mode: 'proxy', error: '无法创建数据目录：权限不足' });
    await shot('02-fatal');
    await p.push({ phase: 'need_login', conn: 'disconnected', mode: 'proxy', error: '登录已过期，请重新登录' });
    await p.page.fill('#f-email', 'lin@example.com');
    await shot('03-sign-in');
    await p.click('#mode-link');
    await shot('04-register');

    await p.push({ ...connected, notice: '3 月 16 日凌晨 2 点至 4 点维护，期间可能短暂断线' });
    await p.click('#usage-head');
    await p.page.mouse.move(0, 0);
    await shot('05-home-connected');
    await p.push(mainState({ conn: 'connecting', conn_progress: '正在检测出口 IP' }));
    await shot('06-home-connecting');
    await p.push(connected);
    await p.click('#tabbar [data-tab=nodes]');
    await p.page.mouse.move(0, 0);
    await shot('07-nodes');
    await p.click('#tabbar [data-tab=me]');
    await shot('08-settings');
    await p.page.evaluate(() => { document.getElementById('content').scrollTop = 1e6; });
    await shot('09-settings-bottom');

    await p.click('#tabbar [data-tab=home]');
    await p.click('#u-history');
    await shot('10-history');
    await p.key('Escape');

    await p.click('#tabbar [data-tab=me]');
    await p.click('#open-shop');
    await p.page.mouse.move(0, 0);
    await shot('11-shop-list');
    await p.click('#shop-body .plan:nth-child(1)');
    await p.page.mouse.move(0, 0);
    await shot('12-shop-plan');
    await p.click('#pay-btn');
    await p.tick(3000);
    await shot('13-confirmation');
    await p.tick(7000);
    await p.click('#confirm-ok');
    await p.push({ ...connected, pending_order: PENDING });
    await p.resolve('goPurchase', { trade_no: PENDING.trade_no, pay_url: 'https://pay.example.com' });
    await p.page.mouse.move(0, 0);
    await shot('14-waiting');
    await p.click('#shop-back');
    await p.click('#tabbar [data-tab=me]');
    await p.click('#open-orders');
    await p.until(() => p.visible('#shop-body .order'), 'orders');
    await shot('15-orders');
    await p.click('#shop-back');

    await p.click('#tabbar [data-tab=home]');
    await p.push(mainState({ access: 'expired', access_prompt: 1, pending_order: PENDING, subscription: { ...connected.subscription, expired_at: sec(T0) - 86400 } }));
    await shot('16-access-prompt');
    await p.click('#access-later');
    await shot('17-home-expired');
    await p.click('#tabbar [data-tab=me]');
    await p.click('#open-gift');
    await p.page.fill('#f-gift', 'VLM-7Q2K-X9');
    await p.reply('goRedeemGiftCard', { error: '兑换码不存在或已被使用' });
    await p.click('#gift-redeem');
    await shot('18-gift-card');
    await p.key('Escape');
    await p.push(mainState({ verify_alert: true, verify_failures: 3 }));
    await shot('19-verification');
    await p.click('#verify-ok');
    await p.push(mainState({ update: { version: '2.1.0', url: 'https://example.com', note: '· 连接更稳定\n· 修复部分网络下测速不准的问题' } }));
    await p.hostToast('已导出到 /home/lin/桌面/诊断日志.txt');
    await shot('20-update');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
}

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, mainState, SHOP, T0, sec } from './harness.mjs';

const GB = 2 ** 30;

useBrowser();

const PENDING = { trade_no: 'T20250314001', plan_name: '基础套餐', cycle_label: '年付', price_cents: 15000, method_id: 9, created_at: sec(T0) };

const withShop = (replies = {}) => ({ replies: { goLoadShop: { value: SHOP }, ...replies } });

async function openShop(p) {
  await p.click('#tabbar [data-tab=me]');
  await p.click('#open-shop');
}
const planCard = (name) => `#shop-body .plan:has(.plan-name:text-is("${name}"))`;
const choice = (label) => `#shop-body .choice:has-text("${label}")`;
const chip = (name) => `#shop-body .chip:text-is("${name}")`;
const button = (label) => `#shop-body button:text-is("${label}")`;

describe('plan list', () => {
  test('cards show badges, meta lines and the lowest price', async () => {
    const p = await openPage({ state: mainState(), bridge: withShop() });
    await openShop(p);
    assert.equal(await p.text('#shop-title'), '商店');
    assert.equal(await p.visible('#shop-orders-link'), true);
    const cards = await p.page.$$eval('#shop-body .plan', (els) => els.map((e) => ({
      name: e.querySelector('.plan-name').textContent,
      badge: e.querySelector('.badge')?.textContent ?? null,
      meta: e.querySelector('.plan-meta')?.textContent ?? null,
      price: e.querySelector('.plan-price')?.textContent ?? null,
      cls: e.className,
    })));
    assert.deepEqual(cards, [
      { name: '基础套餐', badge: null, meta: '100 GB 流量 · 限 3 台设备', price: '¥15起', cls: 'plan' },
      { name: '标准套餐', badge: '当前套餐', meta: '300 GB 流量', price: '¥25.50月付', cls: 'plan current' },
      { name: '流量加油包', badge: null, meta: null, price: '¥9.90流量重置包', cls: 'plan' },
      { name: '旧版套餐', badge: '已停售', meta: '1 TB 流量', price: '¥10月付', cls: 'plan off' },
    ]);
    assert.equal(await p.page.$eval('#shop-body', (b) => b.firstElementChild.className), 'plan', 'nothing above the cards without a pending order');
    await p.click(planCard('旧版套餐'));
    assert.equal(await p.lastToast(), '该套餐已停售');
    assert.equal(await p.text('#shop-title'), '商店');
    await p.close();
  });

  test('the current plan of an expired account is marked expired', async () => {
    const p = await openPage({ state: mainState({ access: 'expired', access_prompt: 1 }), bridge: withShop() });
    await p.click('#access-later');
    await openShop(p);
    assert.equal(await p.text(planCard('标准套餐') + ' .badge'), '当前套餐 · 已过期');
    assert.equal(await p.hasClass(planCard('标准套餐') + ' .badge', 'danger'), true);
    await p.close();
  });

  test('loading, failure with retry, and an empty shop', async () => {
    const p = await openPage({ state: mainState(), bridge: { replies: { goLoadShop: 'hold' } } });
    await openShop(p);
    assert.equal(await p.text('#shop-body .empty'), '正在加载套餐');
    await p.reject('goLoadShop', '网络错误');
    assert.equal(await p.lastToast(), '网络错误');
    assert.equal(await p.page.$eval('#shop-body .empty', (e) => e.innerText.replace(/\s+/g, ' ')), '套餐加载失败 重试');
    await p.click(button('重试'));
    await p.resolve('goLoadShop', { plans: [], methods: [], balance_cents: 0 });
    assert.equal(await p.text('#shop-body .empty'), '暂时没有可购买的套餐');
    assert.equal((await p.calls('goLoadShop')).length, 2);
    await p.close();
  });
});

describe('buying a plan', () => {
  test('from the list through the confirmation and the waiting view to completion', async () => {
    const p = await openPage({ state: mainState(), bridge: withShop({ goPurchase: 'hold' }) });
    await openShop(p);
    await p.click(planCard('基础套餐'));
    assert.equal(await p.text('#shop-title'), '选择周期');
    assert.equal(await p.visible('#shop-orders-link'), false);
    assert.equal(await p.page.$eval('#shop-body .plan-desc', (e) => e.innerText), '适合日常浏览\n支持 3 台设备同时在线');
    assert.equal(await p.hasClass(choice('月付'), 'sel'), true);
    assert.equal(await p.hasClass(chip('支付宝'), 'sel'), true);
    assert.equal(await p.text('#shop-body .shop-note'), '账户余额 ¥5 会在下单时自动抵扣。点击后会在浏览器中打开支付页面。');
    assert.equal(await p.text('#pay-btn'), '去支付 ¥15');
    await p.click(choice('年付'));
    await p.click(chip('微信支付'));
    assert.equal(await p.text('#pay-btn'), '去支付 ¥150');

    await p.click('#pay-btn');
    assert.equal(await p.visible('#sh-confirm'), true);
    assert.deepEqual([await p.text('#confirm-plan'), await p.text('#confirm-cycle'), await p.text('#confirm-price')], ['基础套餐', '年付', '¥150']);
    assert.equal(await p.text('#confirm-ok'), '请核对 10 秒');
    assert.equal(await p.enabled('#confirm-ok'), false);
    // Enter and Space cannot restart the countdown or accept early
    for (let left = 9; left >= 1; left--) {
      await p.key('Enter');
      await p.key(' ');
      await p.page.click('#confirm-ok', { force: true });
      await p.tick(1000);
      assert.equal(await p.text('#confirm-ok'), `请核对 ${left} 秒`);
    }
    assert.equal((await p.calls('goPurchase')).length, 0);
    await p.tick(1000);
    assert.equal(await p.text('#confirm-ok'), '确认无误，去支付');
    await p.click('#confirm-ok');
    assert.equal(await p.visible('#sh-confirm'), false);
    assert.deepEqual(await p.calls('goPurchase'), [[1, 'year_price', 9]]);
    assert.equal(await p.text('#pay-btn'), '正在下单');
    assert.equal(await p.enabled('#pay-btn'), false);

    await p.push(mainState({ pending_order: PENDING }));
    await p.resolve('goPurchase', { trade_no: PENDING.trade_no, pay_url: 'https://pay.example.com/T1' });
    assert.equal(await p.text('#shop-title'), '待支付订单');
    assert.deepEqual(await p.texts('#shop-body .card .v'), ['基础套餐', '年付', '¥150', 'T20250314001']);
    assert.equal(await p.hasClass(chip('微信支付'), 'sel'), true);

    await p.click(button('我已完成支付'));
    assert.equal(await p.lastToast(), '正在核对支付结果');
    assert.equal((await p.calls('goCheckOrder')).length, 1);
    await p.tick(3000);
    assert.equal(await p.lastToast(), '还没有收到付款。如果已经付了，请稍等片刻，到账后会自动更新');

    await p.click(chip('支付宝'));
    await p.click(button('重新打开支付页'));
    assert.deepEqual(await p.calls('goPayPending'), [[7]]);

    await p.push(mainState({ purchase_seq: 1, purchase_message: '基础套餐 已开通' }));
    assert.equal(await p.lastToast(), '基础套餐 已开通');
    assert.equal(await p.visible('#ov-shop'), false);
    await p.close();
  });

  test('the confirmation declines by its button, by Escape and when the shop closes', async () => {
    const p = await openPage({ state: mainState(), bridge: withShop() });
    await openShop(p);
    await p.click(planCard('基础套餐'));
    for (const decline of [() => p.click('#confirm-back'), () => p.key('Escape')]) {
      await p.click('#pay-btn');
      await p.tick(10000);
      await decline();
      assert.equal(await p.visible('#sh-confirm'), false);
      assert.equal(await p.text('#shop-title'), '选择周期');
    }
    await p.click('#pay-btn');
    await p.push({ phase: 'need_login', conn: 'disconnected', mode: 'proxy', purchase_seq: 4 });
    assert.equal(await p.visible('#sh-confirm'), false);
    assert.equal(await p.visible('#ov-shop'), false);
    await p.tick(10000);
    assert.equal((await p.calls('goPurchase')).length, 0);
    await p.close();
  });

  test('a failed purchase shows the waiting view only when an order is pending', async () => {
    const p = await openPage({ state: mainState(), bridge: withShop({ goPurchase: { error: '无法打开支付页面：打开浏览器失败（代码 2）' } }) });
    await openShop(p);
    await p.click(planCard('基础套餐'));
    const buy = async () => { await p.click('#pay-btn'); await p.tick(10000); await p.click('#confirm-ok'); };
    await buy();
    assert.equal(await p.lastToast(), '无法打开支付页面：打开浏览器失败（代码 2）');
    assert.equal(await p.text('#shop-title'), '选择周期');
    assert.equal(await p.text('#pay-btn'), '去支付 ¥15');
    await p.push(mainState({ pending_order: PENDING }));
    await buy();
    assert.equal(await p.text('#shop-title'), '待支付订单');
    await p.close();
  });

  test('a purchase paid from the balance', async () => {
    const p = await openPage({ state: mainState(), bridge: withShop({ goPurchase: 'hold' }) });
    await openShop(p);
    await p.click(planCard('基础套餐'));
    const buy = async () => { await p.click('#pay-btn'); await p.tick(10000); await p.click('#confirm-ok'); };

    // still pending while the service opens the plan: say so and wait
    await buy();
    await p.push(mainState({ pending_order: PENDING }));
    await p.resolve('goPurchase', { trade_no: PENDING.trade_no, paid: true });
    assert.equal(await p.lastToast(), '已用账户余额支付，正在开通');
    assert.equal(await p.text('#shop-title'), '待支付订单');
    await p.push(mainState({ purchase_seq: 1 }));
    assert.equal(await p.lastToast(), '支付成功');
    assert.equal(await p.visible('#ov-shop'), false);

    // already complete: no balance message, the purchase announcement closes the shop
    await openShop(p);
    await p.click(planCard('基础套餐'));
    await buy();
    await p.clearLog();
    await p.resolve('goPurchase', { trade_no: 'T2', paid: true });
    assert.deepEqual(await p.toasts(), []);
    assert.equal(await p.text('#shop-title'), '选择周期');
    await p.push(mainState({ purchase_seq: 2 }));
    assert.deepEqual(await p.toasts(), ['支付成功']);
    await p.close();
  });

  test('renewal of an exhausted account lands on the reset price of the current plan', async () => {
    const cases = [
      { access: 'exhausted', action: '购买流量', title: '选择周期', plan: '标准套餐', cycle: '流量重置包', pay: '去支付 ¥10' },
      { access: 'expired', action: '去续费', title: '选择周期', plan: '标准套餐', cycle: '月付', pay: '去支付 ¥25.50' },
      { access: 'no_plan', action: '去购买', title: '商店' },
    ];
    for (const c of cases) {
      const p = await openPage({ state: mainState({ access: c.access, access_prompt: 1 }), bridge: withShop() });
      await p.click('#access-later');
      assert.equal(await p.text('#access-banner-link'), c.action);
      await p.click('#access-banner-link');
      await p.until(async () => (await p.text('#shop-title')) === c.title, c.access);
      if (c.plan) {
        assert.equal(await p.text('#shop-body .plan-name'), c.plan, c.access);
        assert.equal(await p.text('#shop-body .choice.sel .cl > div'), c.cycle, c.access);
        assert.equal(await p.text('#pay-btn'), c.pay, c.access);
      }
      if (c.access === 'exhausted') {
        assert.equal(await p.text(choice('流量重置包') + ' .hint'), '立即恢复本期流量，不改变到期时间');
      }
      await p.close();
    }
  });

  test('the waiting view: methods, re-opening, and cancelling with two clicks', async () => {
    const single = { ...SHOP, methods: [{ id: 7, name: '支付宝' }] };
    const p = await openPage({ state: mainState({ pending_order: PENDING }), bridge: withShop({ goPayPending: { value: { trade_no: PENDING.trade_no, paid: true } } }) });
    assert.equal(await p.text('#pending-banner-text'), '有一笔待支付的订单：基础套餐 年付');
    await p.click('#pending-banner-link');
    await p.until(() => p.visible(chip('微信支付')), 'methods');
    assert.equal(await p.hasClass(chip('微信支付'), 'sel'), true, 'the order\'s own method');
    await p.click(button('重新打开支付页'));
    assert.deepEqual(await p.calls('goPayPending'), [[9]]);
    assert.equal(await p.lastToast(), '已用账户余额支付，正在开通');

    await p.click(button('取消订单'));
    assert.equal(await p.text('#shop-body .wait-cancel'), '再点一次确认取消');
    await p.tick(3000);
    assert.equal(await p.text('#shop-body .wait-cancel'), '取消订单');
    await p.click(button('取消订单'));
    await p.tick(1000);
    await p.click(button('再点一次确认取消'));
    assert.deepEqual(await p.calls('goCancelOrder'), [[PENDING.trade_no]]);
    assert.equal(await p.lastToast(), '订单已取消');
    assert.equal(await p.text('#shop-title'), '商店');
    await p.close();

    const q = await openPage({ state: mainState({ pending_order: { ...PENDING, method_id: 0 } }), bridge: withShop() });
    await q.reply('goLoadShop', { value: single });
    await q.click('#pending-banner-link');
    await q.until(async () => (await q.text('#shop-title')) === '待支付订单', 'wait view');
    await q.flush();
    assert.equal(await q.page.$$eval('#shop-body .chip', (c) => c.length), 0, 'one method needs no choice');
    await q.click(button('重新打开支付页'));
    assert.deepEqual(await q.calls('goPayPending'), [[7]]);
    await q.push(mainState());
    assert.equal(await q.text('#shop-title'), '商店', 'paid elsewhere: back to the list');
    await q.close();
  });
});

describe('shop under state pushes', () => {
  test('per-second pushes leave the buttons in place; a new pending order shows its banner', async () => {
    const tick = (n) => mainState({ conn: 'connected', test_cooldown: n, session: { started_at: 1, upload_bytes: n, download_bytes: n, proxied_bytes: 0, billed_bytes: 0 } });
    const p = await openPage({ state: tick(9), bridge: withShop() });
    await openShop(p);
    await p.click(planCard('基础套餐'));
    await p.page.$eval('#pay-btn', (b) => { b.dataset.kept = '1'; });
    for (const n of [8, 7, 6]) await p.push(tick(n));
    assert.equal(await p.page.$$eval('#pay-btn[data-kept]', (b) => b.length), 1);

    await p.click('#shop-back');
    await p.push({ ...tick(5), pending_order: PENDING });
    assert.equal(await p.text('#shop-body .notice.warn .txt'), '有一笔待支付的订单：基础套餐 年付');
    await p.click('#shop-body .notice.warn button');
    assert.equal(await p.text('#shop-title'), '待支付订单');
    await p.page.$eval('#shop-body .wait-cancel', (b) => { b.dataset.kept = '1'; });
    await p.click('#shop-body .wait-cancel');
    for (const n of [4, 3]) await p.push({ ...tick(n), pending_order: PENDING });
    assert.equal(await p.text('#shop-body .wait-cancel[data-kept]'), '再点一次确认取消', 'armed button survives pushes');
    await p.close();
  });
});

describe('orders', () => {
  const ORDERS = [
    { trade_no: 'A1', plan_name: '基础套餐', cycle_label: '月付', status: '待支付', pending: true, amount_cents: 1500, created_at: new Date(2025, 2, 1, 8, 3).getTime() / 1000 },
    { trade_no: 'B2', plan_name: '基础套餐', cycle_label: '年付', status: '待支付', pending: true, amount_cents: 15000, created_at: new Date(2025, 2, 2, 21, 40).getTime() / 1000 },
    { trade_no: 'C3', plan_name: '标准套餐', cycle_label: '月付', status: '已完成', amount_cents: 2550, created_at: 0 },
    { trade_no: 'D4', plan_name: '标准套餐', cycle_label: '流量重置包', status: '开通中', amount_cents: 1000, created_at: 0 },
    { trade_no: 'E5', plan_name: '标准套餐', cycle_label: '月付', status: '已取消', amount_cents: 2550, created_at: 0 },
  ];
  const row = (trade) => `#shop-body .order:nth-child(${ORDERS.findIndex((o) => o.trade_no === trade) + 1})`;

  test('rows, status colours, and cancel arming that never crosses rows', async () => {
    const p = await openPage({ state: mainState(), bridge: withShop({ goOrders: 'hold' }) });
    await p.click('#tabbar [data-tab=me]');
    await p.click('#open-orders');
    assert.equal(await p.text('#shop-title'), '订单记录');
    assert.equal(await p.text('#shop-body .empty'), '正在加载订单');
    await p.resolve('goOrders', ORDERS);
    const rows = await p.page.$$eval('#shop-body .order', (els) => els.map((e) => [
      e.querySelector('.order-name').textContent, e.querySelector('.tag').textContent, e.querySelector('.tag').className,
      e.querySelector('.order-bottom > span').textContent, [...e.querySelectorAll('button')].map((b) => b.textContent).join('|'),
    ]));
    assert.deepEqual(rows, [
      ['基础套餐 · 月付', '待支付', 'tag pending', '¥15 · 2025-03-01 08:03', '去支付|取消'],
      ['基础套餐 · 年付', '待支付', 'tag pending', '¥150 · 2025-03-02 21:40', '去支付|取消'],
      ['标准套餐 · 月付', '已完成', 'tag ok', '¥25.50 · ', ''],
      ['标准套餐 · 流量重置包', '开通中', 'tag ok', '¥10 · ', ''],
      ['标准套餐 · 月付', '已取消', 'tag', '¥25.50 · ', ''],
    ]);

    await p.click(row('A1') + ' button:text-is("取消")');
    await p.tick(1000);
    await p.click(row('B2') + ' button:text-is("取消")');
    assert.deepEqual(await p.texts('#shop-body .link.danger'), ['确认取消', '确认取消']);
    assert.equal((await p.calls('goCancelOrder')).length, 0);
    await p.tick(1000);
    await p.click(row('B2') + ' button:text-is("确认取消")');
    assert.deepEqual(await p.calls('goCancelOrder'), [['B2']]);
    assert.equal(await p.lastToast(), '订单已取消');
    assert.equal((await p.calls('goOrders')).length, 2, 'reloaded');
    await p.resolve('goOrders', ORDERS.slice(2));
    assert.equal(await p.page.$$eval('#shop-body .order', (e) => e.length), 3);
    await p.click('#shop-back');
    assert.equal(await p.visible('#ov-shop'), false, 'opened from settings: back closes');
    await p.close();
  });

  test('empty and failed lists; back returns to the plan list it came from', async () => {
    const p = await openPage({ state: mainState(), bridge: withShop({ goOrders: { value: null } }) });
    await openShop(p);
    await p.click('#shop-orders-link');
    assert.equal(await p.text('#shop-body .empty'), '还没有订单');
    await p.push(mainState({ conn: 'connected' }));
    assert.equal(await p.text('#shop-body .empty'), '还没有订单', 'pushes leave the order list alone');
    await p.key('Escape');
    assert.equal(await p.text('#shop-title'), '商店');
    await p.reply('goOrders', { error: '服务器错误' });
    await p.click('#shop-orders-link');
    assert.equal(await p.text('#shop-body .empty'), '订单加载失败');
    await p.click('#shop-back');
    await p.click('#shop-back');
    assert.equal(await p.visible('#ov-shop'), false);
    await p.close();
  });

  test('resuming an order opens the waiting view; a failure reloads the list', async () => {
    const p = await openPage({ state: mainState(), bridge: withShop({ goOrders: { value: ORDERS }, goResumeOrder: { error: '订单已过期' } }) });
    await p.click('#tabbar [data-tab=me]');
    await p.click('#open-orders');
    await p.until(() => p.visible(row('A1')), 'orders');
    await p.click(row('A1') + ' button:text-is("去支付")');
    assert.deepEqual(await p.calls('goResumeOrder'), [['A1', 7]]);
    assert.equal(await p.lastToast(), '订单已过期');
    assert.equal((await p.calls('goOrders')).length, 2);
    await p.reply('goResumeOrder', { value: { trade_no: 'A1', pay_url: 'https://pay.example.com/A1' } });
    await p.push(mainState({ pending_order: { ...PENDING, trade_no: 'A1' } }));
    await p.until(() => p.visible(row('A1')), 'orders');
    await p.click(row('A1') + ' button:text-is("去支付")');
    assert.equal(await p.text('#shop-title'), '待支付订单');
    assert.equal(await p.hasClass(chip('支付宝'), 'sel'), true);
    await p.close();
  });
});

describe('gift cards', () => {
  test('a failure keeps the sheet open with its reason; success closes it', async () => {
    const p = await openPage({ state: mainState(), bridge: { replies: { goRedeemGiftCard: 'hold' } } });
    await p.click('#tabbar [data-tab=me]');
    await p.click('#open-gift');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'f-gift');
    await p.click('#gift-redeem');
    assert.equal(await p.text('#gift-error'), '请输入兑换码');
    await p.page.fill('#f-gift', '  VLM-AAAA-BBBB ');
    await p.key('Enter');
    assert.equal(await p.text('#gift-redeem'), '兑换中');
    assert.equal(await p.visible('#gift-error'), false);
    await p.key('Enter');
    assert.deepEqual(await p.calls('goRedeemGiftCard'), [['VLM-AAAA-BBBB']]);
    await p.reject('goRedeemGiftCard', '兑换码已被使用');
    assert.equal(await p.visible('#sh-gift'), true);
    assert.equal(await p.text('#gift-error'), '兑换码已被使用');
    assert.deepEqual(await p.toasts(), []);
    assert.equal(await p.text('#gift-redeem'), '兑换');

    for (const [value, message] of [['已到账 ¥50', '已到账 ¥50'], ['', '兑换成功']]) {
      await p.key('Enter');
      await p.resolve('goRedeemGiftCard', value);
      assert.equal(await p.visible('#sh-gift'), false);
      assert.equal(await p.lastToast(), message);
      await p.click('#open-gift');
      assert.equal(await p.page.inputValue('#f-gift'), '');
      assert.equal(await p.visible('#gift-error'), false);
      await p.page.fill('#f-gift', 'X');
    }
    await p.key('Escape');
    assert.equal(await p.visible('#sh-gift'), false);
    await p.close();
  });
});

describe('account access prompt', () => {
  test('texts for each restriction', async () => {
    const sub = { ...mainState().subscription, expired_at: new Date(2025, 2, 1, 12).getTime() / 1000, total_bytes: 100 * GB };
    const cases = [
      { access: 'expired', title: '套餐已过期', detail: '你的套餐已于 2025-03-01 到期，节点已暂停服务。续费后即可继续使用。', act: '去续费', recheck: '我已续费，刷新状态', banner: '套餐已过期，续费后即可继续使用' },
      { access: 'no_plan', title: '还没有可用的套餐', detail: '购买套餐后即可连接使用。', act: '去购买', recheck: '我已购买，刷新状态', banner: '当前账号还没有套餐，购买后即可使用' },
      { access: 'exhausted', title: '本期流量已用完', detail: '本期 100 GB 流量已全部用完，节点已暂停服务。可以购买流量重置包，或续费、更换套餐。', act: '购买流量', recheck: '我已续费，刷新状态', banner: '本期流量已用完' },
    ];
    const p = await openPage({ state: mainState() });
    assert.equal(await p.visible('#sh-access'), false);
    assert.equal(await p.visible('#access-banner'), false);
    let n = 0;
    for (const c of cases) {
      await p.push(mainState({ subscription: sub, access: c.access, access_prompt: ++n }));
      assert.deepEqual(
        [await p.text('#access-title'), await p.text('#access-detail'), await p.text('#access-act'), await p.text('#access-recheck'), await p.text('#access-banner-text')],
        [c.title, c.detail, c.act, c.recheck, c.banner], c.access);
    }
    await p.push(mainState({ subscription: sub, access: '', access_prompt: n }));
    assert.equal(await p.visible('#sh-access'), false);
    await p.close();
  });

  test('dismissed, raised again by the core, and kept away while the shop is open', async () => {
    const p = await openPage({ state: mainState({ access: 'expired', access_prompt: 1 }), bridge: withShop() });
    await p.click('#access-later');
    await p.push(mainState({ access: 'expired', access_prompt: 1, conn: 'connecting' }));
    assert.equal(await p.visible('#sh-access'), false);
    await p.push(mainState({ access: 'expired', access_prompt: 2 }));
    assert.equal(await p.visible('#sh-access'), true, 'a refused connect raises it again');
    await p.key('Escape');
    assert.equal(await p.visible('#sh-access'), false);

    await p.click('#access-banner-link');
    await p.push(mainState({ access: 'expired', access_prompt: 3 }));
    assert.equal(await p.visible('#sh-access'), false, 'not over the shop');
    await p.click('#shop-back');
    await p.click('#shop-back');
    assert.equal(await p.visible('#ov-shop'), false);
    assert.equal(await p.visible('#sh-access'), true, 'back once the shop closes');

    await p.click('#access-gift');
    assert.equal(await p.visible('#sh-access'), false);
    assert.equal(await p.visible('#sh-gift'), true);
    await p.close();
  });

  test('refreshing the status reports whether anything changed', async () => {
    const p = await openPage({ state: mainState({ access: 'no_plan', access_prompt: 1 }) });
    const cases = [[{ value: 'no_plan' }, '套餐状态还没有变化。刚付完款的话，请稍等片刻再试'], [{ value: '' }, '套餐已生效，可以连接了'], [{ error: '网络错误' }, '网络错误']];
    for (const [reply, toast] of cases) {
      await p.clearLog();
      await p.reply('goRecheckAccess', reply);
      await p.click('#access-recheck');
      assert.deepEqual(await p.toasts(), [toast]);
      assert.equal(await p.enabled('#access-recheck'), true);
    }
    await p.close();
  });
});

describe('leaving the main screen', () => {
  test('signing out with the shop open closes everything and announces no old purchase', async () => {
    const p = await openPage({ state: mainState({ purchase_seq: 3, pending_order: PENDING, verify_alert: true }), bridge: withShop() });
    await p.click('#verify-ok');
    await openShop(p);
    assert.equal(await p.text('#shop-title'), '待支付订单');
    await p.clearLog();
    await p.push({ phase: 'need_login', conn: 'disconnected', mode: 'proxy', purchase_seq: 4, tip_seq: 2, tip: 'old' });
    for (const id of ['#ov-shop', '#sh-confirm', '#sh-access', '#sh-verify', '#sh-gift', '#ov-history']) {
      assert.equal(await p.visible(id), false, id);
    }
    await p.push(mainState({ account: { email: 'other@example.com', balance_cents: 0 }, purchase_seq: 4, tip_seq: 2, tip: 'old' }));
    assert.deepEqual(await p.toasts(), []);
    assert.equal(await p.visible('#pane-home'), true);
    await p.push(mainState({ purchase_seq: 5 }));
    assert.deepEqual(await p.toasts(), ['支付成功']);
    await p.close();
  });

  test('returning to the window checks a pending order at most every three seconds', async () => {
    const p = await openPage({ state: mainState() });
    const focus = () => p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await focus();
    assert.equal((await p.calls('goCheckOrder')).length, 0);
    await p.push(mainState({ pending_order: PENDING }));
    await focus();
    await focus();
    assert.equal((await p.calls('goCheckOrder')).length, 1);
    await p.tick(3000);
    await focus();
    assert.equal((await p.calls('goCheckOrder')).length, 2);
    await p.close();
  });

  test('Escape closes one layer at a time', async () => {
    const p = await openPage({ state: mainState({ conn: 'connected', session: { started_at: 1, upload_bytes: 1, download_bytes: 1, proxied_bytes: 1, billed_bytes: 1 } }), bridge: withShop() });
    await openShop(p);
    await p.click(planCard('基础套餐'));
    await p.click('#pay-btn');
    const steps = [
      ['#sh-confirm', '选择周期'],
      [null, '商店'],
    ];
    for (const [closes, title] of steps) {
      await p.key('Escape');
      if (closes) assert.equal(await p.visible(closes), false);
      assert.equal(await p.text('#shop-title'), title);
    }
    await p.key('Escape');
    assert.equal(await p.visible('#ov-shop'), false);
    assert.equal((await p.calls('goPurchase')).length, 0);
    await p.close();
  });
});

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, pageHTML, mainState } from './harness.mjs';

useBrowser();

describe('start-up', () => {
  test('loads with no request leaving the page and calls goReady last, with the callbacks in place', async () => {
    const p = await openPage({ bridge: { snapshot: { phase: 'starting', conn: 'disconnected', mode: 'proxy', progress: '正在连接服务器' } } });
    await p.until(async () => (await p.text('#start-progress')) === '正在连接服务器', 'snapshot');
    assert.deepEqual(await p.callNames(), ['goReady']);
    assert.deepEqual(await p.page.evaluate(() => window.__bridge.readyState), { onState: 'function', onToast: 'function' });
    assert.deepEqual(p.requests, []);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the screen follows the phase', async () => {
    const p = await openPage();
    const cases = [
      { s: { phase: 'starting' }, screen: '#scr-start', sel: '#start-progress', text: '正在启动' },
      { s: { phase: 'starting', progress: '正在检查更新' }, screen: '#scr-start', sel: '#start-progress', text: '正在检查更新' },
      { s: { phase: 'something-new' }, screen: '#scr-start', sel: '#start-progress', text: '正在启动' },
      { s: { phase: 'fatal' }, screen: '#scr-fatal', sel: '#fatal-text', text: '发生了未知错误' },
      { s: { phase: 'fatal', error: '数据目录无法写入' }, screen: '#scr-fatal', sel: '#fatal-text', text: '数据目录无法写入' },
      { s: { phase: 'need_login' }, screen: '#scr-login', sel: '#login-title', text: '登录' },
      { s: mainState(), screen: '#scr-main', sel: '#status-text', text: '未连接' },
    ];
    for (const c of cases) {
      await p.push({ conn: 'disconnected', mode: 'proxy', ...c.s });
      for (const id of ['#scr-start', '#scr-fatal', '#scr-login', '#scr-main']) {
        assert.equal(await p.visible(id), id === c.screen, `${c.s.phase}: ${id}`);
      }
      assert.equal(await p.text(c.sel), c.text, c.s.phase);
    }
    await p.close();
  });

  test('the fatal screen quits through the host', async () => {
    const p = await openPage({ state: { phase: 'fatal', conn: 'disconnected', mode: 'proxy' } });
    assert.equal(await p.text('#fatal-quit'), '退出');
    await p.click('#fatal-quit');
    assert.equal((await p.calls('goQuit')).length, 1);
    await p.close();
  });

  test('a renamed brand appears in every brand spot and leaves the script working', async () => {
    const name = 'Nimbus "Q" \\ $& Net';
    const p = await openPage({ html: pageHTML().replaceAll('Velmora', () => name), state: { phase: 'need_login', conn: 'disconnected', mode: 'proxy' } });
    assert.equal(await p.page.title(), name);
    assert.equal(await p.text('#brand-name'), name);
    assert.equal(await p.text('#login-sub'), `使用你的${name}账号`);
    await p.click('#mode-link');
    await p.click('#mode-link');
    assert.equal(await p.text('#login-sub'), `使用你的${name}账号`);
    await p.push(mainState());
    assert.equal(await p.text('.version'), `${name} 1.4.2`);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

const needLogin = { phase: 'need_login', conn: 'disconnected', mode: 'proxy' };

async function fill(p, fields) {
  for (const [id, v] of Object.entries(fields)) await p.page.fill('#' + id, v);
}

describe('sign-in form', () => {
  test('each mode shows its texts and fields', async () => {
    const rows = [
      { mode: 'login', title: '登录', sub: '使用你的Velmora账号', pw: '密码', code: false, link: '注册账号', forgot: true },
      { mode: 'register', title: '注册', sub: '注册后即可直接使用', pw: '密码', code: true, link: '返回登录', forgot: true },
      { mode: 'forgot', title: '重置密码', sub: '通过邮箱验证码重置密码', pw: '新密码', code: true, link: '返回登录', forgot: false },
    ];
    for (const inviteForced of [undefined, true]) {
      const p = await openPage({ bridge: { inviteForced }, state: needLogin });
      for (const r of rows) {
        if (r.mode === 'login') await p.click('#mode-link'), await p.click('#mode-link');
        if (r.mode === 'register') await p.click('#mode-link');
        if (r.mode === 'forgot') await p.click('#mode-link'), await p.click('#forgot-link');
        const where = `${r.mode} (invite forced: ${inviteForced})`;
        assert.equal(await p.text('#login-title'), r.title, where);
        assert.equal(await p.text('#login-submit'), r.title, where);
        assert.equal(await p.text('#login-sub'), r.sub, where);
        assert.equal(await p.text('#password-label'), r.pw, where);
        assert.equal(await p.visible('#row-code'), r.code, where);
        assert.equal(await p.visible('#row-invite'), r.mode === 'register' && inviteForced === true, where);
        assert.equal(await p.text('#mode-link'), r.link, where);
        assert.equal(await p.visible('#forgot-link'), r.forgot, where);
      }
      await p.close();
    }
  });

  test('the error box follows the state while mode and fields survive pushes; a mode change clears it', async () => {
    const p = await openPage({ state: { ...needLogin, error: '登录已过期，请重新登录' } });
    assert.equal(await p.text('#login-error'), '登录已过期，请重新登录');
    await p.click('#mode-link');
    await fill(p, { 'f-email': 'a@b.c', 'f-code': '123456' });
    assert.equal(await p.visible('#login-error'), false);
    await p.push({ ...needLogin });
    await p.push({ ...needLogin, error: '服务器繁忙' });
    assert.equal(await p.text('#login-title'), '注册');
    assert.equal(await p.page.inputValue('#f-email'), 'a@b.c');
    assert.equal(await p.page.inputValue('#f-code'), '123456');
    assert.equal(await p.text('#login-error'), '服务器繁忙');
    await p.push({ ...needLogin });
    assert.equal(await p.visible('#login-error'), false);
    await p.close();
  });

  test('missing fields are refused with a toast and no request', async () => {
    const p = await openPage({ state: needLogin });
    const cases = [
      { mode: 'login', fields: { 'f-email': '   ', 'f-password': 'x' }, toast: '请填写邮箱和密码' },
      { mode: 'login', fields: { 'f-email': 'a@b.c', 'f-password': '' }, toast: '请填写邮箱和密码' },
      { mode: 'register', fields: { 'f-email': 'a@b.c', 'f-password': 'x', 'f-code': '  ' }, toast: '请填写邮箱验证码' },
      { mode: 'forgot', fields: { 'f-email': 'a@b.c', 'f-password': 'x', 'f-code': '' }, toast: '请填写邮箱验证码' },
    ];
    for (const c of cases) {
      if (c.mode === 'register') await p.click('#mode-link');
      if (c.mode === 'forgot') await p.click('#mode-link'), await p.click('#forgot-link');
      await fill(p, c.fields);
      await p.click('#login-submit');
      assert.equal(await p.lastToast(), c.toast, JSON.stringify(c));
      if (c.mode !== 'login') await p.click('#mode-link');
    }
    const names = await p.callNames();
    assert.deepEqual(names.filter((n) => /goLogin$|goRegister|goForgot/.test(n)), []);
    await p.close();
  });

  test('each mode sends its fields: e-mail and code trimmed, password as typed', async () => {
    const cases = [
      { mode: 'login', fn: 'goLogin', args: ['lin@example.com', '  pa ss  '] },
      { mode: 'register', fn: 'goRegister', args: ['lin@example.com', '  pa ss  ', '123456', ''] },
      { mode: 'forgot', fn: 'goForgot', args: ['lin@example.com', '123456', '  pa ss  '] },
    ];
    for (const c of cases) {
      const p = await openPage({ state: needLogin });
      if (c.mode === 'register') await p.click('#mode-link');
      if (c.mode === 'forgot') await p.click('#forgot-link');
      await fill(p, { 'f-email': '  lin@example.com ', 'f-password': '  pa ss  ' });
      if (c.mode !== 'login') await fill(p, { 'f-code': ' 123456 ' });
      await p.page.focus('#f-password');
      await p.key('Enter');
      assert.deepEqual(await p.calls(c.fn), [c.args], c.mode);
      await p.close();
    }
  });

  test('submitting twice quickly sends one request', async () => {
    const p = await openPage({ state: needLogin, bridge: { replies: { goLogin: 'hold' } } });
    await fill(p, { 'f-email': 'a@b.c', 'f-password': 'pw' });
    await p.click('#login-submit');
    await p.page.focus('#f-password');
    await p.key('Enter');
    await p.page.locator('#login-submit').click({ force: true });
    assert.equal((await p.calls('goLogin')).length, 1);
    assert.equal(await p.enabled('#login-submit'), false);
    await p.resolve('goLogin', null);
    assert.equal(await p.enabled('#login-submit'), true);
    await p.close();
  });

  test('a refused sign-in toasts the reason and re-checks the lockout of that address', async () => {
    const p = await openPage({
      state: needLogin,
      bridge: { replies: { goLogin: { error: '邮箱或密码错误' }, goLoginState: { value: { locked: false, remaining_attempts: 2, show_warning: true, hint: '再错 2 次将锁定 15 分钟' } } } },
    });
    await fill(p, { 'f-email': ' lin@example.com', 'f-password': 'bad' });
    await p.click('#login-submit');
    assert.equal(await p.lastToast(), '邮箱或密码错误');
    await p.until(() => p.visible('#login-lockout'), 'lockout hint');
    assert.equal(await p.text('#login-lockout'), '再错 2 次将锁定 15 分钟');
    assert.deepEqual((await p.calls('goLoginState')).at(-1), ['lin@example.com']);
    assert.equal(await p.enabled('#login-submit'), true);
    await p.close();
  });

  test('a locked address counts down in minutes, then seconds, then re-checks by itself', async () => {
    const p = await openPage({
      state: needLogin,
      bridge: { replies: { goLoginState: { value: { locked: true, remaining_seconds: 122, remaining_attempts: 0, hint: '账号已锁定' } } } },
    });
    await fill(p, { 'f-email': 'lin@example.com' });
    await p.page.focus('#f-password'); // leaving the e-mail field
    await p.until(() => p.visible('#login-lockout'), 'hint');
    assert.equal(await p.text('#login-lockout'), '账号已锁定');
    assert.equal(await p.enabled('#login-submit'), false);

    const msg = (rest) => `密码错误次数过多，账号已被锁定，请在 ${rest} 后重试，或通过「忘记密码」重置后立即登录。`;
    const steps = [[1000, '2 分钟'], [1000, '2 分钟'], [1000, '1 分钟'], [59000, '1 分钟'], [1000, '59 秒'], [58000, '1 秒']];
    for (const [ms, rest] of steps) {
      await p.tick(ms);
      assert.equal(await p.text('#login-lockout'), msg(rest));
      assert.equal(await p.enabled('#login-submit'), false);
    }
    // Enter in a field must not slip a request past the lock.
    await fill(p, { 'f-password': 'pw' });
    await p.key('Enter');
    assert.equal((await p.calls('goLogin')).length, 0);

    await p.reply('goLoginState', { value: { locked: false, remaining_attempts: 5 } });
    const before = (await p.calls('goLoginState')).length;
    await p.tick(1000);
    await p.until(() => p.enabled('#login-submit'), 'unlocked');
    assert.equal((await p.calls('goLoginState')).length, before + 1);
    assert.equal(await p.visible('#login-lockout'), false);
    await p.tick(5000);
    assert.equal((await p.calls('goLoginState')).length, before + 1, 'the countdown stopped');
    await p.close();
  });

  test('emptying the e-mail field drops a running lockout countdown', async () => {
    const p = await openPage({
      state: needLogin,
      bridge: { replies: { goLoginState: { value: { locked: true, remaining_seconds: 600, hint: '账号已锁定' } } } },
    });
    await fill(p, { 'f-email': 'lin@example.com' });
    await p.page.focus('#f-password');
    await p.until(async () => !(await p.enabled('#login-submit')), 'locked');
    await fill(p, { 'f-email': '' });
    await p.page.focus('#f-password');
    await p.tick(3000);
    assert.equal(await p.visible('#login-lockout'), false);
    assert.equal(await p.enabled('#login-submit'), true);
    await p.close();
  });

  test('a password reset returns to sign-in with the info message and an unlocked button', async () => {
    const p = await openPage({
      state: needLogin,
      bridge: { replies: { goLoginState: { value: { locked: true, remaining_seconds: 900, hint: '账号已锁定' } } } },
    });
    await fill(p, { 'f-email': 'lin@example.com' });
    await p.page.focus('#f-password');
    await p.until(async () => !(await p.enabled('#login-submit')), 'locked');
    // The lock holds signing in, not the reset that the lock message recommends.
    await p.click('#forgot-link');
    assert.equal(await p.enabled('#login-submit'), true);
    await p.click('#mode-link');
    assert.equal(await p.enabled('#login-submit'), false);
    await p.click('#forgot-link');
    await p.reply('goLoginState', { value: { locked: false, remaining_attempts: 5 } });
    await fill(p, { 'f-code': '654321', 'f-password': 'new-secret' });
    await p.click('#login-submit');
    assert.deepEqual(await p.calls('goForgot'), [['lin@example.com', '654321', 'new-secret']]);
    await p.until(() => p.enabled('#login-submit'), 'unlocked');
    assert.equal(await p.lastToast(), '密码已重置，请用新密码登录');
    assert.equal(await p.text('#login-title'), '登录');
    assert.equal(await p.text('#login-info'), '密码已重置成功，请用新密码登录。');
    assert.equal(await p.page.inputValue('#f-code'), '');
    await p.tick(5000);
    assert.equal(await p.visible('#login-lockout'), false);
    await p.close();
  });

  test('the code button counts down 60 seconds after a send and re-enables at once after a failure', async () => {
    const p = await openPage({ state: needLogin, bridge: { replies: { goSendCode: { error: '发送太频繁' } } } });
    await p.click('#mode-link');
    await p.click('#send-code');
    assert.equal(await p.lastToast(), '请先填写邮箱');
    assert.equal((await p.calls('goSendCode')).length, 0);

    await fill(p, { 'f-email': ' lin@example.com ' });
    await p.click('#send-code');
    assert.equal(await p.lastToast(), '发送太频繁');
    assert.equal(await p.enabled('#send-code'), true);
    assert.equal(await p.text('#send-code'), '发送验证码');

    await p.reply('goSendCode', { value: null });
    await p.click('#send-code');
    assert.deepEqual((await p.calls('goSendCode')).at(-1), ['lin@example.com']);
    assert.equal(await p.lastToast(), '验证码已发送，请查收邮件');
    assert.equal(await p.text('#send-code'), '60 秒');
    assert.equal(await p.enabled('#send-code'), false);
    await p.page.locator('#send-code').click({ force: true });
    assert.equal((await p.calls('goSendCode')).length, 2);
    await p.tick(59000);
    assert.equal(await p.text('#send-code'), '1 秒');
    await p.tick(1000);
    assert.equal(await p.text('#send-code'), '发送验证码');
    assert.equal(await p.enabled('#send-code'), true);
    await p.close();
  });
});

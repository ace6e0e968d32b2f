// Stands in for the desktop host: every bound function the page may call,
// plus the two globals the host sets before the page loads. Injected before
// any page script runs. Tests steer it through window.__bridge.
(() => {
  const NAMES = [
    'goReady', 'goConnect', 'goDisconnect', 'goLogin', 'goRegister', 'goSendCode', 'goForgot',
    'goLogout', 'goSelectNode', 'goTestAll', 'goTestNode', 'goRefreshNodes', 'goRefreshExitIP',
    'goRefreshSubscription', 'goSetMode', 'goSetRouting', 'goLoginState', 'goOpenURL', 'goQuit',
    'goExportDiagnostics', 'goRecheckAccess', 'goLoadShop', 'goPurchase', 'goPayPending',
    'goResumeOrder', 'goCheckOrder', 'goCancelOrder', 'goOrders', 'goTrafficHistory',
    'goClearTrafficHistory', 'goRedeemGiftCard', 'goSetRemoteDNS', 'goTestRemoteDNS',
  ];

  const b = {
    calls: [],     // { name, args } in call order
    toasts: [],    // every message the toast element was given
    replies: {},   // name -> { value } | { error } | 'hold'
    held: [],      // calls waiting for settle()
    readyState: null,
    snapshot: null, // state pushed in answer to goReady, like the host does
  };
  window.__bridge = b;

  const config = (typeof __BRIDGE_CONFIG__ === 'object' && __BRIDGE_CONFIG__) || {};
  Object.assign(b.replies, config.replies || {});
  b.snapshot = config.snapshot || null;

  for (const name of NAMES) {
    if ((config.missing || []).includes(name)) continue;
    window[name] = (...args) => {
      b.calls.push({ name, args });
      if (name === 'goReady') {
        b.readyState = {
          onState: typeof window.__onState,
          onToast: typeof window.__onToast,
        };
        if (b.snapshot) {
          const s = b.snapshot;
          Promise.resolve().then(() => window.__onState(s));
        }
      }
      const r = b.replies[name];
      if (r === 'hold') {
        return new Promise((resolve, reject) => b.held.push({ name, args, resolve, reject }));
      }
      if (r && Object.prototype.hasOwnProperty.call(r, 'error')) return Promise.reject(r.error);
      return Promise.resolve(r && Object.prototype.hasOwnProperty.call(r, 'value') ? r.value : null);
    };
  }

  b.settle = (name, ok, value) => {
    const i = b.held.findIndex((p) => p.name === name);
    if (i < 0) throw new Error('no held call of ' + name);
    const [p] = b.held.splice(i, 1);
    if (ok) p.resolve(value); else p.reject(value);
  };

  window.__version = config.version === undefined ? '1.4.2' : config.version;
  window.__tunAvailable = config.tunAvailable === undefined ? true : config.tunAvailable;
  if (config.inviteForced !== undefined) window.__inviteForced = config.inviteForced;

  document.addEventListener('DOMContentLoaded', () => {
    const t = document.getElementById('toast');
    if (!t) return;
    // The page replaces the toast's text node for every message, so each
    // added text node is one message, even when two arrive in one task.
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) if (n.nodeType === Node.TEXT_NODE) b.toasts.push(n.data);
      }
    }).observe(t, { childList: true });
  });
})();

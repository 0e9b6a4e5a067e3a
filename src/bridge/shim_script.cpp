// The shell shim's text. It runs in the top-level document of every page of
// the main, deck and share windows, before the page's own scripts, and
// leaves nothing in the page's globals but what it means to: the read-only
// window.__reraShell, and the replaced window.open (plus, in sandboxed pages
// only, the storage and BroadcastChannel fill-ins).
#include "bridge/shim.h"

namespace vr {

// The text runs as one function and stops at once where window.__reraShell already exists, so a
// second run in the same document installs nothing twice. The placeholder stands bare, without
// quotes, because the JSON put there is read as an object literal. A "projector" query parameter
// sets isShare, which swaps title reporting for dragging the window. A local_ai_read answer is
// framed by its first byte: 0 with more bytes is data, 0 alone means ask again, 1 ends the stream,
// and any other value makes the rest an error text. The text must not contain the raw literal's
// closing sequence.
const std::string_view kShellShimTemplate = R"js((function () {
  'use strict';
  if (window.__reraShell) return;

  const META = __RERA_SHELL_META__;
  const DRAG_THRESHOLD = 4;
  const PRESSABLE = "button, a, input, select, textarea, label, summary, iframe, [role='button'], [contenteditable]";
  const NOT_IN_APP = 'Not running in Vessa Rera for desktop.';

  // Taken before any script of the page runs, so a page that wraps fetch
  // never sees the shim's requests.
  const fetchFn = window.fetch.bind(window);

  const isShare = new URLSearchParams(location.search).has('projector');
  let shareOpen = false;
  const listeners = new Map();
  const channels = new Map();

  // A query parameter: the name after "?" or "&", then "=", "&" or the end.
  const hasParam = (href, name) => new RegExp('[?&]' + name + '(?:=|&|$)').test(href);

  function absolute(url) {
    try {
      return new URL(String(url), location.href).href;
    } catch (e) {
      return '';
    }
  }

  // By the page's address, not window.origin, so a sandboxed page still
  // compares by where it came from.
  function here() {
    try {
      return new URL(location.href).origin;
    } catch (e) {
      return '';
    }
  }

  function sameOrigin(href) {
    try {
      const origin = new URL(href).origin;
      return origin !== 'null' && origin === here();
    } catch (e) {
      return false;
    }
  }

  function report(error) {
    if (typeof reportError === 'function') reportError(error);
    else console.error(error);
  }

  // A request to the application's bridge. Never rejects: a failure or an
  // answer that is not JSON reads as an empty object.
  function bridge(command, params, body) {
    let url = META.bridge + command;
    if (params) {
      const query = new URLSearchParams();
      for (const key of Object.keys(params)) query.append(key, String(params[key]));
      const text = query.toString();
      if (text) url += '?' + text;
    }
    const init = { method: body === undefined ? 'GET' : 'POST', mode: 'cors', credentials: 'omit', cache: 'no-store' };
    if (body !== undefined) init.body = body;
    let pending;
    try {
      pending = fetchFn(url, init);
    } catch (e) {
      return Promise.resolve({});
    }
    return pending
      .then((response) => response.text())
      .then((text) => {
        try {
          const value = JSON.parse(text);
          return value !== null && typeof value === 'object' ? value : {};
        } catch (e) {
          return {};
        }
      })
      .catch(() => ({}));
  }

  // A command of the application's command channel, which only the pages it
  // grants commands to may use; elsewhere the promise rejects.
  function call(command, args, options) {
    const ipc = window.__reraIpc;
    if (!ipc || typeof ipc.invoke !== 'function') return Promise.reject(new Error(NOT_IN_APP));
    let pending;
    try {
      pending = Promise.resolve(ipc.invoke(command, args === undefined ? {} : args, options));
    } catch (e) {
      pending = Promise.reject(e);
    }
    return pending.catch((e) => {
      let text;
      if (typeof e === 'string') text = e;
      else if (e !== null && typeof e === 'object' && 'message' in e) text = String(e.message);
      else text = String(e);
      throw new Error(text);
    });
  }

  function external(href) {
    bridge('external', { url: href });
  }

  // --- sandboxed pages: storage and a broadcast channel that work ----------
  function memoryStorage() {
    const items = new Map();
    return {
      get length() {
        return items.size;
      },
      key(index) {
        const key = Array.from(items.keys())[index];
        return key === undefined ? null : key;
      },
      getItem(key) {
        key = String(key);
        return items.has(key) ? items.get(key) : null;
      },
      setItem(key, value) {
        items.set(String(key), String(value));
      },
      removeItem(key) {
        items.delete(String(key));
      },
      clear() {
        items.clear();
      },
    };
  }

  function deliver(channel, value) {
    const event = new MessageEvent('message', { data: value });
    if (typeof channel.onmessage === 'function') {
      try {
        channel.onmessage.call(channel, event);
      } catch (e) {
        report(e);
      }
    }
    channel.dispatchEvent(event);
  }

  class ShellChannel extends EventTarget {
    constructor(name) {
      super();
      this.name = String(name);
      this.onmessage = null;
      this.closed = false;
      let open = channels.get(this.name);
      if (!open) {
        open = new Set();
        channels.set(this.name, open);
      }
      open.add(this);
    }

    postMessage(data) {
      if (this.closed) throw new DOMException('BroadcastChannel is closed', 'InvalidStateError');
      let json = JSON.stringify(data === undefined ? null : data);
      if (json === undefined) json = 'null';
      bridge('bc', undefined, JSON.stringify({ name: this.name, data: json }));
      for (const other of Array.from(channels.get(this.name) || [])) {
        if (other !== this) deliver(other, JSON.parse(json));
      }
    }

    close() {
      this.closed = true;
      const open = channels.get(this.name);
      if (!open) return;
      open.delete(this);
      if (open.size === 0) channels.delete(this.name);
    }
  }

  if (window.origin === 'null') {
    for (const name of ['localStorage', 'sessionStorage']) {
      let unusable = false;
      try {
        void window[name];
      } catch (e) {
        unusable = true;
      }
      if (!unusable) continue;
      try {
        Object.defineProperty(window, name, { value: memoryStorage(), configurable: true, enumerable: true });
      } catch (e) {}
    }
    try {
      Object.defineProperty(window, 'BroadcastChannel', { value: ShellChannel, configurable: true, writable: true });
    } catch (e) {}
  }

  // --- window.open: share window, presenter view, this window, browser -----
  const shareHandle = Object.freeze({
    get closed() {
      return !shareOpen;
    },
    focus() {
      bridge('share-open');
    },
    close() {
      shareOpen = false;
      bridge('share-close');
    },
  });

  window.open = function open(url, name) {
    const href = absolute(url === undefined ? '' : url);
    const label = name === undefined ? '' : String(name);
    if (!href) return null;
    if (label.startsWith('rera-projector-') || hasParam(href, 'projector')) {
      shareOpen = true;
      bridge('share-open', { url: href }).then((answer) => {
        if (answer.ok === false) shareOpen = false;
      });
      return shareHandle;
    }
    if (label.startsWith('rera-presenter-') || /\/presenter(?:[/?#]|$)/.test(href)) {
      location.assign(href);
      return null;
    }
    if (sameOrigin(href)) {
      location.assign(href);
      return null;
    }
    external(href);
    return null;
  };

  // --- links: other sites and printing go to the browser, _blank stays -----
  window.addEventListener(
    'click',
    (event) => {
      if (event.defaultPrevented || event.button !== 0) return;
      const target = event.target;
      const anchor = target && typeof target.closest === 'function' ? target.closest('a[href]') : null;
      if (!anchor) return;
      const raw = anchor.getAttribute('href');
      if (raw === null || /^javascript:/i.test(raw.trim())) return;
      const href = absolute(raw);
      if (!href) return;
      const foreign = !sameOrigin(href);
      const print = !foreign && hasParam(href, 'print-pdf');
      const blank = (anchor.getAttribute('target') || '').toLowerCase() === '_blank';
      if (!foreign && !print && !blank) return;
      event.preventDefault();
      if (foreign || print) external(href);
      else location.assign(href);
    },
    true
  );

  if (!isShare) {
    // The window's title follows the page's.
    const reportTitle = () => bridge('title', { t: String(document.title).slice(0, 200) });
    window.addEventListener('load', () => {
      reportTitle();
      const title = document.querySelector('title');
      if (title) new MutationObserver(reportTitle).observe(title, { childList: true, characterData: true, subtree: true });
    });

    // A presenter view reloaded while the share window is up lights the
    // deck's share button again, once the deck engine is there.
    window.addEventListener('load', () => {
      bridge('share-state').then((answer) => {
        if (answer.shareOpen !== true) return;
        shareOpen = true;
        let misses = 0;
        const timer = setInterval(() => {
          let actions;
          try {
            actions = window.__rera && window.__rera.actions;
          } catch (e) {}
          const toggle = actions && actions.toggleProjector;
          if (typeof toggle === 'function') {
            clearInterval(timer);
            toggle.call(actions, true);
            return;
          }
          misses += 1;
          if (misses > 30) clearInterval(timer);
        }, 100);
      });
    });
  } else {
    // The frameless share window: the page is its title bar.
    let pressed = null;
    window.addEventListener(
      'mousedown',
      (event) => {
        if (event.button !== 0) return;
        const target = event.target;
        if (target && typeof target.closest === 'function' && target.closest(PRESSABLE)) return;
        pressed = { x: event.screenX, y: event.screenY };
      },
      true
    );
    window.addEventListener(
      'mouseup',
      () => {
        pressed = null;
      },
      true
    );
    window.addEventListener(
      'mousemove',
      (event) => {
        if (!pressed || (event.buttons & 1) === 0) return;
        const travel = Math.abs(event.screenX - pressed.x) + Math.abs(event.screenY - pressed.y);
        if (travel < DRAG_THRESHOLD) return;
        pressed = null;
        bridge('share-drag');
      },
      true
    );
    window.addEventListener('dblclick', () => bridge('share-fill'), true);
    window.addEventListener('contextmenu', (event) => event.preventDefault(), true);
  }

  // --- models on this computer, through the application --------------------
  async function localAiFetch(input, init) {
    const options = init || {};
    const url = typeof input === 'string' ? input : input && input.url ? input.url : String(input);
    const headers = Array.from(new Headers(options.headers || {}).entries());
    let body = null;
    if (options.body !== undefined && options.body !== null) {
      body = typeof options.body === 'string' ? options.body : await new Response(options.body).text();
    }
    const signal = options.signal;
    const aborted = () => new DOMException('Aborted', 'AbortError');
    if (signal && signal.aborted) throw aborted();
    const method = String(options.method || 'GET').toUpperCase();
    const started = await call('local_ai_start', { req: { url, method, headers, body } });
    const id = started.id;
    let cancelled = false;
    const cancel = () => {
      if (cancelled) return;
      cancelled = true;
      call('local_ai_cancel', { id }).catch(() => {});
    };
    if (signal) signal.addEventListener('abort', cancel, { once: true });
    const responseInit = { status: started.status, headers: started.headers || undefined };
    if ([101, 204, 205, 304].includes(started.status)) {
      cancel();
      return new Response(null, responseInit);
    }
    const stream = new ReadableStream({
      async pull(controller) {
        for (;;) {
          if (signal && signal.aborted) {
            controller.error(aborted());
            return;
          }
          const bytes = new Uint8Array(await call('local_ai_read', { id }));
          if (bytes.length > 0 && bytes[0] === 0) {
            if (bytes.length > 1) {
              controller.enqueue(bytes.slice(1));
              return;
            }
            continue;  // the model has sent nothing yet
          }
          if (bytes.length > 0 && bytes[0] === 1) {
            controller.close();
            return;
          }
          controller.error(new TypeError(new TextDecoder().decode(bytes.slice(1))));
          return;
        }
      },
      cancel() {
        cancel();
      },
    });
    return new Response(stream, responseInit);
  }

  // --- window.__reraShell ---------------------------------------------------
  const shell = {
    isShare,
    version: META.version,
    platform: META.platform,
    reraHost: META.reraHost,
    get shareOpen() {
      return shareOpen;
    },
    setShareOpen(open) {
      shareOpen = !!open;
    },
    log(message) {
      return bridge('log', { m: String(message).slice(0, 4000) });
    },
    on(event, listener) {
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      set.add(listener);
      return () => {
        const current = listeners.get(event);
        if (current) current.delete(listener);
      };
    },
    _emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const listener of Array.from(set)) {
        try {
          listener(payload);
        } catch (e) {
          console.warn('[deck-shell] listener for', event, 'failed:', e);
        }
      }
    },
    _bc(name, json) {
      try {
        JSON.parse(json);
      } catch (e) {
        return;
      }
      for (const channel of Array.from(channels.get(String(name)) || [])) deliver(channel, JSON.parse(json));
    },
    fitToSlide() {
      const stage = document.querySelector('.rera-stage');
      if (!stage) return;
      const box = stage.getBoundingClientRect();
      if (box.height === 0) return;
      bridge('share-fit', { ratio: String(box.width / box.height) });
    },
    goHome(view) {
      const given = view !== undefined && view !== null && String(view) !== '';
      return bridge('home', given ? { view: String(view) } : undefined);
    },

    signIn: () => call('desktop_sign_in'),
    cancelSignIn: () => call('desktop_sign_in_cancel'),
    reopenSignIn: () => call('desktop_sign_in_reopen'),
    updateStatus: () => call('update_status'),
    checkForUpdate: () => call('update_check'),
    applyUpdate: () => call('update_apply'),
    settings: Object.freeze({
      get: () => call('settings_get'),
      set: (patch) => call('settings_set', { patch }),
    }),
    offline: Object.freeze({
      list: () => call('offline_list'),
      begin: (manifest) => call('offline_begin', { manifest }),
      put: (deck, version, path, sha256, bytes) =>
        call('offline_put', bytes, {
          headers: {
            'x-deck': deck,
            'x-version': String(version),
            'x-path': encodeURIComponent(path),
            'x-sha256': sha256,
          },
        }),
      commit: (deck, version) => call('offline_commit', { rera: deck, version }),
      remove: (deck) => call('offline_remove', { rera: deck }),
      present: (deck, view = 'rera') => call('offline_present', { rera: deck, view }),
    }),
    local: Object.freeze({
      list: () => call('local_list'),
      open: () => call('local_open'),
      create: (name) => call('local_create', { name }),
      present: (path, view = 'rera') => call('local_present', { path, view }),
      stop: (path) => call('local_stop', { path }),
      logs: (path, since = 0) => call('local_logs', { path, since }),
      reveal: (path) => call('local_reveal', { path }),
      forget: (path) => call('local_forget', { path }),
      runtime: () => call('runtime_status'),
      installBun: () => call('runtime_install_bun'),
    }),
    localAi: Object.freeze({ fetch: localAiFetch }),
  };

  Object.defineProperty(window, '__reraShell', {
    value: Object.freeze(shell),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";

}  // namespace vr

// The launcher: hands over to the deck host's dashboard when it answers,
// otherwise shows the decks saved for offline and the deck folders on this
// computer. Every text that comes from the application is set as plain text.
(function () {
  "use strict";

  const SLOW_MS = 1200;
  const RECHECK_MS = 10000;
  const NEXT_PATTERN = /^\/app(?:\/[a-z0-9/_-]*)?$/i;
  const OFFLINE_TITLE = "You're offline";
  const NO_CHANNEL = "Not running in Vessa Rera for desktop.";
  const RUNTIME_NOTE =
    "Presenting a deck folder needs Bun or Node.js, and neither was found on this computer. " +
    "Connect to the internet to let Vessa Rera download Bun.";

  // Pill text and whether it is the running pill, by folder phase.
  const PHASE = {
    installing: ["installing…", false],
    starting: ["starting…", false],
    creating: ["creating…", false],
    running: ["running", true],
    error: ["failed", false],
  };
  const BUSY = ["installing", "starting", "creating"];

  const $ = (id) => document.getElementById(id);

  // The page's own address, read once.
  const params = new URLSearchParams(location.search);
  const rawNext = params.get("next");
  const next = rawNext !== null && NEXT_PATTERN.test(rawNext) ? rawNext : "/app/";
  const stay = params.get("stay") === "local";
  const wantsLocalList = next.startsWith("/app/local") || next.startsWith("/app/offline");

  let host = "";
  let online = false;

  // Commands go straight to the command channel.
  function invoke(command, args) {
    const ipc = window.__reraIpc;
    if (!ipc || typeof ipc.invoke !== "function") return Promise.reject(new Error(NO_CHANNEL));
    try {
      return Promise.resolve(ipc.invoke(command, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function messageOf(failure) {
    if (typeof failure === "string") return failure;
    if (failure && typeof failure.message === "string") return failure.message;
    return String(failure);
  }

  function text(value) {
    return value === undefined || value === null ? "" : String(value);
  }

  function withoutScheme(address) {
    return address.replace(/^https?:\/\//, "");
  }

  // The error line: one message at a time; an empty one hides it.
  function say(message) {
    const line = $("error");
    line.textContent = message || "";
    line.hidden = !message;
  }

  function size(bytes) {
    const n = Number(bytes) || 0;
    const GB = 1073741824;
    const MB = 1048576;
    // n * 10 / unit is exact for whole byte counts, so halves round up.
    const tenths = (unit) => {
      const t = Math.round((n * 10) / unit);
      return Math.floor(t / 10) + "." + (t % 10);
    };
    if (n >= GB) return tenths(GB) + " GB";
    if (n >= MB) return tenths(MB) + " MB";
    return Math.max(1, Math.round(n / 1024)) + " KB";
  }

  function day(ms) {
    return new Date(Number(ms)).toLocaleDateString(undefined, { dateStyle: "medium" });
  }

  async function check() {
    try {
      const state = await invoke("launcher_state", {});
      if (state && typeof state.reraHost === "string") host = state.reraHost;
      online = !!(state && state.online === true);
    } catch (e) {
      online = false;
    }
    return online;
  }

  function handOver() {
    location.replace(host + next);
  }

  function element(tag, className, content) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined) node.textContent = content;
    return node;
  }

  // A button of a list entry: disabled while its command runs; a failure
  // goes to the error line.
  function button(label, variant, action) {
    const node = element("button", "btn " + variant, label);
    node.type = "button";
    node.addEventListener("click", async () => {
      node.disabled = true;
      say("");
      try {
        await action();
      } catch (e) {
        say(messageOf(e).replace(/^NO_RUNTIME: /, ""));
      } finally {
        node.disabled = false;
      }
    });
    return node;
  }

  function entry(title, sub, buttons) {
    const item = element("li", "item");
    const column = element("div", "text");
    column.append(title, element("div", "sub", sub));
    const actions = element("div", "actions");
    actions.append(...buttons);
    item.append(column, actions);
    return item;
  }

  async function list(command) {
    try {
      const records = await invoke(command, {});
      return Array.isArray(records) ? records : [];
    } catch (e) {
      return [];
    }
  }

  async function renderOffline() {
    const records = await list("offline_list");
    const items = records.map((copy) => {
      const slug = text(copy.slug);
      const sub =
        "@" + text(copy.handle) + "/" + slug + " · v" + text(copy.version) + " · " + size(copy.bytes) +
        " · saved " + day(copy.savedAt);
      return entry(element("div", "title", text(copy.title) || slug), sub, [
        button("Present", "small", () => invoke("offline_present", { rera: copy.id, view: "rera" })),
        button("Presenter view", "small ghost", () => invoke("offline_present", { rera: copy.id, view: "presenter" })),
      ]);
    });
    $("offline-list").replaceChildren(...items);
    $("offline-empty").hidden = items.length > 0;
  }

  async function renderLocal() {
    const records = await list("local_list");
    const items = records.map((folder) => {
      const path = text(folder.path);
      const phase = text(folder.phase);
      const missing = folder.missing === true;
      const busy = BUSY.includes(phase);

      const title = element("div", "title", text(folder.name));
      if (Object.prototype.hasOwnProperty.call(PHASE, phase)) {
        const [label, running] = PHASE[phase];
        title.append(element("span", running ? "pill running" : "pill", label));
      }
      let sub = path;
      if (missing) sub = "Missing: " + path;
      else if (folder.error !== undefined && folder.error !== null) sub = text(folder.error);

      const buttons = [];
      if (!missing && !busy) {
        buttons.push(button("Present", "small", () => invoke("local_present", { path: folder.path, view: "rera" })));
        buttons.push(
          button("Presenter view", "small ghost", () => invoke("local_present", { path: folder.path, view: "presenter" })),
        );
      }
      if (phase === "running") {
        buttons.push(
          button("Stop", "small ghost", async () => {
            await invoke("local_stop", { path: folder.path });
            await renderLocal();
          }),
        );
      }
      return entry(title, sub, buttons);
    });
    $("local-list").replaceChildren(...items);
    $("local-empty").hidden = items.length > 0;

    let kind = null;
    try {
      const status = await invoke("runtime_status", {});
      kind = status ? status.kind : null;
    } catch (e) {
      kind = null;
    }
    const note = $("runtime-note");
    if (typeof kind === "string" && kind !== "") {
      note.hidden = true;
    } else {
      note.textContent = RUNTIME_NOTE;
      note.hidden = false;
    }
  }

  async function showOffline(reachable) {
    $("connecting").hidden = true;
    $("offline").hidden = false;

    const shell = window.__reraShell;
    const version = shell && typeof shell.version === "string" ? shell.version : "";
    $("version").textContent = version ? "v" + version : "";

    const hostName = $("host-name");
    if (hostName) hostName.textContent = withoutScheme(host) || "The deck host";

    const banner = $("banner");
    banner.classList.toggle("back", !!reachable);
    if (reachable) {
      const title = $("banner-title");
      const fromStart = stay && title.textContent === OFFLINE_TITLE;
      title.textContent = fromStart ? "On this computer" : "Back online";
      $("banner-text").textContent = fromStart
        ? "Present a deck folder or a saved deck without signing in."
        : "The dashboard is reachable again.";
      $("retry").textContent = "Open dashboard";
    }

    await Promise.all([renderOffline(), renderLocal()]);
  }

  async function start() {
    const retry = $("retry");
    retry.addEventListener("click", async () => {
      retry.disabled = true;
      if (await check()) {
        handOver();
        return;
      }
      retry.disabled = false;
      const name = withoutScheme(host);
      say(name ? "Still can't reach " + name + "." : "Still can't reach the deck host.");
    });

    $("open-folder").addEventListener("click", async () => {
      say("");
      try {
        await invoke("local_open", {});
      } catch (e) {
        say(messageOf(e));
        return;
      }
      await renderLocal();
    });

    const connectingText = $("connecting-text");
    const slow = setTimeout(() => {
      connectingText.textContent = "Reaching the deck host…";
    }, SLOW_MS);
    const reachable = await check();
    clearTimeout(slow);

    if (reachable && !stay) {
      handOver();
      return;
    }

    await showOffline(reachable);

    if (wantsLocalList) {
      const groups = document.querySelectorAll("#offline .group");
      if (groups[1]) groups[1].scrollIntoView({ block: "start" });
    }

    setInterval(async () => {
      const was = online;
      if ((await check()) && !was) showOffline(true);
    }, RECHECK_MS);

    const shell = window.__reraShell;
    if (shell && typeof shell.on === "function") {
      shell.on("local", () => {
        renderLocal();
      });
      shell.on("offline", () => {
        renderOffline();
      });
    }
  }

  start();
})();

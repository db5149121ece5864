// Shows which shell hosts the page and the page globals it was given (tokens only as their length),
// and reports the same to the dev service when the bundle names it (devserver.js). The index page
// also shows the session the shell holds now (the globals are fixed when the main window opened, so
// a sign-in since then is not in them). The workspace picker's button starts a browser sign-in and
// the picker shows why one failed; the dev service can have the picker press the button itself.
(function () {
  function lengthOf(token) { return typeof token === "string" ? token.length : null; }
  function valueOf(v) { return v === undefined ? null : v; }
  var marker = null;
  try { marker = window.sessionStorage.getItem("quibel.desktop.runtime"); } catch (_) {}
  var seen = {
    apiBaseUrl: valueOf(window.__QUIBEL_API_BASE_URL__),
    platform: valueOf(window.__QUIBEL_PLATFORM__),
    runtimeMarker: marker,
    bundleVersion: valueOf(window.__QUIBEL_BUNDLE_VERSION__),
    bundleSyncFailed: valueOf(window.__QUIBEL_BUNDLE_SYNC_FAILED__),
    accessTokenLength: lengthOf(window.__QUIBEL_ACCESS_TOKEN__),
    workspaceSlug: valueOf(window.__QUIBEL_WORKSPACE_SLUG__),
    workspaceOrigin: valueOf(window.__QUIBEL_WORKSPACE_ORIGIN__),
    keychainUnavailable: valueOf(window.__QUIBEL_KEYCHAIN_UNAVAILABLE__)
  };

  function show(id, values) {
    var list = document.getElementById(id);
    if (!list) return;
    list.textContent = "";
    Object.keys(values).forEach(function (name) {
      var term = document.createElement("dt");
      term.textContent = name;
      var detail = document.createElement("dd");
      detail.textContent = JSON.stringify(values[name]);
      list.appendChild(term);
      list.appendChild(detail);
    });
  }
  show("globals", seen);

  var page = document.body.getAttribute("data-page");
  var service = window.__QUIBEL_DEVSERVER_ORIGIN__;
  // One at a time, so the service keeps them in the order the page made them.
  var sending = Promise.resolve();
  function report(body) {
    if (typeof service !== "string") return;
    // A plain-text body keeps this a simple request: no preflight.
    sending = sending.then(function () {
      return fetch(service + "/__devserver/reports", { method: "POST", body: JSON.stringify(body) });
    }).catch(function () {});
  }
  report({ page: page, globals: seen });

  var ipc = window.__QUIBEL_IPC__;
  if (!ipc) return;
  ipc.invoke("cmd_shell_version").then(function (v) {
    document.getElementById("version").textContent = "Quibel desktop shell " + v;
  }, function () {});

  if (document.getElementById("session")) {
    ipc.invoke("cmd_desktop_bootstrap_globals").then(function (g) {
      var session = {
        accessTokenLength: lengthOf(g.accessToken),
        sessionTokenLength: lengthOf(g.sessionToken),
        workspaceSlug: valueOf(g.workspaceSlug)
      };
      show("session", session);
      report({ page: page, session: session });
    }, function (e) {
      show("session", { error: String(e) });
    });
  }

  var button = document.getElementById("sign-in");
  if (!button) return;
  var status = document.getElementById("sign-in-status");
  function failed(error, detail) {
    button.disabled = false;
    status.textContent = "Sign-in failed: " + error + (detail ? " (" + detail + ")" : "");
    report({ page: page, signIn: "failed", error: error });
  }
  function signIn() {
    button.disabled = true;
    status.textContent = "Opening the browser…";
    ipc.invoke("cmd_sign_in_with_browser").then(function () {
      status.textContent = "Finish signing in in the browser.";
      report({ page: page, signIn: "browser-opened" });
    }, function (e) {
      failed(String(e));
    });
  }
  // The shell records each step of a sign-in before it tells the pages how it ended; the record of
  // a failure carries its message.
  var messages = {};
  var listening = Promise.all([
    ipc.listen("desktop-auth:debug", function (e) {
      var record = e.payload || {};
      if (record.data && typeof record.data.message === "string") messages[record.event] = record.data.message;
    }),
    ipc.listen("auth:failed", function (e) {
      var error = String(e.payload);
      failed(error, messages[error]);
    })
  ]);
  listening.then(start, start);
  function start() {
    button.hidden = false;
    button.addEventListener("click", signIn);
    // Once per window: the picker shown again after a sign-in starts no second one.
    var autoKey = "quibel.demo.autoSignInStarted";
    var autoStarted = false;
    try { autoStarted = window.sessionStorage.getItem(autoKey) === "1"; } catch (_) {}
    if (window.__QUIBEL_DEVSERVER_AUTO_SIGN_IN__ === true && !autoStarted) {
      try { window.sessionStorage.setItem(autoKey, "1"); } catch (_) {}
      signIn();
    }
  }
})();

// Shows which shell hosts the page and the page globals it was given (tokens only as their length),
// and reports the same to the dev service when the bundle names it (devserver.js). The workspace
// picker's button starts a browser sign-in; the dev service can have the picker press it itself.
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

  var list = document.getElementById("globals");
  Object.keys(seen).forEach(function (name) {
    var term = document.createElement("dt");
    term.textContent = name;
    var detail = document.createElement("dd");
    detail.textContent = JSON.stringify(seen[name]);
    list.appendChild(term);
    list.appendChild(detail);
  });

  var page = document.body.getAttribute("data-page");
  var service = window.__QUIBEL_DEVSERVER_ORIGIN__;
  function report(body) {
    if (typeof service !== "string") return;
    // A plain-text body keeps this a simple request: no preflight.
    fetch(service + "/__devserver/reports", { method: "POST", body: JSON.stringify(body) }).catch(function () {});
  }
  report({ page: page, globals: seen });

  var ipc = window.__QUIBEL_IPC__;
  if (!ipc) return;
  ipc.invoke("cmd_shell_version").then(function (v) {
    document.getElementById("version").textContent = "Quibel desktop shell " + v;
  }, function () {});

  var button = document.getElementById("sign-in");
  if (!button) return;
  var status = document.getElementById("sign-in-status");
  function signIn() {
    button.disabled = true;
    status.textContent = "Opening the browser…";
    ipc.invoke("cmd_sign_in_with_browser").then(function () {
      status.textContent = "Finish signing in in the browser.";
      report({ page: page, signIn: "browser-opened" });
    }, function (e) {
      button.disabled = false;
      status.textContent = "Sign-in failed: " + e;
      report({ page: page, signIn: "failed", error: String(e) });
    });
  }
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
})();

// Shows which shell hosts the page and the page globals it was given (tokens only as their length),
// and reports the same to the dev service when the bundle names it (devserver.js).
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
  if (typeof service === "string") {
    // A plain-text body keeps this a simple request: no preflight.
    fetch(service + "/__devserver/reports", { method: "POST", body: JSON.stringify({ page: page, globals: seen }) })
      .catch(function () {});
  }

  var ipc = window.__QUIBEL_IPC__;
  if (!ipc) return;
  ipc.invoke("cmd_shell_version").then(function (v) {
    document.getElementById("version").textContent = "Quibel desktop shell " + v;
  }, function () {});
})();

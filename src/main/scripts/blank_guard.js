// The blank guard, after the common start: an "/index.html" that still shows nothing a while after
// it was parsed becomes a recovery screen (retry, or sign in again).
  if (window.__QUIBEL_BLANK_GUARD_INSTALLED__) return;
  window.__QUIBEL_BLANK_GUARD_INSTALLED__ = true;

  var SURFACE = [
    '[data-component="quibel-app-shell"]', '[data-component="chat-app-shell-skeleton"]',
    '[data-component="desktop-launch-recovery"]', '[aria-busy="true"]', '[role="alert"]',
    "button", "input", "h1", "p"
  ].join(", ");
  function hasSurface() { return document.querySelector(SURFACE) !== null; }
  function onIndex() {
    try { return String(window.location.pathname).endsWith("/index.html"); } catch (_) { return false; }
  }
  function messageOf(error) {
    return error && typeof error === "object" && typeof error.message === "string" ? error.message : String(error);
  }

  function show(detail, signedIn) {
    if (hasSurface()) return;
    var screen = page(360);
    var content = el("div", { "border-top": "1px solid #e2e3e5", "padding-top": "28px" });
    var title = el("h1", { "font-size": "20px", "line-height": "1.3", margin: "0" }, word("recovery.blank.title"));
    title.id = "quibel-blank-title";
    var text = el("p", { "font-size": "14px", "line-height": "1.6", color: "#60646c", margin: "12px 0 22px" },
      detail || word("recovery.blank.detail.default"));
    text.id = "quibel-blank-detail";
    var row = el("div", { display: "flex", "flex-wrap": "wrap", "justify-content": "center", gap: "10px" });
    var retry = button(word("recovery.blank.retry"), { height: "40px", border: "1px solid #111214",
      "border-radius": "5px", background: "#111214", color: "#ffffff", padding: "0 16px", "font-weight": "600",
      "font-size": "14px" }, signedIn ? retryApp : openPicker);
    retry.id = "quibel-blank-retry";
    var again = button(word("recovery.blank.signInAgain"), { height: "40px", border: "1px solid #cfd1d4",
      "border-radius": "5px", background: "#ffffff", color: "#26282c", padding: "0 16px", "font-weight": "500",
      "font-size": "14px" }, openPicker);
    again.id = "quibel-blank-sign-in";
    if (!signedIn) again.style.setProperty("display", "none");
    row.append(retry, again);
    content.append(title, text, row);
    screen.column.append(el("div", { "font-weight": "700", "font-size": "20px", "margin-bottom": "32px" }, "Quibel"),
      content);
    replaceBody([screen.outer]);
  }

  function openPicker() {
    var ipc = bridge();
    if (!ipc) return show(word("recovery.blank.detail.restart"), false);
    var before = String(window.location.href);
    invoke(ipc, "cmd_open_workspace_picker").then(function () {
      setTimeout(function () {
        if (String(window.location.href) === before && !hasSurface()) {
          show(word("recovery.blank.detail.pickerClosed"), false);
        }
      }, times.pickerClosed);
    }, function (error) { show(messageOf(error), false); });
  }

  function retryApp() {
    var ipc = bridge();
    var reload = function () { window.location.reload(); };
    if (!ipc) return reload();
    invoke(ipc, "cmd_refresh_access_token").then(reload, reload);
  }

  function recover() {
    var ipc = bridge();
    if (!ipc) return show(word("recovery.blank.detail.restart"), false);
    invoke(ipc, "cmd_current_session").then(function (session) {
      if (session && session.has_session === true && typeof session.workspace_slug === "string" &&
          session.workspace_slug !== "") {
        show(word("recovery.blank.detail.noConnection"), true);
      } else {
        openPicker();
      }
    }, function () { openPicker(); });
  }

  document.addEventListener("DOMContentLoaded", function () {
    setTimeout(function () { if (onIndex() && !hasSurface()) recover(); }, times.check);
  }, { once: true });

// The stale picker guard, after the common start: an old cached workspace picker (its English
// sentences, no brand image) becomes a sign-in flow of its own over the session commands.
  if (window.__QUIBEL_STALE_PICKER_GUARD_INSTALLED__) return;
  window.__QUIBEL_STALE_PICKER_GUARD_INSTALLED__ = true;
  var ipc = bridge();
  if (!ipc) return;

  var SIGN_IN_SENTENCE = "Sign in to continue.";
  var WAITING_SENTENCE = "Complete sign-in in your browser, then come back here.";
  var active = false;
  var polling = false;
  // A selection in flight, or one that failed: no poll runs until the user presses a button, so a
  // selection that keeps failing does not flip the screens every second. A selection that succeeded
  // stays in flight: the shell moves the window, which ends this document.
  var selecting = false;
  var held = false;

  var BUTTON = { "min-height": "42px", "border-radius": "5px", padding: "0 17px", "font-weight": "600",
    "font-size": "14px" };
  var PRIMARY = Object.assign({ border: "1px solid #111214", background: "#111214", color: "#ffffff" }, BUTTON);
  var SECONDARY = Object.assign({ border: "1px solid #cfd1d4", background: "#ffffff", color: "#26282c" }, BUTTON);
  var WORKSPACE = { "min-height": "58px", border: "1px solid #d9dbde", "border-radius": "5px",
    background: "#ffffff", color: "#111214", padding: "10px 14px", "text-align": "left", "font-weight": "600",
    "font-size": "14px" };
  var RULES = ".quibel-picker-button:focus-visible { outline: 2px solid #111214; outline-offset: 2px; }\n" +
    "@keyframes quibel-picker-spin { to { transform: rotate(360deg); } }";

  function pickerButton(label, style, press) {
    var node = button(label, style, function () {
      held = false;
      press();
    });
    node.className = "quibel-picker-button";
    return node;
  }

  function draw(title, detail, spinner, actions, workspaces) {
    document.title = "Quibel";
    var screen = page(380);
    var logo = el("img", { display: "block", height: "32px", "max-width": "148px", margin: "0 auto 40px" });
    logo.alt = "Quibel";
    var name = el("div", { display: "none", "font-weight": "700", "font-size": "20px", "margin-bottom": "40px" },
      "Quibel");
    logo.addEventListener("error", function () {
      logo.style.setProperty("display", "none");
      name.style.setProperty("display", "block");
    });
    logo.src = "/quibel-logo-on-light.svg";
    var content = el("div", { "border-top": "1px solid #e2e3e5", "padding-top": "30px" });
    if (spinner) {
      var ring = el("div", { width: "18px", height: "18px", "box-sizing": "border-box", border: "2px solid #d9dbde",
        "border-top-color": "#111214", "border-radius": "50%", margin: "0 auto 18px",
        animation: "quibel-picker-spin 0.8s linear infinite" });
      ring.setAttribute("aria-hidden", "true");
      content.appendChild(ring);
    }
    var text = el("p", { "font-size": "14px", "line-height": "1.6", color: "#60646c", margin: "12px auto 24px",
      "max-width": "340px" }, detail);
    text.id = "quibel-picker-detail";
    var row = el("div", { display: "flex", "flex-wrap": "wrap", "justify-content": "center", gap: "10px" });
    row.id = "quibel-picker-actions";
    row.append.apply(row, actions);
    content.append(el("h1", { "font-size": "20px", "line-height": "1.3", "font-weight": "650", margin: "0" }, title),
      text, row);
    if (workspaces) {
      var grid = el("div", { display: "grid", gap: "8px", "margin-top": "4px" });
      grid.id = "quibel-picker-workspaces";
      grid.append.apply(grid, workspaces);
      content.appendChild(grid);
    }
    screen.column.append(logo, name, content);
    var style = document.createElement("style");
    style.textContent = RULES;
    replaceBody([style, screen.outer]);
  }

  function showSignIn() {
    draw(word("recovery.signIn.title"), word("recovery.signIn.description"), false,
      [pickerButton(word("recovery.signIn.button"), PRIMARY, startSignIn)]);
  }
  function showWaiting() {
    draw(word("recovery.waiting.title"), word("recovery.waiting.description"), true,
      [pickerButton(word("recovery.waiting.reopen"), PRIMARY, startSignIn),
       pickerButton(word("recovery.waiting.cancel"), SECONDARY, showSignIn)]);
  }
  function showError(message) {
    draw(word("recovery.failed.title"), message, false,
      [pickerButton(word("recovery.failed.retry"), PRIMARY, startSignIn),
       pickerButton(word("recovery.failed.back"), SECONDARY, showSignIn)]);
  }
  function showWorkspaces(list) {
    var buttons = [];
    list.forEach(function (entry) {
      var slug = entry && typeof entry.slug === "string" ? entry.slug.trim() : "";
      if (!slug) return;
      var name = typeof entry.name === "string" ? entry.name.trim() : "";
      buttons.push(pickerButton(name || slug, WORKSPACE, function () { select(slug); }));
    });
    draw(word("recovery.workspaces.title"), word("recovery.workspaces.description"), false, [], buttons);
  }
  function showOpening(slug) {
    draw(word("recovery.opening.title"), word("recovery.opening.message", { slug: slug }), true, []);
  }

  function errorText(error) {
    if (typeof error === "string" && error.trim()) return error.trim();
    if (error && typeof error === "object" && typeof error.message === "string" && error.message.trim()) {
      return error.message.trim();
    }
    return word("recovery.failed.generic");
  }

  function startSignIn() {
    showWaiting();
    invoke(ipc, "cmd_sign_in_with_browser").then(null, function (error) { showError(errorText(error)); });
  }

  function select(slug) {
    if (!slug || selecting) return;
    selecting = true;
    showOpening(slug);
    invoke(ipc, "cmd_select_workspace", { slug: slug }).then(null, function (error) {
      selecting = false;
      held = true;
      showError(errorText(error));
    });
  }

  function showDiagnostics(records) {
    if (!Array.isArray(records)) return;
    for (var i = 0; i < records.length; i++) {
      var event = records[i] && records[i].event;
      if (event === "callback-state-miss") return showError(word("recovery.failed.expired"));
      if (event === "exchange-http-failed") return showError(word("recovery.failed.exchange"));
      if (event === "exchange-command-failed" || event === "exchange-missing-access-token" ||
          event === "exchange-missing-refresh-token") {
        var data = records[i].data;
        return showError(errorText(data && typeof data === "object" ? data.message : undefined));
      }
    }
  }

  // A failed call counts as no answer. Each step first checks that no selection began meanwhile.
  function ask(command) {
    return invoke(ipc, command).then(function (answer) { return selecting ? Promise.reject() : answer; },
      function () { return selecting ? Promise.reject() : null; });
  }
  function pollSteps() {
    return ask("cmd_current_session").then(function (session) {
      if (session && session.has_session === true && typeof session.workspace_slug === "string" &&
          session.workspace_slug !== "") {
        return select(session.workspace_slug);
      }
      return ask("cmd_take_desktop_auth_handoff").then(function (handoff) {
        var slug = handoff && typeof handoff.auto_selected_slug === "string" ? handoff.auto_selected_slug.trim() : "";
        if (slug) return select(slug);
        if (handoff && Array.isArray(handoff.workspaces) && handoff.workspaces.length > 0) {
          return showWorkspaces(handoff.workspaces);
        }
        return ask("cmd_take_desktop_auth_debug_events").then(showDiagnostics);
      });
    });
  }
  function poll() {
    if (!active || polling || selecting || held) return;
    polling = true;
    var done = function () { polling = false; };
    pollSteps().then(done, done);
  }

  function bodyText() {
    var body = document.body;
    if (!body) return "";
    return typeof body.innerText === "string" ? body.innerText : String(body.textContent || "");
  }
  function isLegacy() {
    try {
      if (!String(window.location.pathname).endsWith("/workspace-picker.html")) return false;
    } catch (_) {
      return false;
    }
    // The image test is cheap and spares reading the rendered text of a current picker.
    if (!document.body || document.body.querySelector('img[alt="Quibel"]')) return false;
    var text = bodyText();
    return text.indexOf(SIGN_IN_SENTENCE) !== -1 || text.indexOf(WAITING_SENTENCE) !== -1;
  }
  function activate() {
    if (active || !isLegacy()) return;
    var waiting = bodyText().indexOf(WAITING_SENTENCE) !== -1;
    active = true;
    if (waiting) showWaiting(); else showSignIn();
    poll();
    setInterval(poll, times.poll);
  }
  function detect() {
    activate();
    if (active) return;
    var watcher = new MutationObserver(function () {
      activate();
      if (active) watcher.disconnect();
    });
    watcher.observe(document.documentElement || document, { childList: true, subtree: true });
    setTimeout(function () { watcher.disconnect(); }, times.legacyWatch);
  }
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", detect, { once: true });
  } else {
    detect();
  }

// The start of both guard scripts, inside their function of `times`: only the top-level document
// is guarded, and the helpers they share. Words are read when a screen is drawn, never kept.
  if (window.top !== window) return;

  function bridge() {
    var ipc = window.__QUIBEL_IPC__;
    return ipc && typeof ipc.invoke === "function" ? ipc : null;
  }
  // A promise also when invoke itself throws.
  function invoke(ipc, command, args) {
    return new Promise(function (resolve) { resolve(ipc.invoke(command, args)); });
  }
  function shellWords() {
    var words = window.__QUIBEL_SHELL_TEXT__;
    return words && typeof words === "object" ? words : {};
  }
  function word(key, values) {
    var table = shellWords().text;
    var text = table && typeof table === "object" ? table[key] : null;
    if (typeof text !== "string" || text === "") text = key;
    Object.keys(values || {}).forEach(function (name) {
      text = text.split("{{" + name + "}}").join(String(values[name]));
    });
    return text;
  }
  function locale() {
    var tag = shellWords().locale;
    return typeof tag === "string" ? tag : "";
  }
  // An element with inline styles and, when given, its text as plain text.
  function el(tag, style, text) {
    var node = document.createElement(tag);
    Object.keys(style).forEach(function (name) { node.style.setProperty(name, style[name]); });
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function button(label, style, press) {
    var node = el("button", Object.assign({ cursor: "pointer", "font-family": "inherit" }, style), label);
    node.type = "button";
    node.addEventListener("click", function () { press(); });
    return node;
  }
  // The full-height page and its centred column.
  function page(width) {
    var outer = el("div", { "min-height": "100vh", display: "flex", "align-items": "center",
      "justify-content": "center", background: "#ffffff", color: "#111214", padding: "24px",
      "box-sizing": "border-box", "text-align": "center",
      "font-family": "-apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif" });
    if (/^ko(-|$)/i.test(locale())) {
      // Korean wraps between words; only a word longer than the line breaks inside.
      outer.style.setProperty("word-break", "keep-all");
      outer.style.setProperty("overflow-wrap", "anywhere");
    }
    var column = el("div", { width: "100%", "max-width": width + "px" });
    outer.appendChild(column);
    return { outer: outer, column: column };
  }
  // Replaces everything in the body by `nodes`, in the shell's language.
  function replaceBody(nodes) {
    var root = document.documentElement;
    if (!root) return;
    if (locale()) root.lang = locale();
    var body = document.body || root.appendChild(document.createElement("body"));
    body.style.setProperty("margin", "0");
    body.replaceChildren.apply(body, nodes);
  }

// Shows which shell hosts the page, through the shell's command bridge when there is one.
(function () {
  var ipc = window.__QUIBEL_IPC__;
  if (!ipc) return;
  ipc.invoke("cmd_shell_version").then(function (v) {
    document.getElementById("version").textContent = "Quibel desktop shell " + v;
  }, function () {});
})();

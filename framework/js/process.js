// The child-process launcher's page interface. Only open() is granted to the program's main
// page; running, writing to or killing programs is refused to every page.
(function () {
  "use strict";
  var desk = window.__DESK__;
  if (!desk || typeof desk.invoke !== "function" || desk.process) return;

  var launcher = {
    // Opens a web or mail address in the user's browser or mail program.
    open: function (path) {
      return desk.invoke("plugin:shell|open", { path: path });
    },
    execute: function (program, args, options) {
      return desk.invoke("plugin:shell|execute", { program: program, args: args || [], options: options || {} });
    },
    spawn: function (program, args, options) {
      return desk.invoke("plugin:shell|spawn", { program: program, args: args || [], options: options || {} });
    },
    kill: function (pid) {
      return desk.invoke("plugin:shell|kill", { pid: pid });
    },
    stdinWrite: function (pid, data) {
      return desk.invoke("plugin:shell|stdin_write", { pid: pid, buffer: data });
    },
  };
  Object.defineProperty(desk, "process", { value: launcher, enumerable: true });
  Object.defineProperty(desk, "shell", { value: launcher, enumerable: true });
})();

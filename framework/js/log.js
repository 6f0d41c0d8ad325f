// The logging plugin's page interface. The program adds no logging plugin, so every call is
// refused; the interface is still there so that callers get that answer.
(function () {
  "use strict";
  var desk = window.__DESK__;
  if (!desk || typeof desk.invoke !== "function" || desk.log) return;

  var LEVELS = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 };
  function send(level, message, options) {
    var args = { level: level, message: String(message) };
    if (options && typeof options === "object") {
      if (options.file !== undefined) args.file = options.file;
      if (options.line !== undefined) args.line = options.line;
      if (options.keyValues !== undefined) args.keyValues = options.keyValues;
    }
    return desk.invoke("plugin:log|log", args);
  }
  var log = {};
  Object.keys(LEVELS).forEach(function (name) {
    log[name] = function (message, options) { return send(LEVELS[name], message, options); };
  });
  Object.defineProperty(desk, "log", { value: log, enumerable: true });
})();

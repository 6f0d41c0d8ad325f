// The framework's core page interface, injected at document start into our own pages only.
// window.__DESK__.invoke(cmd, args) calls a command by name and returns a promise of its value;
// a failed call rejects with the error text itself. Also handles the drag regions.
(function () {
  "use strict";
  // Injected twice (a second content manager, a reload quirk): keep the first object.
  if (Object.prototype.hasOwnProperty.call(window, "__DESK__")) return;

  // Calls go to the backend as requests of its call scheme, which the native side answers
  // itself: no script engine is needed on that side.
  var CALL_ADDRESS = "desk-call://localhost/";
  if (typeof window.fetch !== "function") return;
  // Taken now, so that nothing the page does later can reroute the calls.
  var send = window.fetch.bind(window);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  function post(message) {
    return send(CALL_ADDRESS, { method: "POST", body: stringify(message), cache: "no-store" })
      .then(function (response) {
        return response.text();
      })
      .then(function (text) {
        return parse(text);
      });
  }

  // The backend writes this process's key over the placeholder when it injects the script. It
  // lives only in this closure: the native side takes a call without it for a foreign page's.
  var key = "__DESK_INVOKE_KEY__";

  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (typeof cmd !== "string" || cmd === "") {
        reject("a command name is required");
        return;
      }
      if (args === undefined || args === null) {
        args = {};
      } else if (typeof args !== "object" || Array.isArray(args)) {
        reject("the arguments of " + cmd + " must be an object");
        return;
      }
      var reply;
      try {
        reply = post({ cmd: cmd, args: args, key: key });
      } catch (error) {
        reject(errorText(error));
        return;
      }
      Promise.resolve(reply).then(
        function (answer) {
          if (answer && answer.ok === true) resolve(answer.value === undefined ? null : answer.value);
          else if (answer && answer.ok === false) reject(answer.error);
          else reject("Command " + cmd + " got no valid answer");
        },
        function (error) {
          reject(errorText(error));
        }
      );
    });
  }

  var desk = {};
  Object.defineProperty(desk, "invoke", { value: invoke, enumerable: true });
  Object.defineProperty(window, "__DESK__", { value: desk, enumerable: true });

  // Drag regions: a left press directly on an element marked data-desk-drag-region="true" (not
  // on a child of it, so buttons inside a title bar keep working) moves the window; the second
  // press of a double press toggles maximise instead.
  var DRAG_ATTRIBUTE = "data-desk-drag-region";
  function ignore() {}
  window.addEventListener("mousedown", function (event) {
    if (event.button !== 0) return;
    var target = event.target;
    if (!target || typeof target.getAttribute !== "function") return;
    if (target.getAttribute(DRAG_ATTRIBUTE) !== "true") return;
    var cmd = event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    // A window not granted these (the splash) just does not move.
    invoke(cmd).catch(ignore);
  });
})();

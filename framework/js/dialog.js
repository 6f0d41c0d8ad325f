// The dialog plugin's page interface, and the page's alert() and confirm() replaced so that no
// built-in dialog blocks the page: alert() shows the native message box and returns at once;
// confirm() returns a promise of the call "plugin:dialog|confirm".
(function () {
  "use strict";
  var desk = window.__DESK__;
  if (!desk || typeof desk.invoke !== "function" || desk.dialog) return;

  function text(value) {
    return value === undefined ? "" : String(value);
  }
  // Only the options that are set: an undefined field must not reach the native side as null.
  function pick(options, names) {
    var out = {};
    if (!options || typeof options !== "object") return out;
    for (var i = 0; i < names.length; i++) {
      if (options[names[i]] !== undefined) out[names[i]] = options[names[i]];
    }
    return out;
  }
  function messageArgs(message, options, buttons) {
    var args = pick(options, ["title", "kind"]);
    args.message = text(message);
    if (buttons) args.buttons = buttons;
    return args;
  }

  var dialog = {
    // Resolves true once the box is closed with OK.
    message: function (message, options) {
      return desk.invoke("plugin:dialog|message", messageArgs(message, options));
    },
    // OK and Cancel: resolves true for OK, false otherwise.
    ask: function (message, options) {
      return desk.invoke("plugin:dialog|message", messageArgs(message, options, "OkCancel"));
    },
    // Resolves with the chosen path, or null.
    open: function (options) {
      return desk.invoke("plugin:dialog|open", pick(options, ["directory", "multiple", "title", "defaultPath", "filters"]));
    },
    save: function (options) {
      return desk.invoke("plugin:dialog|save", pick(options, ["title", "defaultPath", "filters"]));
    },
  };
  Object.defineProperty(desk, "dialog", { value: dialog, enumerable: true });

  function ignore() {}
  window.alert = function (message) {
    dialog.message(message).catch(ignore);
  };
  window.confirm = function (message) {
    return desk.invoke("plugin:dialog|confirm", { message: text(message) });
  };
})();

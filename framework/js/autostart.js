// The start-at-login plugin's page interface. The program grants none of its commands, so
// every call is refused; it is here so that the page gets that answer rather than a TypeError.
(function () {
  "use strict";
  var desk = window.__DESK__;
  if (!desk || typeof desk.invoke !== "function" || desk.autostart) return;
  var autostart = {
    enable: function () { return desk.invoke("plugin:autostart|enable"); },
    disable: function () { return desk.invoke("plugin:autostart|disable"); },
    isEnabled: function () { return desk.invoke("plugin:autostart|is_enabled"); },
  };
  Object.defineProperty(desk, "autostart", { value: autostart, enumerable: true });
})();

// The page scripts run in a fresh VM context with a fake window and call channel (fetch of the
// call scheme), in the order the backend injects them.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { fileURLToPath } from "node:url";

const JS_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const ORDER = ["core", "autostart", "dialog", "log", "process"];
const SOURCES = Object.fromEntries(ORDER.map((name) => [name, fs.readFileSync(path.join(JS_DIR, `${name}.js`), "utf8")]));
const PLACEHOLDER = "__DESK_INVOKE_KEY__";

// A page whose fetch answers the call scheme. `reply(message)` gives the promise of the answer;
// a rejected one is a request that failed.
function makePage({ reply = () => Promise.resolve({ ok: true, value: null }), withHandler = true, scripts = ORDER } = {}) {
  const posted = [];
  const listeners = {};
  const nativeAlert = () => "native alert";
  const nativeConfirm = () => true;
  const context = {
    addEventListener(type, fn) {
      (listeners[type] ||= []).push(fn);
    },
    alert: nativeAlert,
    confirm: nativeConfirm,
  };
  if (withHandler) {
    context.fetch = (address, init) => {
      assert.equal(address, "desk-call://localhost/");
      assert.equal(init.method, "POST");
      const message = JSON.parse(init.body);
      posted.push(message);
      return reply(message).then((answer) => ({ text: async () => JSON.stringify(answer) }));
    };
  }
  context.window = context;
  vm.createContext(context);
  const run = (name) => vm.runInContext(SOURCES[name], context, { filename: `${name}.js` });
  for (const name of scripts) run(name);
  const fire = (type, event) => (listeners[type] || []).forEach((fn) => fn(event));
  return { window: context, posted, listeners, fire, run, nativeAlert, nativeConfirm };
}

const element = (attrs = {}) => ({ getAttribute: (name) => (name in attrs ? attrs[name] : null) });
const tick = () => new Promise((resolve) => setImmediate(resolve));

test("invoke posts the command with its arguments and the key, and settles from the answer", async (t) => {
  await t.test("resolves with the value", async () => {
    const page = makePage({ reply: () => Promise.resolve({ ok: true, value: { port: 4100, token: "t" } }) });
    const value = await page.window.__DESK__.invoke("get_api_config");
    assert.deepEqual({ ...value }, { port: 4100, token: "t" });
    assert.equal(page.posted.length, 1);
    assert.equal(page.posted[0].cmd, "get_api_config");
    assert.deepEqual({ ...page.posted[0].args }, {});
    assert.equal(page.posted[0].key, PLACEHOLDER);
  });

  await t.test("passes the arguments as given", async () => {
    const page = makePage();
    await page.window.__DESK__.invoke("api_request", { endpoint: "api/tables", method: "GET", body: null });
    assert.deepEqual(page.posted[0].args, { endpoint: "api/tables", method: "GET", body: null });
  });

  const rejections = [
    ["the error text of a refused call", () => Promise.resolve({ ok: false, error: "Command plugin:window|hide not allowed by ACL" }), "Command plugin:window|hide not allowed by ACL"],
    ["a rejected transport, as its message", () => Promise.reject(new Error("handler gone")), "handler gone"],
    ["a throwing transport", () => { throw new Error("cannot post"); }, "cannot post"],
    ["an answer of the wrong shape", () => Promise.resolve("nonsense"), "Command plugin:x|y got no valid answer"],
  ];
  for (const [name, reply, text] of rejections) {
    await t.test(`rejects with ${name}`, async () => {
      const page = makePage({ reply });
      await assert.rejects(page.window.__DESK__.invoke("plugin:x|y", {}), (error) => {
        assert.equal(error, text);
        return true;
      });
    });
  }

  await t.test("refuses calls it cannot send", async () => {
    const page = makePage();
    await assert.rejects(page.window.__DESK__.invoke(""), (e) => e === "a command name is required");
    await assert.rejects(page.window.__DESK__.invoke("x", [1]), (e) => e === "the arguments of x must be an object");
    assert.equal(page.posted.length, 0);
  });
});

test("the key stays inside the script", () => {
  assert.equal(SOURCES.core.split(PLACEHOLDER).length - 1, 1, "one place for the backend to write the key");
  for (const name of ORDER.slice(1)) assert.ok(!SOURCES[name].includes(PLACEHOLDER), name);
  const page = makePage();
  const seen = new Set();
  const reachable = (value, depth = 0) => {
    if (typeof value === "string") return value.includes(PLACEHOLDER);
    if (!value || (typeof value !== "object" && typeof value !== "function") || seen.has(value) || depth > 4) return false;
    seen.add(value);
    return Object.getOwnPropertyNames(value).some((name) => {
      const d = Object.getOwnPropertyDescriptor(value, name);
      return "value" in d && reachable(d.value, depth + 1);
    });
  };
  assert.equal(reachable(page.window), false);
});

test("the global object is fixed and a second injection changes nothing", async () => {
  const page = makePage();
  const desk = page.window.__DESK__;
  vm.runInContext("window.__DESK__ = { invoke() { return 'forged'; } }; window.__DESK__.invoke = null;", page.window);
  assert.equal(page.window.__DESK__, desk);
  assert.equal(typeof desk.invoke, "function");
  assert.throws(() => vm.runInContext('"use strict"; window.__DESK__.invoke = null;', page.window), { name: "TypeError" });

  page.run("core");
  page.run("dialog");
  assert.equal(page.window.__DESK__, desk);
  assert.equal(page.listeners.mousedown.length, 1);
  page.fire("mousedown", { button: 0, detail: 1, target: element({ "data-desk-drag-region": "true" }) });
  await tick();
  assert.equal(page.posted.length, 1);
});

test("without fetch there is no global object, and the plugin scripts add nothing", () => {
  for (const options of [{ withHandler: false }, { scripts: ORDER.slice(1) }]) {
    const page = makePage(options);
    assert.equal(page.window.__DESK__, undefined);
    assert.equal(page.window.alert, page.nativeAlert);
    assert.equal(page.window.confirm, page.nativeConfirm);
  }
});

test("alert shows the message box without waiting, confirm asks asynchronously", async () => {
  let settle;
  const page = makePage({
    reply: (message) =>
      message.cmd === "plugin:dialog|message"
        ? new Promise((resolve) => (settle = resolve))
        : Promise.resolve({ ok: false, error: "Command plugin:dialog|confirm not allowed by ACL" }),
  });
  assert.notEqual(page.window.alert, page.nativeAlert);
  assert.equal(page.window.alert("Backup finished"), undefined);
  assert.deepEqual(page.posted.map((m) => [m.cmd, { ...m.args }]), [["plugin:dialog|message", { message: "Backup finished" }]]);
  settle({ ok: false, error: "box failed" }); // a failed box must not surface as an unhandled rejection
  await tick();

  const answer = page.window.confirm("Delete the schedule?");
  assert.equal(typeof answer.then, "function");
  await assert.rejects(answer, (e) => e === "Command plugin:dialog|confirm not allowed by ACL");
  assert.deepEqual({ ...page.posted[1].args }, { message: "Delete the schedule?" });
  assert.equal(page.posted[1].cmd, "plugin:dialog|confirm");
});

test("drag regions", async (t) => {
  const region = element({ "data-desk-drag-region": "true" });
  const cases = [
    ["a left press on the region drags", { button: 0, detail: 1, target: region }, "plugin:window|start_dragging"],
    ["the second press of a double press toggles maximise", { button: 0, detail: 2, target: region }, "plugin:window|internal_toggle_maximize"],
    ["a third press drags again", { button: 0, detail: 3, target: region }, "plugin:window|start_dragging"],
    ["a press on a child of the region does nothing", { button: 0, detail: 1, target: element() }, null],
    ["a region marked other than \"true\" does nothing", { button: 0, detail: 1, target: element({ "data-desk-drag-region": "false" }) }, null],
    ["a right press does nothing", { button: 2, detail: 1, target: region }, null],
    ["a target without attributes does nothing", { button: 0, detail: 1, target: {} }, null],
  ];
  for (const [name, event, cmd] of cases) {
    await t.test(name, async () => {
      const page = makePage({ reply: () => Promise.resolve({ ok: false, error: "refused" }) });
      page.fire("mousedown", event);
      await tick();
      assert.deepEqual(page.posted.map((m) => m.cmd), cmd ? [cmd] : []);
    });
  }
});

test("the plugin interfaces call their commands", async (t) => {
  const cases = [
    [(d) => d.autostart.enable(), "plugin:autostart|enable", {}],
    [(d) => d.autostart.disable(), "plugin:autostart|disable", {}],
    [(d) => d.autostart.isEnabled(), "plugin:autostart|is_enabled", {}],
    [(d) => d.dialog.message("Hi", { title: "T", kind: "warning" }), "plugin:dialog|message", { title: "T", kind: "warning", message: "Hi" }],
    [(d) => d.dialog.ask("Sure?"), "plugin:dialog|message", { message: "Sure?", buttons: "OkCancel" }],
    [(d) => d.dialog.open({ directory: true, title: "Folder", ignored: 1 }), "plugin:dialog|open", { directory: true, title: "Folder" }],
    [(d) => d.dialog.save({ defaultPath: "logs.txt", filters: [{ name: "Text", extensions: ["txt"] }] }), "plugin:dialog|save", { defaultPath: "logs.txt", filters: [{ name: "Text", extensions: ["txt"] }] }],
    [(d) => d.log.info("started"), "plugin:log|log", { level: 3, message: "started" }],
    [(d) => d.log.error("bad", { file: "a.ts", line: 3 }), "plugin:log|log", { level: 5, message: "bad", file: "a.ts", line: 3 }],
    [(d) => d.process.open("https://kestro.example"), "plugin:shell|open", { path: "https://kestro.example" }],
    [(d) => d.shell.open("mailto:a@b.c"), "plugin:shell|open", { path: "mailto:a@b.c" }],
    [(d) => d.process.execute("ls", ["-l"]), "plugin:shell|execute", { program: "ls", args: ["-l"], options: {} }],
    [(d) => d.process.spawn("sh"), "plugin:shell|spawn", { program: "sh", args: [], options: {} }],
    [(d) => d.process.kill(42), "plugin:shell|kill", { pid: 42 }],
    [(d) => d.process.stdinWrite(42, "data"), "plugin:shell|stdin_write", { pid: 42, buffer: "data" }],
  ];
  for (const [call, cmd, args] of cases) {
    await t.test(cmd + " " + JSON.stringify(args), async () => {
      const page = makePage();
      await call(page.window.__DESK__);
      assert.equal(page.posted.length, 1);
      assert.equal(page.posted[0].cmd, cmd);
      assert.deepEqual(JSON.parse(JSON.stringify(page.posted[0].args)), args);
    });
  }
});

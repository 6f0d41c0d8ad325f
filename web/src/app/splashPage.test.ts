import { describe, expect, it } from "vitest";
import html from "../../public/splash.html?raw";

// The splash page is a static file of public/, served as it is. Here its body goes into the test
// document and its inline script runs there, as the page engine would run it.
const page = new DOMParser().parseFromString(html, "text/html");
const script = page.querySelector("script")!.textContent!;

let visibility: DocumentVisibilityState = "visible";
Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });

// The listeners of earlier cases stay, but hold pictures no longer in the document.
function openSplash() {
  document.body.innerHTML = page.body.innerHTML;
  visibility = "visible";
  new Function(script)();
  const picture = document.querySelector("img")!;
  const turn = (state: DocumentVisibilityState) => {
    visibility = state;
    document.dispatchEvent(new Event("visibilitychange"));
    return picture.getAttribute("src");
  };
  return { picture, turn };
}

describe("splash page", () => {
  it("shows its picture until it is hidden", () => {
    const { picture } = openSplash();
    expect(picture.getAttribute("src")).toBe("./splash.png");
    expect(picture.alt).toBe("Kestro");
  });

  it.each([
    { turns: ["hidden"], shows: "blank" },
    { turns: ["hidden", "hidden"], shows: "blank" },
    { turns: ["hidden", "visible"], shows: "./splash.png" },
    { turns: ["visible"], shows: "./splash.png" },
    { turns: ["hidden", "visible", "hidden"], shows: "blank" },
  ] as const)("after $turns it shows $shows", ({ turns, shows }) => {
    const { turn } = openSplash();
    let src: string | null = null;
    for (const state of turns) src = turn(state);
    if (shows === "blank") expect(src).toMatch(/^data:image\/gif;base64,/);
    else expect(src).toBe(shows);
  });
});

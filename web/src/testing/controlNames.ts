import { computeAccessibleName } from "dom-accessibility-api";

const CONTROLS = "button, input, select, textarea, a[href], [role='button'], [role='tab'], [role='menuitem']";

/** The names that assistive technology gives the page's controls, in document order. */
export function controlNames(root: ParentNode = document.body): string[] {
  return Array.from(root.querySelectorAll<HTMLElement>(CONTROLS))
    .filter((el) => !(el instanceof HTMLInputElement && el.type === "hidden"))
    .map((el) => computeAccessibleName(el).trim());
}

/** The names that are empty or that more than one control carries. */
export function namesNotOwn(root: ParentNode = document.body): string[] {
  const names = controlNames(root);
  const seen = new Map<string, number>();
  for (const name of names) seen.set(name, (seen.get(name) ?? 0) + 1);
  return [...seen].filter(([name, count]) => name === "" || count > 1).map(([name, count]) => `${JSON.stringify(name)} x${count}`);
}

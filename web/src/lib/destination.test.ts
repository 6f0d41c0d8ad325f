import { describe, expect, it } from "vitest";
import { DESTINATION_KEY, readLastDestination, rememberDestination } from "./destination";

describe("remembered destination folder", () => {
  it("keeps the last non-empty folder as plain text and never forgets it for an empty one", () => {
    expect(readLastDestination()).toBe("");
    rememberDestination("/home/op/Backups");
    rememberDestination("");
    expect(localStorage.getItem(DESTINATION_KEY)).toBe("/home/op/Backups");
    expect(readLastDestination()).toBe("/home/op/Backups");
  });
});

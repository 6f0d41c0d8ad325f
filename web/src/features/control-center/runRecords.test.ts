import { describe, expect, it } from "vitest";
import type { BackupRequest } from "../../types/records";
import { destinationOf, localDateTime } from "./runRecords";

describe("localDateTime", () => {
  // The one shared formatter must read exactly as the date's own toLocaleString().
  it.each([
    "2026-01-01T00:00:00.000Z",
    "2026-12-16T15:04:05.123Z",
    "2026-03-29T01:30:00Z",
    "2026-10-25T00:59:59+02:00",
    "1999-12-31T23:59:59.999Z",
    "2026-07-04T12:00:00-07:00",
  ])("shows %s as toLocaleString does", (iso) => {
    expect(localDateTime(iso)).toBe(new Date(iso).toLocaleString());
  });

  it.each([
    ["", ""],
    [undefined, ""],
    ["not a date", "not a date"],
  ])("gives %j as %j", (input, shown) => {
    expect(localDateTime(input)).toBe(shown);
  });
});

describe("destinationOf", () => {
  const entry = (destinationPath: unknown, options: unknown) =>
    ({ config: {}, selectedTables: [], destinationPath, options }) as unknown as BackupRequest;
  const remote = (cloudProvider: string | undefined, cloudCredentials: unknown) =>
    entry("/home/op/Desktop/Kestro Backups", { destinationType: "cloud", cloudProvider, cloudCredentials });

  it.each<[string, BackupRequest, string]>([
    ["a local folder", entry("/srv/backups", {}), "/srv/backups"],
    ["an explicit local type", entry("D:\\Backups", { destinationType: "local", cloudProvider: "sftp" }), "D:\\Backups"],
    ["no folder at all", entry(undefined, undefined), ""],
    ["SFTP with a port and a path", remote("sftp", { host: "h.example", port: "2222", username: "u", path: "/b/" }), "sftp://u@h.example:2222/b/"],
    ["SFTP with the default port and no user", remote("sftp", { host: "h.example" }), "sftp://h.example:22"],
    ["FTP, the provider a remote store defaults to", remote(undefined, { host: " h.example ", path: "x" }), "ftp://h.example:21/x"],
    ["a server not filled in", remote("ftp", {}), "ftp://(no server):21"],
    ["S3 at Amazon", remote("s3", { bucket: "b1", secretKey: "s" }), "s3://b1"],
    ["S3 at an endpoint", remote("s3", { bucket: "b1", host: "http://127.0.0.1:9000" }), "s3://b1 at http://127.0.0.1:9000"],
    ["Mega", remote("mega", { email: "op@example.com", password: "p", path: "/db" }), "Mega op@example.com/db"],
    ["OneDrive", remote("onedrive", { authToken: "t" }), "Microsoft OneDrive"],
    ["Google Drive", remote("gdrive", null), "Google Drive"],
  ])("shows %s", (_what, request, shown) => {
    expect(destinationOf(request)).toBe(shown);
  });
});

// Every control of every screen and dialog carries a name of its own for
// assistive technology: two fields both called "Password", or a row of
// buttons all called "Run Now", leave a screen-reader user guessing.
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { engineList } from "../features/connection-setup/engines";
import { namesNotOwn } from "../testing/controlNames";
import { installFakeDesk } from "../testing/fakeDesk";
import type { ApiRequestArgs } from "../types/records";
import { MainFrame } from "./MainFrame";

const json = (value: unknown) => ({ status: 200, body: JSON.stringify(value) });

const schedule = (database: string, type: string) => ({
  config: { databaseType: "PostgreSQL", database },
  selectedTables: [],
  destinationPath: "/srv/backups",
  exportFormat: "data",
  options: { schedule: { type, time: "02:30" } },
});
const run = (id: string, status: string, startTime: string) => ({
  id,
  databaseName: "sales",
  databaseType: "PostgreSQL",
  startTime,
  status,
  progress: 40,
  type: "Manual",
  details: "Exporting",
});

function service(args: ApiRequestArgs) {
  switch (`${args.method} ${args.endpoint}`) {
    case "GET api/schedules":
      return json([schedule("sales", "daily"), schedule("hr", "weekly")]);
    case "GET api/backup/runs":
      return json([
        run("r2", "Running", "2026-12-16T08:00:00.000Z"),
        run("r1", "Running", "2026-12-15T08:00:00.000Z"),
        run("r0", "Completed", "2026-12-14T08:00:00.000Z"),
      ]);
    case "POST api/test-connection":
      return json({ message: "Connection successful!" });
    case "POST api/tables":
      return json(["orders", "customers"]);
    case "POST api/table-data":
      return json({ data: [{ id: 1 }], totalRows: 1 });
    default:
      return json({ logs: "line" });
  }
}

async function settle() {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

describe("control names", () => {
  it("are all present and each a name of its own, on every step and in every dialog", async () => {
    const desk = installFakeDesk()
      .on("plugin:path|resolve_directory", () => "/home/op/Desktop")
      .on("plugin:path|join", (args) => (args.paths as string[]).join("/"))
      .onApi(service);
    const user = userEvent.setup();
    render(<MainFrame />);
    const clash: Record<string, string[]> = {};
    const look = async (where: string) => {
      await settle();
      const found = namesNotOwn();
      if (found.length > 0) clash[where] = found;
    };
    const button = (name: string | RegExp) => screen.getByRole("button", { name });

    await look("Control Center");
    await user.click(within(screen.getByRole("region", { name: "Backup Activity & Run History" })).getAllByRole("button")[0]!);
    await look("Run Log Detail");
    await user.keyboard("{Escape}");

    await user.click(button("New Backup"));
    for (const engine of engineList) {
      await user.click(button(engine.name));
      await look(`Connection Setup, ${engine.name}`);
    }
    await user.click(button("PostgreSQL"));
    await user.click(button("Test Connection"));
    await settle();
    await user.click(button("Next"));
    await look("Data Preview");
    await user.click(button("Next"));

    await user.click(screen.getByRole("checkbox", { name: "Filter by Date Range" }));
    await user.click(screen.getByRole("checkbox", { name: /Enable Encryption/ }));
    await user.click(screen.getByRole("checkbox", { name: "Auto-delete old backups" }));
    await user.selectOptions(screen.getByLabelText("Frequency"), "daily");
    await look("Backup Settings, local folder");
    await user.click(screen.getByRole("radio", { name: "Cloud Storage" }));
    for (const provider of ["ftp", "sftp", "s3", "onedrive", "gdrive", "mega"]) {
      await user.selectOptions(screen.getByLabelText("Select Cloud Provider"), provider);
      await look(`Backup Settings, ${provider}`);
    }

    await user.click(button("Logs"));
    await look("Application Logs");
    await user.keyboard("{Escape}");
    await user.click(button("Menu"));
    await look("the menu");
    await user.click(screen.getByRole("menuitem", { name: "Help" }));
    await look("Help");
    await user.keyboard("{Escape}");
    await user.click(button("Menu"));
    await user.click(screen.getByRole("menuitem", { name: "About" }));
    await look("About");
    await user.keyboard("{Escape}");
    await user.click(button("Close Window"));
    await look("Exit question");
    await user.keyboard("{Escape}");
    desk.on("get_api_config", () => new Promise(() => {}));
    await user.click(button("Save Schedule"));
    await look("Backup Progress");

    expect(clash).toEqual({});
  }, 30_000);
});

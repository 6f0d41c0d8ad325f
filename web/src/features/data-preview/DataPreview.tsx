import { ChevronLeft, ChevronRight, CircleAlert, Columns2, Database, LoaderCircle, Table } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { StepHeading } from "../../components/StepHeading";
import { API_BASE, apiFetch } from "../../lib/api";
import { buildConnectionConfig } from "../../lib/records";
import type { BackupConfig, TableDataRequest } from "../../types/records";
import { formatCell } from "./formatCell";
import { JsonRecord, parseJson, type JsonValue } from "./previewJson";

export interface DataPreviewProps {
  config: BackupConfig;
  onChange: (changes: Partial<BackupConfig>) => void;
}

/** Rows asked for, and held, per preview; the service is asked for page 1 only. */
export const PREVIEW_FETCH_ROWS = 500;
/** Rows drawn per page of the grid; paging works on the held rows. */
export const PREVIEW_PAGE_ROWS = 50;

function messageOf(reply: unknown): string | null {
  if (typeof reply !== "object" || reply === null) return null;
  const message = (reply as { message?: unknown }).message;
  return typeof message === "string" && message !== "" ? message : null;
}

interface PreviewResult {
  rows: JsonValue[];
  total: number;
}

const NO_PREVIEW: PreviewResult = { rows: [], total: 0 };

/** Reads a table-data reply; anything but a JSON object is no preview at all. */
function readPreview(body: string): PreviewResult {
  const reply = parseJson(body);
  if (!(reply instanceof JsonRecord)) return NO_PREVIEW;
  const data = reply.get("data");
  const rows = Array.isArray(data) ? data.slice(0, PREVIEW_FETCH_ROWS) : [];
  const totalRows = reply.get("totalRows");
  // A count of 0 next to rows is read as "not counted", so the rows themselves count.
  let total = rows.length;
  if (typeof totalRows === "number" && totalRows !== 0) total = totalRows;
  if (typeof totalRows === "bigint" && totalRows !== 0n) total = Number(totalRows);
  return { rows, total: Math.min(PREVIEW_FETCH_ROWS, total) };
}

/** Step 3: the tables that go into the backup, and a look at one table's first rows. */
export function DataPreview({ config, onChange }: DataPreviewProps) {
  const [tableNames, setTableNames] = useState<string[]>([]);
  const [activeTable, setActiveTable] = useState<string | null>(null);
  const [previewRows, setPreviewRows] = useState<JsonValue[]>([]);
  const [previewPage, setPreviewPage] = useState(1);
  const [previewTotal, setPreviewTotal] = useState(0);
  const [tablesLoading, setTablesLoading] = useState(false);
  const [previewLoading, setPreviewLoading] = useState(false);
  const [tablesError, setTablesError] = useState<string | null>(null);

  // Requests are built from the configuration of the moment they are sent,
  // and the late initial selection looks at the one of the moment it arrives.
  const configRef = useRef(config);
  const onChangeRef = useRef(onChange);
  useLayoutEffect(() => {
    configRef.current = config;
    onChangeRef.current = onChange;
  });

  // Started before the first paint, so the screen never shows "No tables
  // found." for the moment before the list request is under way.
  useLayoutEffect(() => {
    let gone = false;
    const loadTables = async () => {
      setTablesLoading(true);
      setTablesError(null);
      let names: string[] = [];
      let error: string | null = null;
      try {
        const res = await apiFetch(`${API_BASE}api/tables`, {
          method: "POST",
          body: buildConnectionConfig(configRef.current),
        });
        const reply = await res.json();
        if (res.ok) {
          names = Array.isArray(reply) ? reply.filter((name): name is string => typeof name === "string") : [];
        } else {
          error = messageOf(reply) ?? "Failed to fetch tables";
        }
      } catch {
        error = "Could not connect to backend API.";
      }
      // The initial selection belongs to the configuration, not to this screen,
      // so it is made even when the answer comes after the screen was left.
      if (names.length > 0 && configRef.current.selectedTables === undefined) {
        onChangeRef.current({ selectedTables: [...names] });
      }
      if (gone) return;
      setTableNames(names);
      setTablesError(error);
      const first = names[0];
      if (first !== undefined) {
        // Set with the table itself, so no frame shows the table without its loader.
        setPreviewLoading(true);
        setActiveTable(first);
      }
      setTablesLoading(false);
    };
    void loadTables();
    return () => {
      gone = true;
    };
  }, []);

  useEffect(() => {
    // No table is active only before the list arrives, when the grid is still empty.
    if (activeTable === null) return;
    // Cleared when another table becomes active or the screen goes: the
    // answer of a table no longer previewed must not reach the grid.
    let current = true;
    const loadPreview = async () => {
      setPreviewLoading(true);
      const request: TableDataRequest = {
        config: buildConnectionConfig(configRef.current),
        tableName: activeTable,
        page: 1,
        pageSize: PREVIEW_FETCH_ROWS,
      };
      let result = NO_PREVIEW;
      try {
        const res = await apiFetch(`${API_BASE}api/table-data`, { method: "POST", body: request });
        if (res.ok) result = readPreview(await res.text());
      } catch {
        // The grid's empty message is all that is shown of a failed preview.
      }
      if (!current) return;
      setPreviewRows(result.rows);
      setPreviewTotal(result.total);
      setPreviewLoading(false);
    };
    void loadPreview();
    return () => {
      current = false;
    };
  }, [activeTable]);

  const selection = config.selectedTables ?? [];

  const chooseTable = (name: string) => {
    // The active table again changes nothing in the preview and asks nothing.
    if (name !== activeTable) setPreviewLoading(true);
    setActiveTable(name);
    setPreviewPage(1);
  };

  const toggleTable = (name: string) => {
    const held = configRef.current.selectedTables ?? [];
    onChange({ selectedTables: held.includes(name) ? held.filter((n) => n !== name) : [...held, name] });
  };

  // Only the counts are compared: a selection made for another database with
  // as many names as this list shows as "all".
  const allSelected = tableNames.length > 0 && selection.length === tableNames.length;
  const toggleAll = () => {
    onChange({ selectedTables: allSelected ? [] : [...tableNames] });
  };

  const pages = Math.ceil(previewTotal / PREVIEW_PAGE_ROWS);
  const firstIndex = (previewPage - 1) * PREVIEW_PAGE_ROWS;
  const pageRows = previewRows.slice(firstIndex, firstIndex + PREVIEW_PAGE_ROWS);
  const firstRow = previewRows[0];
  const columns = firstRow instanceof JsonRecord ? firstRow.keys : [];
  const showFooter = activeTable !== null && !previewLoading && previewTotal > 0;

  return (
    <div className="flex h-full flex-col">
      <StepHeading
        title="Data Preview"
        subtitle={`Select tables for backup and preview their records from ${config.databaseType}.`}
      />

      <div className="flex min-h-0 flex-1 gap-4">
        <section aria-label="Tables" className="modern-panel flex w-[224px] shrink-0 flex-col">
          <div className="flex items-center justify-between border-b border-[#e5e5e5] bg-[#fafafa] px-3 py-2">
            <div className="flex items-center gap-2 font-semibold text-[#1a1a1a]">
              <Database size={14} className="text-[#005fb8]" />
              <span>Tables</span>
            </div>
            {tableNames.length > 0 && (
              <input
                type="checkbox"
                className="h-3.5 w-3.5 cursor-pointer accent-[#005fb8]"
                title="Select all tables"
                aria-label="Select all tables"
                checked={allSelected}
                onChange={toggleAll}
              />
            )}
          </div>
          <div className="min-h-0 flex-1 overflow-y-auto p-2">
            {tablesLoading ? (
              <div className="flex items-center justify-center gap-2 py-6 text-[12px] text-[#5c5c5c]">
                <LoaderCircle size={14} className="animate-spin text-[#005fb8]" />
                <span>Loading...</span>
              </div>
            ) : tablesError !== null ? (
              <div role="alert" className="flex items-start gap-2 p-2 text-[12px] text-[#d13438]">
                <CircleAlert size={14} className="mt-px shrink-0" />
                <span className="break-words">{tablesError}</span>
              </div>
            ) : tableNames.length === 0 ? (
              <p className="py-6 text-center text-[12px] text-[#5c5c5c]">No tables found.</p>
            ) : (
              <ul aria-label="Table list">
                {tableNames.map((name, i) => (
                  <li
                    key={`${i}:${name}`}
                    title={name}
                    aria-current={name === activeTable ? "true" : undefined}
                    className={`modern-list-item flex items-center gap-2${name === activeTable ? " selected" : ""}`}
                    onClick={() => chooseTable(name)}
                  >
                    <input
                      type="checkbox"
                      className="h-3.5 w-3.5 shrink-0 cursor-pointer accent-[#005fb8]"
                      aria-label={name}
                      checked={selection.includes(name)}
                      onClick={(event) => event.stopPropagation()}
                      onChange={() => toggleTable(name)}
                    />
                    {/* The keyboard's way to the row's click, which the row itself answers. */}
                    <button
                      type="button"
                      aria-label={`Preview ${name}`}
                      className="focus-ring flex min-w-0 flex-1 cursor-pointer items-center gap-2 rounded-[2px] text-left"
                    >
                      <Table size={14} className="shrink-0" aria-hidden="true" />
                      <span className="min-w-0 truncate">{name}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
        </section>

        <section aria-label="Preview" className="modern-panel flex min-w-0 flex-1 flex-col">
          <div className="flex items-center gap-2 border-b border-[#e5e5e5] bg-[#fafafa] px-3 py-2 font-semibold text-[#1a1a1a]">
            <Columns2 size={14} className="shrink-0 text-[#005fb8]" />
            <h2 className="min-w-0 truncate">{`${activeTable ?? "Data"} Preview`}</h2>
          </div>
          <div className="min-h-0 flex-1 overflow-auto">
            {previewLoading ? (
              <div className="flex h-full items-center justify-center gap-2 text-[#5c5c5c]">
                <LoaderCircle size={18} className="animate-spin text-[#005fb8]" />
                <span>Loading preview...</span>
              </div>
            ) : pageRows.length > 0 ? (
              <table className="min-w-full border-collapse text-left">
                <thead className="sticky top-0 bg-[#f3f9ff]">
                  <tr className="border-b border-[#e5e5e5]">
                    {columns.map((column, i) => (
                      <th
                        key={`${i}:${column}`}
                        className="px-3 py-2 text-[12px] font-semibold whitespace-nowrap text-[#005fb8] uppercase"
                      >
                        {column}
                      </th>
                    ))}
                  </tr>
                </thead>
                <tbody>
                  {pageRows.map((row, r) => (
                    <tr key={firstIndex + r} className="border-b border-[#e5e5e5] hover:bg-[#fafafa]">
                      {columns.map((column, i) => (
                        <td key={`${i}:${column}`} className="px-3 py-1.5 text-[13px] whitespace-nowrap text-[#333333]">
                          {/* A row that is no object has no keys: every cell reads as missing. */}
                          {formatCell(row instanceof JsonRecord ? row.get(column) : undefined)}
                        </td>
                      ))}
                    </tr>
                  ))}
                </tbody>
              </table>
            ) : (
              <div className="flex h-full items-center justify-center p-4 text-[#8e8e8e]">
                {activeTable !== null ? "No preview data available for this table." : "Select a table to preview data."}
              </div>
            )}
          </div>
          {showFooter && (
            <footer
              aria-label="Preview pages"
              className="flex items-center justify-between border-t border-[#e5e5e5] bg-[#f3f9ff] px-3 py-2 text-[12px] text-[#5c5c5c]"
            >
              <span>
                {`Previewing ${firstIndex + 1} to ${Math.min(previewPage * PREVIEW_PAGE_ROWS, previewTotal)} of ${previewTotal} top records`}
              </span>
              <div className="flex items-center gap-2">
                <PageButton
                  label="Previous page"
                  disabled={previewPage <= 1}
                  onClick={() => setPreviewPage((page) => Math.max(1, page - 1))}
                >
                  <ChevronLeft size={14} />
                </PageButton>
                <span className="font-semibold text-[#1a1a1a]">{`Page ${previewPage} of ${pages}`}</span>
                <PageButton
                  label="Next page"
                  disabled={previewPage >= pages}
                  onClick={() => setPreviewPage((page) => Math.min(pages, page + 1))}
                >
                  <ChevronRight size={14} />
                </PageButton>
              </div>
            </footer>
          )}
        </section>
      </div>
    </div>
  );
}

interface PageButtonProps {
  label: string;
  disabled: boolean;
  onClick: () => void;
  children: ReactNode;
}

function PageButton({ label, disabled, onClick, children }: PageButtonProps) {
  return (
    <button
      type="button"
      aria-label={label}
      disabled={disabled}
      onClick={onClick}
      className="flex h-6 w-6 cursor-pointer items-center justify-center rounded-[4px] border border-[#d1d1d1] bg-white text-[#333333] hover:bg-[#e5e5e5] disabled:pointer-events-none disabled:opacity-50"
    >
      {children}
    </button>
  );
}

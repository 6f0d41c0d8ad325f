import { useEffect, useId, useRef, type ReactNode } from "react";
import { pickFile } from "../../lib/desk";
import type { ConnectionDetails, StatusMessage } from "../../types/records";

export type SetDetail = <K extends keyof ConnectionDetails>(key: K, value: ConnectionDetails[K]) => void;

export interface ConnectionFormProps {
  databaseType: string;
  details: ConnectionDetails;
  statusMsg: StatusMessage | null;
  setDetail: SetDetail;
}

type TextKey = "host" | "port" | "database" | "username" | "password" | "connectionString" | "filePath" | "server";

/** A text control shows the detail's value, or nothing while the key is absent. */
function textOf(details: ConnectionDetails, key: TextKey): string {
  const value: unknown = details[key];
  if (value === undefined || value === null) return "";
  // A profile from the service may carry a number where the form keeps text.
  return typeof value === "string" ? value : String(value);
}

const labelClass = "mb-1 block font-semibold text-[#1a1a1a]";
const hintClass = "mt-1 text-[12px] text-[#5c5c5c]";

interface FieldProps {
  label: string;
  fieldKey: TextKey;
  details: ConnectionDetails;
  setDetail: SetDetail;
  placeholder?: string;
  password?: boolean;
  className?: string;
  children?: ReactNode;
}

function TextField({ label, fieldKey, details, setDetail, placeholder, password, className, children }: FieldProps) {
  const id = useId();
  return (
    <div className={className}>
      <label htmlFor={id} className={labelClass}>
        {label}
      </label>
      <input
        id={id}
        type={password ? "password" : "text"}
        className="modern-input"
        value={textOf(details, fieldKey)}
        placeholder={placeholder}
        onChange={(event) => setDetail(fieldKey, event.target.value)}
      />
      {children}
    </div>
  );
}

interface AreaProps {
  label: string;
  fieldKey: "connectionString";
  details: ConnectionDetails;
  setDetail: SetDetail;
  placeholder: string;
  minHeight: "100" | "120";
  hint: string;
}

function TextArea({ label, fieldKey, details, setDetail, placeholder, minHeight, hint }: AreaProps) {
  const id = useId();
  return (
    <div>
      <label htmlFor={id} className={labelClass}>
        {label}
      </label>
      <textarea
        id={id}
        className={`modern-input resize-none ${minHeight === "100" ? "min-h-[100px]" : "min-h-[120px]"}`}
        value={textOf(details, fieldKey)}
        placeholder={placeholder}
        onChange={(event) => setDetail(fieldKey, event.target.value)}
      />
      <p className={hintClass}>{hint}</p>
    </div>
  );
}

function Rule() {
  return <hr className="border-0 border-t border-[#e5e5e5]" />;
}

interface HostPortProps {
  details: ConnectionDetails;
  setDetail: SetDetail;
  hostPlaceholder?: string;
  portPlaceholder?: string;
}

function HostPort({ details, setDetail, hostPlaceholder, portPlaceholder }: HostPortProps) {
  return (
    <div className="grid grid-cols-3 gap-3">
      <TextField
        className="col-span-2"
        label="Server / Host"
        fieldKey="host"
        details={details}
        setDetail={setDetail}
        placeholder={hostPlaceholder}
      />
      <TextField label="Port" fieldKey="port" details={details} setDetail={setDetail} placeholder={portPlaceholder} />
    </div>
  );
}

interface LoginProps {
  details: ConnectionDetails;
  setDetail: SetDetail;
  usernamePlaceholder?: string;
  passwordPlaceholder?: string;
}

function Login({ details, setDetail, usernamePlaceholder, passwordPlaceholder }: LoginProps) {
  return (
    <div className="grid grid-cols-2 gap-3">
      <TextField
        label="Username"
        fieldKey="username"
        details={details}
        setDetail={setDetail}
        placeholder={usernamePlaceholder}
      />
      <TextField
        label="Password"
        fieldKey="password"
        details={details}
        setDetail={setDetail}
        placeholder={passwordPlaceholder}
        password
      />
    </div>
  );
}

interface ModeProps {
  name: "mongoConnMode" | "genericConnMode";
  standardLabel: string;
  stringLabel: string;
  details: ConnectionDetails;
  setDetail: SetDetail;
}

/** The two connection methods; a radio only reports when it becomes checked, so re-picking writes nothing. */
function ConnectionMethod({ name, standardLabel, stringLabel, details, setDetail }: ModeProps) {
  const usesString = details.useConnectionString === true;
  return (
    <fieldset>
      <legend className={labelClass}>Connection Method</legend>
      <div className="flex gap-6">
        {[
          { label: standardLabel, value: false, checked: !usesString },
          { label: stringLabel, value: true, checked: usesString },
        ].map((choice) => (
          <label key={choice.label} className="flex items-center gap-2 text-[#333333]">
            <input
              type="radio"
              name={name}
              className="accent-[#005fb8]"
              checked={choice.checked}
              onChange={() => setDetail("useConnectionString", choice.value)}
            />
            {choice.label}
          </label>
        ))}
      </div>
    </fieldset>
  );
}

const ODBC_SAMPLE = "Driver={Your ODBC Driver};Server=myServerAddress;Database=myDataBase;Uid=myUsername;Pwd=myPassword;";
const RAW_SAMPLE = "Server=myServerAddress;Database=myDataBase;User Id=myUsername;Password=myPassword;";
const MONGO_URI_SAMPLE = "mongodb+srv://myUser:myPassword@cluster0.example.mongodb.net/";

function OdbcForm({ details, setDetail }: ConnectionFormProps) {
  return (
    <TextArea
      label="ODBC Connection String"
      fieldKey="connectionString"
      details={details}
      setDetail={setDetail}
      placeholder={ODBC_SAMPLE}
      minHeight="120"
      hint="Use a standard ODBC connection string to connect to any unlisted database as long as its driver is installed on your system."
    />
  );
}

const SQLITE_FILE_FILTERS = [
  { name: "SQLite databases", extensions: ["sqlite", "sqlite3", "db", "db3"] },
  { name: "All files", extensions: ["*"] },
];

function SqliteForm({ details, setDetail }: ConnectionFormProps) {
  const id = useId();
  // A file chosen after the form has gone (another kind, another step) changes nothing.
  const shown = useRef(false);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const browse = async () => {
    try {
      const path = await pickFile({
        title: "Select SQLite Database File",
        defaultPath: textOf(details, "filePath") || undefined,
        filters: SQLITE_FILE_FILTERS,
      });
      if (path !== null && shown.current) setDetail("filePath", path);
    } catch (err) {
      console.error("Failed to pick a file:", err);
    }
  };

  return (
    <div>
      <label htmlFor={id} className={labelClass}>
        Database File Path
      </label>
      <div className="flex gap-2">
        <input
          id={id}
          type="text"
          className="modern-input"
          value={textOf(details, "filePath")}
          placeholder="C:\path\to\database.sqlite"
          onChange={(event) => setDetail("filePath", event.target.value)}
        />
        <button type="button" className="modern-btn-secondary shrink-0" onClick={() => void browse()}>
          Browse...
        </button>
      </div>
    </div>
  );
}

function SqlServerForm({ details, setDetail }: ConnectionFormProps) {
  const id = useId();
  // Hidden login fields keep their values; they are sent with the rest.
  const windowsAuth = details.windowsAuth === true;
  return (
    <>
      <TextField label="Server Name / IP Address" fieldKey="server" details={details} setDetail={setDetail} />
      <label htmlFor={id} className="flex items-center gap-2 text-[#333333]">
        <input
          id={id}
          type="checkbox"
          className="h-4 w-4 accent-[#005fb8]"
          checked={windowsAuth}
          onChange={(event) => setDetail("windowsAuth", event.target.checked)}
        />
        Use Windows Authentication
      </label>
      {!windowsAuth && <Login details={details} setDetail={setDetail} />}
      <TextField label="Database Name" fieldKey="database" details={details} setDetail={setDetail} />
    </>
  );
}

function OracleForm({ details, setDetail }: ConnectionFormProps) {
  const id = useId();
  const sid = details.oracleType === "SID";
  return (
    <>
      <HostPort details={details} setDetail={setDetail} hostPlaceholder="localhost" portPlaceholder="1521" />
      <div className="grid grid-cols-3 gap-3">
        <div>
          <label htmlFor={id} className={labelClass}>
            Connection Type
          </label>
          <select
            id={id}
            className="modern-input"
            value={sid ? "SID" : "ServiceName"}
            onChange={(event) => setDetail("oracleType", event.target.value === "SID" ? "SID" : "ServiceName")}
          >
            <option value="ServiceName">Service Name</option>
            <option value="SID">SID</option>
          </select>
        </div>
        {/* Only the label and the placeholder follow the type; the name stays in "database". */}
        <TextField
          className="col-span-2"
          label={sid ? "SID" : "Service Name"}
          fieldKey="database"
          details={details}
          setDetail={setDetail}
          placeholder={sid ? "ORCL" : "orclpdb1"}
        />
      </div>
      <Rule />
      <Login details={details} setDetail={setDetail} />
    </>
  );
}

function TargetDatabase({ details, setDetail, statusMsg }: ConnectionFormProps) {
  const id = useId();
  const databases = statusMsg?.databases;
  const offered = Array.isArray(databases) && databases.length > 0 ? databases.map(String) : null;
  return (
    <div>
      <label htmlFor={id} className={labelClass}>
        Target Database Name
      </label>
      {offered ? (
        <select
          id={id}
          className="modern-input"
          value={textOf(details, "database")}
          onChange={(event) => setDetail("database", event.target.value)}
        >
          <option value="">-- Select a Database --</option>
          {offered.map((name, at) => (
            <option key={`${at}:${name}`} value={name}>
              {name}
            </option>
          ))}
        </select>
      ) : (
        <input
          id={id}
          type="text"
          className="modern-input"
          value={textOf(details, "database")}
          placeholder="my_database"
          onChange={(event) => setDetail("database", event.target.value)}
        />
      )}
      <p className="mt-1 text-[11px] text-[#5c5c5c]">
        {offered
          ? "Please select the database you want to backup."
          : "Required. Enter the exact name, or click 'Test Connection' below to auto-fetch."}
      </p>
    </div>
  );
}

function MongoForm(props: ConnectionFormProps) {
  const { details, setDetail } = props;
  return (
    <>
      <ConnectionMethod
        name="mongoConnMode"
        standardLabel="Standard (Local)"
        stringLabel="URI (Atlas / Online)"
        details={details}
        setDetail={setDetail}
      />
      {details.useConnectionString === true ? (
        <>
          <TextArea
            label="MongoDB Connection String (URI)"
            fieldKey="connectionString"
            details={details}
            setDetail={setDetail}
            placeholder={MONGO_URI_SAMPLE}
            minHeight="100"
            hint="Provide the full connection URI for your MongoDB cluster. Use this for MongoDB Atlas (mongodb+srv://)."
          />
          <TargetDatabase {...props} />
        </>
      ) : (
        <>
          <HostPort details={details} setDetail={setDetail} hostPlaceholder="localhost" portPlaceholder="27017" />
          <TextField
            label="Authentication Database"
            fieldKey="database"
            details={details}
            setDetail={setDetail}
            placeholder="admin"
          />
          <Rule />
          <Login details={details} setDetail={setDetail} />
        </>
      )}
    </>
  );
}

interface ServerFormSpec {
  portPlaceholder: string;
  databaseLabel: string;
  databasePlaceholder: string;
  usernamePlaceholder?: string;
  passwordPlaceholder?: string;
}

function serverForm(spec: ServerFormSpec) {
  return function ServerForm({ details, setDetail }: ConnectionFormProps) {
    return (
      <>
        <HostPort details={details} setDetail={setDetail} hostPlaceholder="localhost" portPlaceholder={spec.portPlaceholder} />
        <TextField
          label={spec.databaseLabel}
          fieldKey="database"
          details={details}
          setDetail={setDetail}
          placeholder={spec.databasePlaceholder}
        />
        <Rule />
        <Login
          details={details}
          setDetail={setDetail}
          usernamePlaceholder={spec.usernamePlaceholder}
          passwordPlaceholder={spec.passwordPlaceholder}
        />
      </>
    );
  };
}

const FirebirdForm = serverForm({
  portPlaceholder: "3050",
  databaseLabel: "Database File Path / Alias",
  databasePlaceholder: "C:\\path\\to\\database.fdb",
  usernamePlaceholder: "SYSDBA",
  passwordPlaceholder: "plumtrove",
});

const Db2Form = serverForm({ portPlaceholder: "50000", databaseLabel: "Database Name", databasePlaceholder: "SAMPLE" });

/** MySQL, PostgreSQL and MariaDB share this form. */
function GenericForm({ details, setDetail }: ConnectionFormProps) {
  return (
    <>
      <ConnectionMethod
        name="genericConnMode"
        standardLabel="Standard"
        stringLabel="Raw Connection String (Advanced)"
        details={details}
        setDetail={setDetail}
      />
      {details.useConnectionString === true ? (
        <TextArea
          label="Raw Connection String"
          fieldKey="connectionString"
          details={details}
          setDetail={setDetail}
          placeholder={RAW_SAMPLE}
          minHeight="120"
          hint="Use a raw connection string if your server requires advanced parameters (like SSL mode, timeouts, or specific character sets) that aren't available in the standard form."
        />
      ) : (
        <>
          <HostPort details={details} setDetail={setDetail} />
          <TextField label="Database Name" fieldKey="database" details={details} setDetail={setDetail} />
          <Rule />
          <Login details={details} setDetail={setDetail} />
        </>
      )}
    </>
  );
}

const forms: Record<string, (props: ConnectionFormProps) => ReactNode> = {
  "Other / ODBC": OdbcForm,
  SQLite: SqliteForm,
  "SQL Server": SqlServerForm,
  Oracle: OracleForm,
  MongoDB: MongoForm,
  Firebird: FirebirdForm,
  "IBM DB2": Db2Form,
};

/** The form of the chosen kind; every kind without a form of its own gets the generic one. */
export function ConnectionForm(props: ConnectionFormProps) {
  const Form = forms[props.databaseType] ?? GenericForm;
  return (
    <div className={`flex flex-col gap-4 ${props.databaseType === "SQLite" ? "w-full" : "max-w-[28rem]"}`}>
      <Form {...props} />
    </div>
  );
}

import { useId, type ReactNode } from "react";
import { CircleCheck, CircleX, RefreshCw } from "lucide-react";
import type { CloudCredentials, CloudProvider } from "../../types/records";
import type { CloudStatus } from "./cloudActions";

type CredentialKey = Exclude<keyof CloudCredentials, "authToken" | "refreshToken">;

interface FieldSpec {
  label: string;
  /** The name for assistive technology where the label alone is also another field's. */
  name?: string;
  key: CredentialKey;
  type: "text" | "number" | "password" | "email";
  placeholder?: string;
  full?: boolean;
  hint?: string;
}

function fieldsOf(provider: CloudProvider): FieldSpec[] {
  switch (provider) {
    case "s3":
      return [
        { label: "Access Key ID", key: "accessKey", type: "text" },
        { label: "Secret Access Key", key: "secretKey", type: "password" },
        { label: "Bucket Name", key: "bucket", type: "text" },
        { label: "Region", key: "region", type: "text", placeholder: "us-east-1" },
        {
          label: "Custom Endpoint URL (Optional)",
          // The S3 endpoint shares the server field: a host typed for FTP shows here.
          key: "host",
          type: "text",
          placeholder: "e.g. https://nyc3.digitaloceanspaces.com",
          full: true,
          hint: "Leave blank for default AWS S3. Use for DigitalOcean, MinIO, Backblaze, etc.",
        },
      ];
    case "mega":
      return [
        { label: "Mega Account Email", key: "email", type: "email", full: true },
        { label: "Password", name: "Mega Password", key: "password", type: "password", full: true },
        { label: "Target Folder", key: "path", type: "text", placeholder: "/database_backups", full: true },
      ];
    case "onedrive":
    case "gdrive":
      return [];
    default:
      return [
        { label: "Server / Host", key: "host", type: "text", placeholder: "ftp.example.com" },
        { label: "Port", key: "port", type: "number", placeholder: provider === "sftp" ? "22" : "21" },
        { label: "Username", key: "username", type: "text" },
        { label: "Password", name: `${provider === "sftp" ? "SFTP" : "FTP"} Password`, key: "password", type: "password" },
        { label: "Remote Path (Optional)", key: "path", type: "text", placeholder: "/backups", full: true },
      ];
  }
}

function CredentialField({ spec, value, onEdit }: { spec: FieldSpec; value: string; onEdit: (text: string) => void }) {
  const id = useId();
  return (
    <div className={`flex flex-col gap-1 ${spec.full ? "col-span-2" : "col-span-2 sm:col-span-1"}`}>
      <label htmlFor={id} className="text-[12px] font-medium text-[#5c5c5c]">
        {spec.label}
      </label>
      <input
        id={id}
        type={spec.type}
        aria-label={spec.name}
        className="modern-input"
        placeholder={spec.placeholder}
        value={value}
        onChange={(event) => onEdit(event.target.value)}
      />
      {spec.hint && <p className="text-[10px] text-[#8e8e8e]">{spec.hint}</p>}
    </div>
  );
}

interface ProviderPanelProps {
  provider: CloudProvider;
  credentials: CloudCredentials;
  cloudStatus: CloudStatus;
  cloudTestBusy: boolean;
  onCredential: (key: CredentialKey, text: string) => void;
  onTest: () => void;
  onSignIn: () => void;
}

/** The shown provider's credentials and Connect row, or its browser sign-in, beside a note on the store. */
export function CloudProviderPanel(props: ProviderPanelProps) {
  const { provider } = props;
  const signsIn = provider === "onedrive" || provider === "gdrive";
  return (
    <div className="flex items-start gap-4">
      <div className="max-w-[576px] flex-1 rounded-[6px] border border-[#e5e5e5] bg-white p-4">
        {signsIn ? (
          <SignInSection {...props} provider={provider} />
        ) : (
          <>
            <div className="grid grid-cols-2 gap-3">
              {fieldsOf(provider).map((spec) => (
                <CredentialField
                  key={spec.label}
                  spec={spec}
                  value={props.credentials[spec.key] ?? ""}
                  onEdit={(text) => props.onCredential(spec.key, text)}
                />
              ))}
            </div>
            <ConnectRow {...props} />
          </>
        )}
      </div>
      <ProviderInfo provider={provider} />
    </div>
  );
}

function ConnectRow({ cloudStatus, cloudTestBusy, onTest }: ProviderPanelProps) {
  return (
    <div className="mt-4 flex items-center justify-between border-t border-[#e5e5e5] pt-4 text-[12px]">
      <div role="status">
        {cloudStatus === "success" && (
          <span className="flex items-center gap-1.5 text-[#107c10]">
            <CircleCheck size={14} aria-hidden="true" />
            Connection Successful
          </span>
        )}
        {cloudStatus === "error" && (
          <span className="flex items-center gap-1.5 text-[#d13438]">
            <CircleX size={14} aria-hidden="true" />
            Connection Failed
          </span>
        )}
      </div>
      <button
        type="button"
        className="modern-btn-secondary flex items-center gap-2 text-[12px]"
        disabled={cloudTestBusy}
        onClick={onTest}
      >
        <RefreshCw size={14} aria-hidden="true" className={cloudTestBusy ? "animate-spin" : ""} />
        {cloudTestBusy ? "Connecting..." : "Connect"}
      </button>
    </div>
  );
}

function signInText(provider: "onedrive" | "gdrive", status: CloudStatus, credentials: CloudCredentials): string {
  switch (status) {
    case "waiting":
      return "Waiting for browser authentication...";
    case "success":
      return "Authenticated Successfully";
    case "error":
      return "Authentication Failed";
    default:
      if (credentials.authToken) return "Re-Authenticate";
      return `Authenticate with ${provider === "onedrive" ? "Microsoft" : "Google"}`;
  }
}

function SignInSection({ provider, cloudStatus, credentials, onSignIn }: ProviderPanelProps & { provider: "onedrive" | "gdrive" }) {
  return (
    <div className="flex flex-col items-center gap-4 p-6 text-center">
      <p className="text-[#5c5c5c]">
        {provider === "onedrive" ? "Microsoft OneDrive" : "Google Drive"} uses OAuth for secure access.
      </p>
      <button
        type="button"
        className="modern-btn w-full whitespace-nowrap"
        disabled={cloudStatus === "waiting"}
        onClick={onSignIn}
      >
        {signInText(provider, cloudStatus, credentials)}
      </button>
      <p className="text-[11px] text-[#8e8e8e]">A browser window will open for you to securely sign in.</p>
    </div>
  );
}

interface InfoSpec {
  title: string;
  items: string[];
  closing: ReactNode;
  warn?: boolean;
}

const OAUTH_NOTE = "Uses Secure OAuth2 Browser Authentication. App will not store your password.";

function infoOf(provider: CloudProvider): InfoSpec {
  switch (provider) {
    case "sftp":
      return {
        title: "SFTP (Secure FTP):",
        items: ["Linux / Ubuntu Servers (SSH)", "AWS Transfer Family", "Secure NAS Devices"],
        closing: "SFTP encrypts all data during transfer for maximum security. (Default port: 22)",
      };
    case "s3":
      return {
        title: "S3 Compatible Providers:",
        items: ["Amazon S3 (Default)", "DigitalOcean Spaces", "Cloudflare R2", "MinIO", "Backblaze B2", "Wasabi"],
        closing: (
          <>
            Use the <b>Custom Endpoint URL</b> field to connect to any S3-compatible service.
          </>
        ),
      };
    case "mega":
      return {
        title: "Mega:",
        items: ["End-to-End Encrypted", "20GB Free Storage", "Private & Secure"],
        closing: "Provide your Mega Account email and password to connect securely.",
      };
    case "onedrive":
      return {
        title: "Microsoft OneDrive:",
        items: ["Personal OneDrive", "OneDrive for Business", "Microsoft 365"],
        closing: OAUTH_NOTE,
      };
    case "gdrive":
      return {
        title: "Google Drive:",
        items: ["Personal Google Drive", "Google Workspace", "Shared Drives"],
        closing: OAUTH_NOTE,
      };
    default:
      return {
        title: "FTP Server:",
        items: ["cPanel / Web Hosts", "Plesk", "NAS Devices", "FileZilla Server"],
        closing: (
          <>
            <b>Note:</b> FTP transfers are unencrypted. Consider using SFTP for sensitive data.
          </>
        ),
        warn: true,
      };
  }
}

function ProviderInfo({ provider }: { provider: CloudProvider }) {
  const info = infoOf(provider);
  return (
    <aside className="w-[240px] shrink-0 rounded-[6px] border border-[#e5e5e5] bg-[#fafafa] p-4 text-[12px] leading-relaxed text-[#5c5c5c]">
      <p className="mb-2 block font-bold text-[#333333]">{info.title}</p>
      <ul className="mb-3 list-disc space-y-1 pl-4">
        {info.items.map((item) => (
          <li key={item}>{item}</li>
        ))}
      </ul>
      <p className={`text-[11px] leading-tight ${info.warn ? "text-[#d13438]" : ""}`}>{info.closing}</p>
    </aside>
  );
}

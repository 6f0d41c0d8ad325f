import { useId } from "react";
import { FolderDown } from "lucide-react";
import type { BackupOptions, CloudProvider, DestinationType } from "../../types/records";
import { CLOUD_PROVIDERS, type CloudStatus } from "./cloudActions";
import { CloudProviderPanel } from "./CloudProviderPanel";
import { RadioChoice, SettingsBox } from "./SettingsBox";
import type { OptionWriters } from "./OptionBoxes";

interface DestinationBoxProps extends OptionWriters {
  destination: string;
  options: BackupOptions;
  cloudStatus: CloudStatus;
  cloudTestBusy: boolean;
  onDestination: (folder: string) => void;
  /** The folder field lost the focus. */
  onDestinationLeft: () => void;
  onBrowse: () => void;
  onTest: () => void;
  onSignIn: () => void;
}

/** Where the backup goes: a local folder, or a remote store with its credentials. */
export function DestinationBox(props: DestinationBoxProps) {
  const { options, setOption, setOptionField } = props;
  const type: DestinationType = options.destinationType ?? "local";
  const provider: CloudProvider = options.cloudProvider ?? "ftp";
  const folderId = useId();
  const providerId = useId();

  return (
    <SettingsBox title="Destination" icon={FolderDown} wide gap="gap-4">
      <div className="flex gap-4">
        <RadioChoice
          name="destType"
          value="local"
          label="Local Storage"
          checked={type === "local"}
          onChoose={() => setOption("destinationType", "local")}
        />
        <RadioChoice
          name="destType"
          value="cloud"
          label="Cloud Storage"
          checked={type === "cloud"}
          onChoose={() => setOption("destinationType", "cloud")}
        />
      </div>

      {type === "local" ? (
        <div className="flex max-w-[576px] gap-2">
          <input
            id={folderId}
            aria-label="Destination folder"
            className="modern-input min-w-0 flex-1"
            placeholder="C:\Backups"
            value={props.destination}
            onChange={(event) => props.onDestination(event.target.value)}
            onBlur={props.onDestinationLeft}
          />
          <button type="button" className="modern-btn-secondary whitespace-nowrap" onClick={props.onBrowse}>
            Browse Folder
          </button>
        </div>
      ) : (
        <>
          <div className="flex max-w-[384px] flex-col gap-1">
            <label htmlFor={providerId} className="text-[12px] font-medium text-[#5c5c5c]">
              Select Cloud Provider
            </label>
            <select
              id={providerId}
              className="modern-input"
              value={provider}
              onChange={(event) => setOption("cloudProvider", event.target.value as CloudProvider)}
            >
              {CLOUD_PROVIDERS.map(({ value, label }) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </div>
          <CloudProviderPanel
            provider={provider}
            credentials={options.cloudCredentials ?? {}}
            cloudStatus={props.cloudStatus}
            cloudTestBusy={props.cloudTestBusy}
            onCredential={(key, text) => setOptionField("cloudCredentials", key, text)}
            onTest={props.onTest}
            onSignIn={props.onSignIn}
          />
        </>
      )}
    </SettingsBox>
  );
}

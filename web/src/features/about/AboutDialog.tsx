import { X } from "lucide-react";
import { useRef } from "react";
import { useDialogFocus } from "../../components/useDialogFocus";
import { DialogLayer } from "../../components/DialogLayer";
import { useEscapeToClose } from "../../components/useEscapeToClose";
import type { DialogProps } from "../../components/PendingDialog";
import { openExternal } from "../../lib/desk";

export const WEBSITE_ADDRESS = "https://www.kestrosoftware.com";
export const CONTACT_EMAIL = "support@kestrosoftware.com";

// Nothing waits for the browser or the mail program; a refused address is only
// worth a line on the console, the dialog stays as it is.
function openLink(address: string) {
  openExternal(address).catch((reason: unknown) => {
    console.error("Could not open " + address + ":", reason);
  });
}

export function AboutDialog({ isOpen, onClose }: DialogProps) {
  useEscapeToClose(isOpen, onClose);
  const dialogBox = useRef<HTMLDivElement>(null);
  useDialogFocus(dialogBox, isOpen);
  if (!isOpen) return null;
  return (
    <DialogLayer>
      {/* 350 px, or as wide as the title needs on one line where the system font is wider. */}
      <div
        ref={dialogBox}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        aria-label="About"
        className="outline-none w-max min-w-[350px] max-w-full overflow-hidden rounded-lg border border-[#d1d1d6] bg-[#ececec] shadow-2xl"
      >
        <div className="relative flex h-10 items-center justify-center border-b border-[#d1d1d6] bg-linear-to-b from-[#f5f5f5] to-[#e8e8e8]">
          <h2 className="text-[14px] font-semibold text-[#1d1d1f]">About</h2>
          <button
            type="button"
            aria-label="Close"
            className="absolute right-3 cursor-pointer text-gray-400 hover:text-gray-600"
            onClick={onClose}
          >
            <X size={14} />
          </button>
        </div>
        <div className="flex flex-col items-center bg-white p-8 text-center">
          <img src="icon.png" alt="Kestro" draggable={false} className="h-16 w-16" />
          <h3 className="mt-4 text-[20px] font-bold whitespace-nowrap text-[#1d1d1f]">KV Database Backup Vaultry</h3>
          <p className="mt-1 text-[12px] text-gray-500">Version 3.2.2</p>
          {/* Takes the box's width without widening it: only the title sets the width. */}
          <p className="mt-4 w-0 min-w-full text-[11px] text-gray-600">
            A powerful, native-like database backup and security vaultry designed to automate and protect your data.
          </p>
          <div className="mt-4 flex gap-3">
            <button
              type="button"
              className="cursor-pointer text-[11px] text-[#0066cc] hover:underline"
              onClick={() => openLink(WEBSITE_ADDRESS)}
            >
              {WEBSITE_ADDRESS.replace(/^https:\/\//, "")}
            </button>
            <button
              type="button"
              className="cursor-pointer text-[11px] text-[#0066cc] hover:underline"
              onClick={() => openLink("mailto:" + CONTACT_EMAIL)}
            >
              {CONTACT_EMAIL}
            </button>
          </div>
        </div>
      </div>
    </DialogLayer>
  );
}

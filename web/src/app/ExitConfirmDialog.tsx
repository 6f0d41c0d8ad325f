import { TriangleAlert } from "lucide-react";
import { useRef } from "react";
import { DialogLayer } from "../components/DialogLayer";
import { useDialogFocus } from "../components/useDialogFocus";
import { useEscapeToClose } from "../components/useEscapeToClose";

interface ExitConfirmDialogProps {
  isOpen: boolean;
  onClose: () => void;
  onConfirm: () => void;
}

/**
 * The question before the window goes. "Exit" leaves the question open: the
 * shell only hides the window, and when it is shown again the operator finds
 * it as it was left.
 */
export function ExitConfirmDialog({ isOpen, onClose, onConfirm }: ExitConfirmDialogProps) {
  // Escape answers the question as "Cancel" does.
  useEscapeToClose(isOpen, onClose);
  const dialogBox = useRef<HTMLDivElement>(null);
  useDialogFocus(dialogBox, isOpen);
  if (!isOpen) return null;
  return (
    <DialogLayer dim={0.2} zIndex={200}>
      <div
        ref={dialogBox}
        role="alertdialog"
        aria-modal="true"
        tabIndex={-1}
        aria-labelledby="exit-confirm-title"
        className="outline-none flex w-[400px] flex-col rounded-lg border border-[#d1d1d1] bg-white p-6 shadow-xl"
      >
        <div className="flex flex-col gap-4">
          <div className="flex items-center gap-3">
            <TriangleAlert size={24} className="shrink-0 text-[#d13438]" />
            <h2 id="exit-confirm-title" className="text-[16px] font-semibold text-[#1a1a1a]">
              Exit Application?
            </h2>
          </div>
          <p className="pl-9 text-[13px] text-[#333333]">
            Are you sure you want to close Backup Vaultry? Any unsaved backup progress will be lost.
          </p>
        </div>
        <div className="mt-3 flex justify-end gap-2">
          <button type="button" className="modern-btn-secondary w-[90px]" onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            onClick={onConfirm}
            className="w-[90px] cursor-pointer rounded-[4px] border border-[#d13438] bg-[#d13438] px-4 py-1.5 focus-ring text-white outline-none hover:bg-[#b02a2f]"
          >
            Exit
          </button>
        </div>
      </div>
    </DialogLayer>
  );
}

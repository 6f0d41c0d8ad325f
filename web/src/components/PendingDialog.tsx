import { DialogLayer } from "./DialogLayer";

export interface DialogProps {
  isOpen: boolean;
  onClose: () => void;
}

interface PendingDialogProps extends DialogProps {
  title: string;
}

/**
 * The frame of a dialog whose content is not part of this build yet: its
 * title and a way out, so that opening it never leaves the window stuck.
 */
export function PendingDialog({ isOpen, onClose, title }: PendingDialogProps) {
  if (!isOpen) return null;
  return (
    <DialogLayer>
      <div
        role="dialog"
        aria-label={title}
        className="flex w-[400px] flex-col gap-4 rounded-lg border border-[#d1d1d1] bg-white p-6 shadow-xl"
      >
        <h2 className="text-[16px] font-semibold text-[#1a1a1a]">{title}</h2>
        <div className="flex justify-end">
          <button type="button" className="modern-btn w-[100px]" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </DialogLayer>
  );
}

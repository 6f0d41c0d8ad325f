import { useId, type ReactNode } from "react";
import type { LucideIcon } from "lucide-react";

interface SettingsBoxProps {
  title: string;
  icon: LucideIcon;
  /** Across both columns of the settings grid. */
  wide?: boolean;
  /** The space between the body's parts. */
  gap?: string;
  children: ReactNode;
}

/** One box of the settings grid: a titled header strip over its body. */
export function SettingsBox({ title, icon: Icon, wide = false, gap = "gap-3", children }: SettingsBoxProps) {
  const titleId = useId();
  return (
    <section
      aria-labelledby={titleId}
      className={`overflow-hidden rounded-[8px] border border-[#d1d1d1] bg-[#fafafa] ${wide ? "col-span-2" : ""}`}
    >
      <div className="flex items-center gap-2 border-b border-[#e5e5e5] bg-white px-4 py-1.5">
        <Icon size={14} className="shrink-0 text-[#005fb8]" aria-hidden="true" />
        <h2 id={titleId} className="text-[13px] font-semibold text-[#1a1a1a]">
          {title}
        </h2>
      </div>
      <div className={`flex flex-col p-4 ${gap}`}>{children}</div>
    </section>
  );
}

interface ChoiceProps {
  label: ReactNode;
  checked: boolean;
  onChange: (checked: boolean) => void;
  className?: string;
}

/** A radio button of a group; it reports only being chosen. */
export function RadioChoice({ name, value, label, checked, onChoose }: {
  name: string;
  value: string;
  label: ReactNode;
  checked: boolean;
  onChoose: (value: string) => void;
}) {
  return (
    <label className="flex cursor-pointer items-center gap-2 text-[#333333]">
      <input
        type="radio"
        name={name}
        value={value}
        checked={checked}
        onChange={() => onChoose(value)}
        className="accent-[#005fb8]"
      />
      <span>{label}</span>
    </label>
  );
}

export function CheckChoice({ label, checked, onChange, className = "" }: ChoiceProps) {
  return (
    <label className={`flex cursor-pointer items-center gap-2 text-[#333333] ${className}`}>
      <input
        type="checkbox"
        checked={checked}
        onChange={(event) => onChange(event.target.checked)}
        className="accent-[#005fb8]"
      />
      <span>{label}</span>
    </label>
  );
}

/** A small caption over its control, tied to it so the control is named by it. */
export function Captioned({ caption, className = "", children }: {
  caption: string;
  className?: string;
  children: (id: string) => ReactNode;
}) {
  const id = useId();
  return (
    <div className={`flex flex-col gap-1 ${className}`}>
      <label htmlFor={id} className="text-[12px] font-medium text-[#5c5c5c]">
        {caption}
      </label>
      {children(id)}
    </div>
  );
}

/** The panel of controls that a switch above it reveals. */
export function IndentedPanel({ children }: { children: ReactNode }) {
  return <div className="flex flex-col gap-3 border-l-2 border-[#e5e5e5] pl-7">{children}</div>;
}

export function HelpLine({ children }: { children: ReactNode }) {
  return <p className="text-[11px] text-[#5c5c5c]">{children}</p>;
}

interface StepHeadingProps {
  title: string;
  subtitle: string;
  /** The Control Center's heading is a size larger than the other steps'. */
  large?: boolean;
}

export function StepHeading({ title, subtitle, large = false }: StepHeadingProps) {
  return (
    <header className="mb-6 pt-6">
      <h1 className={large ? "text-[22px] font-bold text-[#1a1a1a]" : "text-[20px] font-semibold text-[#1a1a1a]"}>
        {title}
      </h1>
      <p className="mt-1 text-[#5c5c5c]">{subtitle}</p>
    </header>
  );
}

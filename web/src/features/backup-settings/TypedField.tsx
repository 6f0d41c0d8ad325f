import { useEffect, useLayoutEffect, useRef, useState } from "react";

interface TypedFieldProps {
  id: string;
  /** The stored value, in the record's form, or the empty text. */
  value: string;
  /** The record's form of a typed text, or null when the text is none. */
  parse: (text: string) => string | null;
  placeholder: string;
  /** Shown under the field while it holds a text that `parse` refuses. */
  hint: string;
  /** Called with the record's form of each valid text, and with "" once the field is emptied. */
  onValue: (value: string) => void;
  /** Told the text the field holds while it reads as no value, and null once it reads as one or the field goes. */
  onDraft?: (text: string | null) => void;
}

/**
 * A text field for a value with a fixed form (a date, a time). What is typed
 * stays in the field as typed; each text that reads as a value is written at
 * once in the record's form, and shown in that form when the field is left.
 * A text that reads as none is kept and marked, and the value the field held
 * before this edit is written back: a prefix typed on the way ("2024-2-3" of
 * "2024-2-30") must not stay behind as the value.
 */
export function TypedField({ id, value, parse, placeholder, hint, onValue, onDraft }: TypedFieldProps) {
  const [text, setText] = useState(value);
  const [editing, setEditing] = useState(false);
  // The value this field wrote last: a stored value that differs came from
  // elsewhere and replaces the text.
  const written = useRef(value);
  // The value when the operator entered the field.
  const before = useRef(value);

  const draftTo = useRef(onDraft);
  useLayoutEffect(() => {
    draftTo.current = onDraft;
  });
  const holdsNoValue = (t: string) => t.trim() !== "" && parse(t) === null;

  useEffect(() => {
    if (value !== written.current) {
      written.current = value;
      setText(value);
      draftTo.current?.(holdsNoValue(value) ? value : null);
    }
    // Only a new stored value replaces the text; `holdsNoValue` reads the parser of the moment.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [value]);

  // A field that goes leaves no text behind.
  useEffect(() => () => draftTo.current?.(null), []);

  const write = (next: string) => {
    written.current = next;
    if (next !== value) onValue(next);
  };

  const onChange = (next: string) => {
    setText(next);
    onDraft?.(holdsNoValue(next) ? next : null);
    if (next.trim() === "") {
      write("");
      return;
    }
    write(parse(next) ?? before.current);
  };

  const onBlur = () => {
    setEditing(false);
    const parsed = text.trim() === "" ? "" : parse(text);
    if (parsed !== null) setText(parsed);
  };

  const invalid = !editing && holdsNoValue(text);
  const hintId = `${id}-hint`;

  return (
    <>
      <input
        id={id}
        type="text"
        className="modern-input"
        autoComplete="off"
        spellCheck={false}
        placeholder={placeholder}
        value={text}
        aria-invalid={invalid ? "true" : undefined}
        aria-describedby={invalid ? hintId : undefined}
        onFocus={() => {
          before.current = value;
          setEditing(true);
        }}
        onBlur={onBlur}
        onChange={(event) => onChange(event.target.value)}
      />
      {invalid && (
        <p id={hintId} className="text-[11px] text-[#d13438]">
          {hint}
        </p>
      )}
    </>
  );
}

// The preview's rows are read with a parser of their own instead of
// JSON.parse, for two reasons that both show in the grid:
// - a JavaScript object lists keys that look like array indexes ("2024",
//   "7") before all others, so a table whose columns are named that way would
//   get its columns, and an object cell its keys, in the wrong order;
// - a 64-bit integer beyond 2^53 (a common id) would be rounded to another
//   number. Such integers are kept as bigint.

/** A JSON object with its keys in the order the text gives them. */
export class JsonRecord {
  readonly keys: string[] = [];
  private readonly values = new Map<string, JsonValue>();

  /** A repeated key keeps its first place and takes the last value, as JSON.parse does. */
  set(key: string, value: JsonValue): void {
    if (!this.values.has(key)) this.keys.push(key);
    this.values.set(key, value);
  }

  has(key: string): boolean {
    return this.values.has(key);
  }

  get(key: string): JsonValue | undefined {
    return this.values.get(key);
  }
}

export type JsonValue = null | boolean | number | bigint | string | JsonValue[] | JsonRecord;

const WHITESPACE = /[ \t\n\r]*/y;
// JSON forbids raw control characters inside a string, so the pattern names them.
// eslint-disable-next-line no-control-regex
const STRING = /"(?:[^"\\\u0000-\u001f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*"/y;
const NUMBER = /-?(?:0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/y;
const LITERALS: [string, JsonValue][] = [
  ["true", true],
  ["false", false],
  ["null", null],
];

class Malformed extends Error {}

class Reader {
  pos = 0;
  constructor(private readonly text: string) {}

  private match(pattern: RegExp): string | null {
    pattern.lastIndex = this.pos;
    const found = pattern.exec(this.text);
    if (!found) return null;
    this.pos = pattern.lastIndex;
    return found[0];
  }

  skipSpace(): void {
    this.match(WHITESPACE);
  }

  atEnd(): boolean {
    return this.pos >= this.text.length;
  }

  private expect(char: string): void {
    this.skipSpace();
    if (this.text[this.pos] !== char) throw new Malformed();
    this.pos++;
  }

  private string(): string {
    const token = this.match(STRING);
    if (token === null) throw new Malformed();
    return JSON.parse(token) as string;
  }

  value(): JsonValue {
    this.skipSpace();
    const char = this.text[this.pos];
    if (char === "{") return this.object();
    if (char === "[") return this.array();
    if (char === '"') return this.string();
    for (const [word, value] of LITERALS) {
      if (this.text.startsWith(word, this.pos)) {
        this.pos += word.length;
        return value;
      }
    }
    const token = this.match(NUMBER);
    if (token === null) throw new Malformed();
    const integer = !/[.eE]/.test(token);
    const value = Number(token);
    return integer && !Number.isSafeInteger(value) ? BigInt(token) : value;
  }

  private object(): JsonRecord {
    const record = new JsonRecord();
    this.pos++;
    this.skipSpace();
    if (this.text[this.pos] === "}") {
      this.pos++;
      return record;
    }
    for (;;) {
      this.skipSpace();
      const key = this.string();
      this.expect(":");
      record.set(key, this.value());
      this.skipSpace();
      const next = this.text[this.pos++];
      if (next === "}") return record;
      if (next !== ",") throw new Malformed();
    }
  }

  private array(): JsonValue[] {
    const items: JsonValue[] = [];
    this.pos++;
    this.skipSpace();
    if (this.text[this.pos] === "]") {
      this.pos++;
      return items;
    }
    for (;;) {
      items.push(this.value());
      this.skipSpace();
      const next = this.text[this.pos++];
      if (next === "]") return items;
      if (next !== ",") throw new Malformed();
    }
  }
}

/** Parses a JSON text; undefined when it is empty or not valid JSON. */
export function parseJson(text: string): JsonValue | undefined {
  const reader = new Reader(text);
  try {
    const value = reader.value();
    reader.skipSpace();
    return reader.atEnd() ? value : undefined;
  } catch (err) {
    // Nesting deeper than the call stack is as unusable as a malformed text.
    if (err instanceof Malformed || err instanceof RangeError) return undefined;
    throw err;
  }
}

/** A number's shortest decimal form: 1.50 gives "1.5", 2.0 gives "2". */
export function numberText(value: number | bigint): string {
  return String(value);
}

/** The compact JSON text of a value (no white space, keys in their order). */
export function compactJson(value: JsonValue): string {
  if (value === null) return "null";
  if (typeof value === "bigint") return value.toString();
  if (Array.isArray(value)) return `[${value.map(compactJson).join(",")}]`;
  if (value instanceof JsonRecord) {
    return `{${value.keys.map((key) => `${JSON.stringify(key)}:${compactJson(value.get(key) as JsonValue)}`).join(",")}}`;
  }
  return JSON.stringify(value);
}

import { describe, expect, it } from "vitest";
import { compactJson, JsonRecord, parseJson } from "./previewJson";

describe("parseJson", () => {
  it("keeps keys in the text's order, index-like keys included", () => {
    const row = parseJson('{"name":"a","2024":1,"id":2,"7":3}');
    expect(row).toBeInstanceOf(JsonRecord);
    expect((row as JsonRecord).keys).toEqual(["name", "2024", "id", "7"]);
    expect((row as JsonRecord).get("2024")).toBe(1);
  });

  it("reads a repeated key at its first place with its last value, as JSON.parse does", () => {
    const row = parseJson('{"a":1,"b":2,"a":3}') as JsonRecord;
    expect(row.keys).toEqual(["a", "b"]);
    expect(row.get("a")).toBe(3);
  });

  it("treats keys such as __proto__ as plain data", () => {
    const row = parseJson('{"__proto__":{"polluted":true},"constructor":1}') as JsonRecord;
    expect(row.keys).toEqual(["__proto__", "constructor"]);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });

  it.each<[string, unknown]>([
    ['"a\\"b\\u00e9\\n"', 'a"bé\n'],
    [" [1, -2.5e1, true, false, null, [] ] ", [1, -25, true, false, null, []]],
    ["1.50", 1.5],
    ["9007199254740991", 9007199254740991],
    ["9007199254740993", 9007199254740993n],
    ["-12345678901234567890", -12345678901234567890n],
    ["1e400", Infinity],
  ])("reads %s like the JSON it is", (text, expected) => {
    expect(parseJson(text)).toEqual(expected);
  });

  it.each(["", "   ", "{", '{"a":1,}', "[1 2]", "01", "'a'", '"tab\there"', "nul", "{} x", '{"a" 1}', "[-]", "NaN"])(
    "gives undefined for the malformed text %j",
    (text) => {
      expect(parseJson(text)).toBeUndefined();
    },
  );

  it("gives undefined rather than failing on nesting deeper than the stack", () => {
    expect(parseJson("[".repeat(200_000) + "]".repeat(200_000))).toBeUndefined();
  });
});

describe("compactJson", () => {
  it("writes without white space, keys in their order, big integers exactly", () => {
    const text = ' { "z" : [ 1 , "x\\"y" ], "10" : { "b" : null , "a" : false }, "id" : 12345678901234567890 } ';
    expect(compactJson(parseJson(text)!)).toBe('{"z":[1,"x\\"y"],"10":{"b":null,"a":false},"id":12345678901234567890}');
  });
});

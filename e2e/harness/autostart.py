"""Reading an XDG autostart entry the way a session manager does."""


def _unescape_value(value):
    out, i = [], 0
    escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    while i < len(value):
        c = value[i]
        if c == "\\" and i + 1 < len(value) and value[i + 1] in escapes:
            out.append(escapes[value[i + 1]])
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def read_entry(path):
    """The keys of the [Desktop Entry] group, values unescaped."""
    group, keys = None, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("[") and line.endswith("]"):
                group = line[1:-1]
                continue
            if group == "Desktop Entry" and "=" in line:
                key, value = line.split("=", 1)
                keys[key.strip()] = _unescape_value(value.strip())
    return keys


def split_exec(value):
    """The argument vector of an Exec value by the Desktop Entry quoting rules."""
    args, current, in_quotes, have_arg, i = [], [], False, False, 0
    while i < len(value):
        c = value[i]
        if in_quotes:
            if c == "\\" and i + 1 < len(value) and value[i + 1] in '"`$\\':
                current.append(value[i + 1])
                i += 2
                continue
            if c == '"':
                in_quotes = False
            else:
                current.append(c)
        elif c == '"':
            in_quotes, have_arg = True, True
        elif c == " ":
            if have_arg or current:
                args.append("".join(current))
            current, have_arg = [], False
        else:
            current.append(c)
        i += 1
    if in_quotes:
        raise ValueError(f"unterminated quote in Exec value {value!r}")
    if have_arg or current:
        args.append("".join(current))
    return [a.replace("%%", "%") for a in args]

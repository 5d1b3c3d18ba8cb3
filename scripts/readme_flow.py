#!/usr/bin/env python3
"""Prints the commands of a README's first-hit block, the ```sh block after
the line <!-- first-hit: NAME -->, as they stand; exits 1 when there is no
such block, or when it holds more than the install and three commands (a
here-document counts as one command with the line that opens it).

    readme_flow.py README NAME     the README as a file, or - for stdin

The release check runs the block in an empty folder that holds only the
package file, as a new user with only that README would.
"""
import re
import sys


def block(text: str, name: str) -> str:
    m = re.search(r"<!-- first-hit: " + re.escape(name) + r" -->\n```sh\n(.*?)\n```\n", text, re.S)
    if not m:
        raise SystemExit(f"readme_flow: no first-hit block '{name}'")
    return m.group(1)


def commands(script: str) -> list:
    out, end = [], None
    for line in script.splitlines():
        if end is not None:
            if line == end:
                end = None
            continue
        if line.strip() and not line.lstrip().startswith("#"):
            out.append(line)
            m = re.search(r"<<-?\s*'?\"?(\w+)", line)
            if m:
                end = m.group(1)
    if end is not None:
        raise SystemExit(f"readme_flow: the here-document {end} is not closed")
    return out


def main(argv: list) -> int:
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    text = sys.stdin.read() if argv[0] == "-" else open(argv[0], encoding="utf-8").read()
    script = block(text, argv[1])
    found = commands(script)
    if len(found) > 4:
        print(f"readme_flow: '{argv[1]}' has {len(found) - 1} commands after the install, "
              "not at most three", file=sys.stderr)
        return 1
    print(script)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Write the built package's help texts into its type stubs.

    PYTHONPATH=build/stage python tools/stub-docs.py [--check] [STUBS]

Editors that read the stubs (pyright's hover, jedi) show the docstrings that the
stubs carry, and help() shows the __doc__ of the built package, which the C++
sources declare. The C++ is the one source: this tool gives every module, class
and function that a stub in STUBS (default stubs/trelvane_sdk) declares the
__doc__ of the same run-time object, normalised as inspect.cleandoc normalises
it, and takes out a docstring whose object has none. Every overload of a method
carries the method's text; a class that only the stubs define is left as it is.
Everything else in the stubs stays as it is, and a second run changes nothing.

With --check nothing is written: the tool names each stub whose docstrings
differ from the package's and exits with status 1. tests/test_typing.py checks
the same agreement on its own.
"""

import ast
import importlib
import inspect
import sys
from pathlib import Path

STUBS = Path(__file__).resolve().parent.parent / "stubs" / "trelvane_sdk"
INDENT = "    "


def runtime_module(stub: Path):
    name = "trelvane_sdk" if stub.stem == "__init__" else f"trelvane_sdk.{stub.stem}"
    return importlib.import_module(name)


def docstring_of(obj):
    """The text that a stub must carry for a run-time object, or None for none."""
    doc = getattr(obj, "__doc__", None)
    return inspect.cleandoc(doc) if isinstance(doc, str) and doc.strip() else None


def literal(text: str, indent: str) -> str:
    """A triple-quoted literal of text, its later lines indented for the block it stands in,
    that inspect.cleandoc turns back into text."""
    body = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if body.endswith('"'):
        body = body[:-1] + '\\"'
    lines = body.split("\n")
    if len(lines) == 1:
        written = f'"""{body}"""'
    else:
        rest = [(indent + line) if line.strip() else "" for line in lines[1:]]
        written = '"""' + "\n".join([lines[0], *rest, indent + '"""'])
    assert inspect.cleandoc(ast.literal_eval(written)) == text, text
    return written


def is_docstring(statement: ast.stmt) -> bool:
    return (isinstance(statement, ast.Expr) and isinstance(statement.value, ast.Constant)
            and isinstance(statement.value.value, str))


class Editor:
    """Replacements in one source text by (line, column) ranges, applied last first."""

    def __init__(self, source: str):
        self.source = source
        self.lines = source.splitlines(keepends=True)
        self.starts = [0]
        for line in self.lines:
            self.starts.append(self.starts[-1] + len(line))
        self.edits: list = []

    def offset(self, line: int, column: int) -> int:
        """The character offset of an ast position, whose column counts UTF-8 bytes."""
        text = self.lines[line - 1] if line <= len(self.lines) else ""
        return self.starts[line - 1] + len(text.encode()[:column].decode())

    def replace(self, start: int, end: int, text: str) -> None:
        self.edits.append((start, end, text))

    def result(self) -> str:
        text = self.source
        for start, end, new in sorted(self.edits, reverse=True):
            text = text[:start] + new + text[end:]
        return text


def set_docstring(editor: Editor, node, text, indent: str) -> None:
    """Give a module, class or function node the docstring text (None: no docstring)."""
    body = node.body
    first = body[0] if body else None
    if first is not None and is_docstring(first):
        start = editor.offset(first.lineno, first.col_offset)
        end = editor.offset(first.end_lineno, first.end_col_offset)
        if text is not None:
            editor.replace(start, end, literal(text, indent))
        elif len(body) > 1:  # drop the docstring's lines
            editor.replace(editor.offset(first.lineno, 0), editor.offset(body[1].lineno, 0), "")
        else:
            editor.replace(start, end, "...")
        return
    if text is None:
        return
    if (len(body) == 1 and isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant)
            and first.value.value is Ellipsis):
        start = editor.offset(first.lineno, first.col_offset)
        end = editor.offset(first.end_lineno, first.end_col_offset)
        line_start = editor.offset(first.lineno, 0)
        before = editor.source[line_start:start]
        if before.strip():  # "def f(...) -> T: ..." on one line: the text goes below it
            while editor.source[start - 1] == " ":
                start -= 1
            editor.replace(start, end, "\n" + indent + literal(text, indent))
        else:
            editor.replace(start, end, literal(text, indent))
        return
    # A class or module with statements: the docstring goes on a line of its own before them.
    at = editor.offset(first.lineno, 0)
    gap = "\n" if isinstance(node, ast.Module) else ""
    editor.replace(at, at, indent + literal(text, indent) + "\n" + gap)


def documented(stub: Path) -> str:
    """The stub's text with the run-time docstrings written in."""
    source = stub.read_text()
    tree = ast.parse(source, str(stub))
    module = runtime_module(stub)
    editor = Editor(source)
    set_docstring(editor, tree, docstring_of(module), "")
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        cls = getattr(module, node.name, None)
        if cls is None:  # a class that only the stubs define (a protocol) has no help text
            continue
        inner = " " * (node.col_offset + len(INDENT))
        set_docstring(editor, node, docstring_of(cls), inner)
        for item in node.body:
            if isinstance(item, ast.FunctionDef):
                function = vars(cls)[item.name]
                set_docstring(editor, item, docstring_of(function), inner + INDENT)
    return editor.result()


def main(argv: list) -> int:
    check = "--check" in argv
    arguments = [a for a in argv if a != "--check"]
    if len(arguments) > 1 or any(a.startswith("-") for a in arguments):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    stubs = Path(arguments[0]) if arguments else STUBS
    stale = []
    for stub in sorted(stubs.glob("*.pyi")):
        new = documented(stub)
        if new != stub.read_text():
            stale.append(stub)
            if not check:
                stub.write_text(new)
    for stub in stale:
        print(f"{stub}: {'docstrings differ from the package' if check else 'updated'}")
    return 1 if check and stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Output: tables and aligned fields on the terminal."""

import sys


def console(stderr=False):
    from rich.console import Console

    stream = sys.stderr if stderr else sys.stdout
    # Keys are escaped already; rich must not read them as markup either.
    # Into a pipe or file, lines are not wrapped at a guessed width.
    return Console(stderr=stderr, highlight=False, markup=False,
                   emoji=False, soft_wrap=False,
                   width=None if stream.isatty() else 100_000)


def print_table(columns, rows):
    from rich import box
    from rich.table import Table
    from rich.text import Text

    table = Table(box=box.SIMPLE_HEAD, show_edge=False, pad_edge=False)
    for name, justify in columns:
        table.add_column(name, justify=justify,
                         overflow="fold" if justify == "left" else "ellipsis")
    for row in rows:
        table.add_row(*(Text(str(cell)) for cell in row))
    console().print(table)


def print_fields(fields):
    width = max(len(name) for name, _ in fields) + 2
    for name, value in fields:
        print(f"{name + ':':{width}}{value}")

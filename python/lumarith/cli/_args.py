"""Argument types of the command line: sizes, durations, counts and
normalization modes, refused in the tool's words."""

import argparse

import lumarith
from lumarith.cli._text import parse_duration, parse_size


def size_arg(text):
    return parse_size(text)


def duration_arg(text):
    return parse_duration(text)


MODES = ["none", "whitespace", "ascii", "unicode"]


def mode_arg(text):
    if text.lower() not in MODES:
        raise argparse.ArgumentTypeError(
            f"invalid mode {text!r} (use {', '.join(MODES)})")
    return lumarith.NormalizationMode.__members__[text.upper()]


def positive_arg(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(
            f"invalid count {text!r} (a whole number, 1 or more)")
    return value

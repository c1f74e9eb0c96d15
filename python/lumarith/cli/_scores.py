"""Argument type of the near-duplicate commands: a score bound."""

import argparse


def score_arg(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(
            f"invalid score {text!r} (use a number from 0 to 1)")
    return value

"""Text for the terminal: escaping keys, and reading and writing sizes and
durations."""

import argparse
import re

_NAMED_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t", "\\": "\\\\"}


def escape(key):
    """``key`` (bytes or str) as printable text that cannot forge output.

    Bytes that are not UTF-8 become ``\\xNN``; control and other
    non-printable characters (newline, escape, bidirectional overrides)
    become ``\\n``, ``\\xNN``, ``\\uNNNN``; a backslash is doubled, so that an
    escaped form cannot be mistaken for a key that spells it out.
    """
    if isinstance(key, (bytes, bytearray, memoryview)):
        key = bytes(key).decode("utf-8", "surrogateescape")
    out = []
    for ch in key:
        code = ord(ch)
        if ch in _NAMED_ESCAPES:
            out.append(_NAMED_ESCAPES[ch])
        elif 0xDC80 <= code <= 0xDCFF:  # an undecodable byte
            out.append(f"\\x{code - 0xDC00:02x}")
        elif ch.isprintable():
            out.append(ch)
        elif code < 0x100:
            out.append(f"\\x{code:02x}")
        elif code < 0x10000:
            out.append(f"\\u{code:04x}")
        else:
            out.append(f"\\U{code:08x}")
    return "".join(out)


_SIZE_UNITS = {
    "": 1, "b": 1,
    "k": 1 << 10, "kib": 1 << 10, "kb": 10**3,
    "m": 1 << 20, "mib": 1 << 20, "mb": 10**6,
    "g": 1 << 30, "gib": 1 << 30, "gb": 10**9,
    "t": 1 << 40, "tib": 1 << 40, "tb": 10**12,
}


_DURATION_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400}


def parse_size(text):
    """"10GiB", "512M", "1.5 GB", "4096" -> bytes. K, M, G, T and KiB...TiB
    are powers of 1024; KB...TB powers of 1000."""
    match = re.fullmatch(r"\s*(\d+(?:\.\d*)?)\s*([a-zA-Z]*)\s*", text)
    unit = match and _SIZE_UNITS.get(match.group(2).lower())
    if unit is None:
        raise argparse.ArgumentTypeError(
            f"invalid size {text!r} (use for example 500M, 10GiB or 2GB)")
    return int(float(match.group(1)) * unit)


def parse_duration(text):
    """"7d", "12h", "1h30m", "90" (seconds) -> seconds."""
    parts = re.findall(r"(\d+(?:\.\d*)?)([smhdw]?)", text.strip())
    rebuilt = "".join(number + unit for number, unit in parts)
    if not parts or rebuilt != text.strip():
        raise argparse.ArgumentTypeError(
            f"invalid duration {text!r} (use for example 90s, 12h, 7d or 1h30m)")
    return int(sum(float(number) * _DURATION_UNITS[unit or "s"]
                   for number, unit in parts))


def human_size(n):
    """1536 -> "1.5 KiB"; whole bytes below 1 KiB."""
    if n < 1024:
        return f"{n} B"
    for unit in ("KiB", "MiB", "GiB", "TiB"):
        n /= 1024
        if n < 1024 or unit == "TiB":
            return f"{n:.1f} {unit}"


def human_duration(seconds):
    """Two largest units: 3d 4h, 5m 2s, 12s; under 10 s with a decimal."""
    if seconds < 10:
        return f"{seconds:.1f}s" if seconds % 1 else f"{int(seconds)}s"
    seconds = int(seconds)
    parts = []
    for unit, size in (("d", 86400), ("h", 3600), ("m", 60), ("s", 1)):
        if seconds >= size or (unit == "s" and not parts):
            parts.append(f"{seconds // size}{unit}")
            seconds %= size
    return " ".join(parts[:2])


def mode_name(mode):
    """A normalization mode as the command line spells it."""
    return mode.name.lower()

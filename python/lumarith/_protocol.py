"""What both clients of ``lumarith-server`` share: the conversion of
arguments as the extension converts them, error replies as exceptions, the
parsers of the replies, and addresses. See ``src/server/PROTOCOL.md``.
"""

import operator
import os
from collections.abc import Mapping

import hiredis

from lumarith import _health
from lumarith._lumarith import (
    BusyError,
    CorruptionError,
    InvalidArgumentError,
    IOError,
    LumarithError,
    NormalizationMode,
    NotFoundError,
    TimedOutError,
)

# The socket a server listens on by default, inside its store's directory.
SOCKET_NAME = "lumarith.sock"
# Longest path a Unix socket address holds (sun_path less its NUL).
MAX_UNIX_PATH = 107
# How long opening a connection may take before it fails.
CONNECT_TIMEOUT = 10.0

# Error reply prefix -> exception class (PROTOCOL.md, "Errors"). Any other
# prefix (ERR, NOAUTH, WRONGPASS) is a LumarithError.
ERRORS = {
    "NOTFOUND": NotFoundError,
    "INVALID": InvalidArgumentError,
    "IOERR": IOError,
    "CORRUPTION": CorruptionError,
    "BUSY": BusyError,
    "TIMEDOUT": TimedOutError,
    "TOOBIG": InvalidArgumentError,
}
ReplyError = hiredis.ReplyError
pack = hiredis.pack_command

OBJECT_FIELDS = ("id", "size", "refs", "created_at_us", "last_access_us",
                 "chunked", "chunks")
NO_DEFAULT = object()


# ---------------------------------------------------------------------------
# Arguments, converted as the extension converts them.


def to_key(key):
    """A key argument of a single-key call: str as UTF-8, bytes and
    bytearray as they are. A str without a UTF-8 form raises TypeError, as
    the extension's argument conversion does."""
    if type(key) is bytes:
        return key
    if isinstance(key, str):
        try:
            return key.encode()
        except UnicodeEncodeError:
            pass
    elif isinstance(key, (bytes, bytearray)):
        return bytes(key)
    raise TypeError("keys must be str, bytes or bytearray")


def to_batch_key(key):
    """A key of a batch call: as :func:`to_key`, but a str without a UTF-8
    form raises UnicodeEncodeError, as a value does."""
    if type(key) is bytes:
        return key
    if isinstance(key, str):
        return key.encode()
    if isinstance(key, (bytes, bytearray)):
        return bytes(key)
    raise TypeError("keys must be str, bytes or bytearray")


def to_value(value):
    if isinstance(value, bytes):
        return bytes(value) if type(value) is not bytes else value
    if isinstance(value, str):
        return value.encode()  # UnicodeEncodeError for a lone surrogate
    raise TypeError("value must be bytes or str")


def to_count(value):
    """A non-negative 64-bit integer argument; anything else is a
    TypeError, as the extension's integer arguments are."""
    if type(value) is not int:
        if isinstance(value, float):
            raise TypeError(f"an integer is required, not {value!r}")
        value = int(operator.index(value))
    if not 0 <= value < 1 << 64:
        raise TypeError(f"{value} is out of range for an unsigned 64-bit "
                        "integer")
    return value


def to_flag(value, name):
    """A bool argument, converted as the extension converts one: None is
    False, and any object with a truth value of its own as a number
    (int, float) counts by it; anything else is a TypeError."""
    if value is True or value is False:
        return value
    if value is None:
        return False
    to_bool = getattr(type(value), "__bool__", None)
    if to_bool is None:
        raise TypeError(f"{name} must be a bool")
    return bool(to_bool(value))


def to_path(path):
    if isinstance(path, (str, bytes, bytearray)):
        return os.fsencode(bytes(path) if isinstance(path, bytearray)
                           else path)
    raise TypeError("paths must be str, bytes or bytearray")


def get_arguments(args, kwargs):
    """(default, decode) of a get call, resolved as Store.get resolves its
    two overloads: a bool second argument is the decode flag; any other
    second argument, or the keyword ``default``, is the default."""
    if not kwargs and not args:
        return NO_DEFAULT, False
    if len(args) > 2 or set(kwargs) - {"default", "decode"}:
        raise TypeError("get() takes a key, an optional default and decode")
    default = kwargs.get("default", NO_DEFAULT)
    decode = kwargs.get("decode", False)
    if len(args) == 2:
        if "default" in kwargs or "decode" in kwargs:
            raise TypeError("get() got multiple values for an argument")
        default, decode = args
    elif len(args) == 1:
        if isinstance(args[0], bool) and "default" not in kwargs:
            if "decode" in kwargs:
                raise TypeError("get() got multiple values for 'decode'")
            decode = args[0]
        else:
            if "default" in kwargs:
                raise TypeError("get() got multiple values for 'default'")
            default = args[0]
    return default, to_flag(decode, "decode")


def pairs(items):
    """The (key, value) pairs of a put_many argument, converted: a mapping
    gives its items, anything else must iterate over pairs."""
    if isinstance(items, Mapping):
        items = items.items()
    words = []
    for pair in items:
        if isinstance(pair, (str, bytes)) or not hasattr(
                pair, "__len__") or not hasattr(pair, "__getitem__"):
            raise TypeError("items must be (key, value) pairs")
        try:
            if len(pair) != 2:
                raise TypeError
            key, value = pair[0], pair[1]
        except (TypeError, KeyError, IndexError):
            raise TypeError("items must be (key, value) pairs") from None
        words.append(to_batch_key(key))
        words.append(to_value(value))
    return words


def listed(key):
    """A listed key as the store lists it: str when it is UTF-8, else
    bytes."""
    try:
        return key.decode()
    except UnicodeDecodeError:
        return key


def not_found(key):
    # The words Store uses for a missing key.
    return NotFoundError("Key not found: " + key.decode("utf-8",
                                                        "backslashreplace"))


def error(reply):
    """The exception an error reply stands for."""
    text = reply.args[0] if reply.args else ""
    prefix, _, rest = text.partition(" ")
    cls = ERRORS.get(prefix)
    if cls is not None:
        return cls(rest)
    return LumarithError(rest if prefix == "ERR" else text)


def key_error(reply, key):
    """A NotFound of a key lookup in Store's words; anything else as is."""
    raised = error(reply)
    if type(raised) is NotFoundError and str(raised) == "NotFound: ":
        return not_found(key)
    return raised


def as_map(reply):
    """A map reply (a flat array of names and values under RESP2) as a
    dict keyed by str."""
    if isinstance(reply, dict):
        return {k.decode() if isinstance(k, bytes) else k: v
                for k, v in reply.items()}
    return {reply[i].decode(): reply[i + 1] for i in range(0, len(reply), 2)}


def parse_health(reply):
    fields = as_map(reply)
    return {name: _health.KINDS[kind](fields[name])
            for name, kind in _health.FIELDS}


def parse_object_info(reply):
    fields = as_map(reply)
    info = {"id": fields["id"]}
    info.update((name, int(fields[name])) for name in OBJECT_FIELDS[1:])
    info["chunked"] = bool(info["chunked"])
    return info


def parse_settings(reply):
    fields = as_map(reply)
    out = {}
    for name, value in fields.items():
        if name == "path":
            out[name] = os.fsdecode(value)
        elif name == "normalization_mode":
            out[name] = NormalizationMode.__members__[value.decode().upper()]
        elif name in ("track_access_time", "count_bytes_on_open",
                      "read_only", "bytes_uncounted"):
            out[name] = bool(int(value))
        else:
            out[name] = value if isinstance(value, int) else value.decode()
    return out


def parse_info(reply):
    """The ``name:value`` lines of an INFO reply as a dict of str; section
    headings and blank lines have no colon and are left out."""
    text = reply.decode(errors="replace")
    return dict(line.split(":", 1) for line in text.splitlines()
                if ":" in line)


# ---------------------------------------------------------------------------
# Addresses.


def parse_address(address):
    """``(family, target)`` of an address: ``("unix", path bytes)`` or
    ``("tcp", (host, port))``.

    ``unix://PATH``, ``tcp://HOST:PORT`` (``tcp://[::1]:PORT`` for IPv6), a
    store's directory (its ``lumarith.sock``), or any other path, taken as
    the socket's.
    """
    if isinstance(address, bytearray):
        address = bytes(address)
    address = os.fspath(address)
    if isinstance(address, bytes):
        address = os.fsdecode(address)
    if not isinstance(address, str):
        raise TypeError("address must be a path, 'unix://PATH' or "
                        "'tcp://HOST:PORT'")
    if address.startswith("unix://"):
        path = address[len("unix://"):]
    elif address.startswith("tcp://"):
        rest = address[len("tcp://"):]
        if rest.startswith("["):
            host, _, tail = rest[1:].partition("]")
            port = tail[1:] if tail.startswith(":") else ""
        else:
            host, _, port = rest.rpartition(":")
        if not host or not port.isdigit() or not 0 < int(port) < 65536:
            raise ValueError(f"invalid address {address!r}: use "
                             "tcp://HOST:PORT")
        return "tcp", (host, int(port))
    elif "://" in address:
        raise ValueError(f"invalid address {address!r}: use a path, "
                         "unix://PATH or tcp://HOST:PORT")
    else:
        path = address
        if os.path.isdir(path):
            path = os.path.join(path, SOCKET_NAME)
    if not path:
        raise ValueError("invalid address: the socket path is empty")
    return "unix", os.fsencode(path)


def shown(family, target):
    if family == "unix":
        return "unix://" + os.fsdecode(target)
    host, port = target
    return f"tcp://[{host}]:{port}" if ":" in host else f"tcp://{host}:{port}"


# The largest LUM.LIST limit the server answers on the connection's own
# thread (its kInlineListLimit, in src/server/commands/dispatcher.h); a
# larger or unbounded listing goes to its scan thread, and the asyncio
# client sends it on a connection of its own so that it holds up no other
# reply. Which connection carries a request is the client's choice, so the
# server does not announce the limit; the two must change together.
SERVER_INLINE_LIST_LIMIT = 10000

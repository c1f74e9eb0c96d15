"""Module surface: docstrings, exceptions, enumerations, Options, HealthStats."""

import builtins
import inspect
import pickle

import pytest

import lumarith
from lumarith import _lumarith, _server

MODULE_DOC = (
    "\n"
    "Lumarith: Content-deduplicated key-value store.\n"
    "\n"
    "Lumarith is a high-performance key-value store with automatic content\n"
    "deduplication. Identical values are stored only once, reducing storage\n"
    "requirements for data with redundancy.\n"
    "\n"
    "Basic usage:\n"
    "    import lumarith\n"
    "\n"
    "    # Context manager (recommended)\n"
    '    with lumarith.open("/path/to/db") as store:\n'
    '        store.put("key", "value")\n'
    '        value = store.get("key", decode=True)\n'
    "\n"
    "    # Or explicit open/close\n"
    '    store = lumarith.Store.open("/path/to/db")\n'
    '    store.put("key", "value")\n'
    "    store.close()\n"
)

STORE_DOC = (
    "Content-deduplicated key-value store.\n"
    "\n"
    "    Can be used as a context manager or with explicit open/close.\n"
    "\n"
    "    Example (context manager):\n"
    '        with lumarith.Store.open("/path/to/db") as store:\n'
    '            store.put("key", "value")\n'
    '            value = store.get("key")\n'
    "\n"
    "    Example (explicit):\n"
    '        store = lumarith.Store.open("/path/to/db")\n'
    "        try:\n"
    '            store.put("key", "value")\n'
    "        finally:\n"
    "            store.close()\n"
    "    "
)

METHOD_DOCS = {
    "open": "Open or create a store at the given path.\n\n        Args:\n            path: Path to the database directory\n            options: Store configuration options\n\n        Returns:\n            Store instance\n\n        Raises:\n            IOError: If the database cannot be opened\n        ",
    "put": "Store a key-value pair.\n\n        The value is automatically deduplicated by content hash.\n\n        Args:\n            key: Key string\n            value: Value as bytes or str\n        ",
    "delete": "Delete a key from the store.",
    "count_keys": "Count total keys in the store.\n\n        Args:\n            approximate: If True, use fast O(1) estimate\n\n        Returns:\n            Number of keys\n        ",
    "count_unique_values": "Count unique deduplicated values.\n\n        Args:\n            approximate: If True, use fast O(1) estimate\n\n        Returns:\n            Number of unique values\n        ",
    "list_keys": "List keys with optional limit and prefix filter.\n\n        Args:\n            limit: Maximum number of keys (0 = unlimited)\n            prefix: Only return keys starting with this prefix\n\n        Returns:\n            List of keys: str where a key is UTF-8, bytes where it is not\n        ",
    "sweep": "Delete expired and orphaned objects.\n\n        Returns:\n            Number of objects deleted\n        ",
    "prune": "Delete objects by age or idle time.\n\n        Args:\n            max_age_seconds: Delete objects older than this (0 = ignore)\n            max_idle_seconds: Delete objects not accessed for this long (0 = ignore)\n\n        Returns:\n            Number of objects deleted\n        ",
    "evict_lru": "Evict LRU objects until target size is reached.\n\n        Args:\n            target_bytes: Target store size in bytes\n\n        Returns:\n            Number of objects evicted\n        ",
    "get_health": "Get store health statistics.\n\n        Returns:\n            Dict with keys: total_keys, total_objects, total_bytes,\n            expired_objects, orphaned_objects, oldest_object_age_s,\n            newest_access_age_s, dedup_ratio, chunked_objects,\n            chunked_object_bytes, chunks, chunk_bytes, chunk_saved_bytes\n        ",
    "get_object_id": "Get internal object ID for a key (returns bytes).\n\n           Used for benchmarking to check if two keys deduplicated to the same object.\n           Returns bytes to avoid UTF-8 decoding errors on binary hash values.\n\n           Args:\n               key: Key string\n\n           Returns:\n               Object ID as bytes\n\n           Raises:\n               NotFoundError: If key doesn't exist\n           ",
    "flush": "Flush pending writes to disk.",
    "close": "Close the store.",
}

GET_DOCS = [
    "Get value for key.\n\n        Args:\n            key: Key string\n            decode: If True, return str instead of bytes\n\n        Returns:\n            Value as bytes (or str if decode=True)\n\n        Raises:\n            NotFoundError: If key doesn't exist\n        ",
    "Get value for key, or return default if not found.\n\n        Args:\n            key: Key string\n            default: Value to return if key not found\n            decode: If True, return str instead of bytes\n\n        Returns:\n            Value as bytes (or str if decode=True), or default\n        ",
]

PROPERTY_DOCS = {
    "total_bytes": "Total store size in bytes.",
    "path": "Database path.",
    "closed": "True if store is closed.",
}


def test_module_docstring_and_attributes():
    assert _lumarith.__doc__ == MODULE_DOC
    assert _lumarith.__version__ == "0.2.0"
    # Builds with the near-duplicate index (the default) open SEMANTIC.
    assert _lumarith.SEMANTIC_AVAILABLE is True
    # True exactly when the server program is installed with the package.
    try:
        _server.binary_path()
        installed = True
    except FileNotFoundError:
        installed = False
    assert _lumarith.SERVER_AVAILABLE is installed
    # The extension leaves the open() shorthand to the package.
    assert not hasattr(_lumarith, "open")


def test_package_reexports_extension_names():
    for name in (
        "Options", "HealthStats", "DedupMode", "NormalizationMode",
        "LumarithError", "NotFoundError", "InvalidArgumentError", "IOError",
        "CorruptionError", "BusyError", "TimedOutError", "__version__",
        "SEMANTIC_AVAILABLE", "SERVER_AVAILABLE",
    ):
        assert getattr(lumarith, name) is getattr(_lumarith, name), name
    # The package's Store is a Python class over the extension's.
    assert issubclass(lumarith.Store, _lumarith.Store)


def test_store_class_docstring():
    assert lumarith.Store.__doc__ == STORE_DOC


@pytest.mark.parametrize("name", sorted(METHOD_DOCS))
def test_method_docstring_follows_signature(name):
    doc = getattr(lumarith.Store, name).__doc__
    signature, body = doc.split("\n", 1)
    assert signature.startswith(name + "(")
    assert body == "\n" + METHOD_DOCS[name] + "\n"


def test_get_overload_docstrings_in_registration_order():
    doc = lumarith.Store.get.__doc__
    first = doc.index("\n\n" + GET_DOCS[0] + "\n")
    second = doc.index("\n\n" + GET_DOCS[1] + "\n")
    assert first < second
    assert "1. get(" in doc and "2. get(" in doc
    assert doc.index("1. get(") < first < doc.index("2. get(") < second


@pytest.mark.parametrize("name", sorted(PROPERTY_DOCS))
def test_property_docstrings(name):
    prop = inspect.getattr_static(lumarith.Store, name)
    assert isinstance(prop, property)
    assert prop.__doc__ == PROPERTY_DOCS[name]
    assert prop.fset is None


EXCEPTIONS = [
    ("LumarithError", Exception),
    ("NotFoundError", lumarith.LumarithError),
    ("InvalidArgumentError", lumarith.LumarithError),
    ("IOError", lumarith.LumarithError),
    ("CorruptionError", lumarith.LumarithError),
    ("BusyError", lumarith.LumarithError),
    ("TimedOutError", lumarith.LumarithError),
]


@pytest.mark.parametrize("name, base", EXCEPTIONS)
def test_exception_classes(name, base):
    cls = getattr(_lumarith, name)
    assert cls.__module__ == "lumarith"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__bases__ == (base,)
    assert cls.__doc__ is None
    assert not issubclass(cls, OSError)
    assert not issubclass(cls, KeyError)


def test_module_ioerror_is_not_builtin():
    assert lumarith.IOError is not builtins.IOError


ENUMS = [
    (lumarith.DedupMode, "Deduplication mode",
     [("EXACT", 0, "SHA-256 content hash (default)"),
      ("SEMANTIC", 1, "Embedding similarity")]),
    (lumarith.NormalizationMode, "Text normalization for dedup",
     [("NONE", 0, "Exact byte match (default)"),
      ("WHITESPACE", 1, "Collapse whitespace"),
      ("ASCII", 2, "Whitespace + ASCII case folding"),
      ("UNICODE", 3, "Whitespace + Unicode normalization")]),
]


@pytest.mark.parametrize("cls, doc, members", ENUMS,
                         ids=lambda v: getattr(v, "__name__", None))
def test_enumeration_members(cls, doc, members):
    assert list(cls.__members__) == [name for name, _, _ in members]
    assert cls.__doc__.startswith(doc)
    for name, value, member_doc in members:
        member = getattr(cls, name)
        assert member.name == name
        assert member.value == value
        assert int(member) == value
        assert [10, 11, 12, 13][member] == 10 + value  # __index__
        assert cls(value) == member
        assert hash(member) == hash(value)
        assert str(member) == f"{cls.__name__}.{name}"
        assert repr(member) == f"<{cls.__name__}.{name}: {value}>"
        assert f"{name} : {member_doc}" in cls.__doc__
        assert pickle.loads(pickle.dumps(member)) == member
        # Members live on the class only.
        assert not hasattr(_lumarith, name)
        assert not hasattr(lumarith, name)


def test_enumerations_compare_within_their_class_only():
    assert lumarith.DedupMode.SEMANTIC != lumarith.NormalizationMode.WHITESPACE
    assert lumarith.DedupMode.SEMANTIC != 1
    assert lumarith.NormalizationMode.ASCII == lumarith.NormalizationMode(2)
    with pytest.raises(TypeError):
        lumarith.NormalizationMode.ASCII + 1
    with pytest.raises(TypeError):
        lumarith.NormalizationMode.NONE < lumarith.NormalizationMode.ASCII


OPTION_FIELDS = [
    ("block_cache_bytes", 268435456,
     "Block cache size in bytes (default: 256MB)"),
    ("bloom_bits_per_key", 10, "Bloom filter bits per key (default: 10)"),
    ("lock_timeout_ms", 2000, "Transaction lock timeout (default: 2000ms)"),
    ("max_retries", 16, "Maximum transaction retries (default: 16)"),
    ("retry_base_delay_us", 1000,
     "Retry base delay in microseconds (default: 1000)"),
    ("retry_max_delay_us", 100000, "Maximum retry delay (default: 100000)"),
    ("retry_jitter_factor", 0.5, "Retry jitter factor 0-1 (default: 0.5)"),
    ("enable_gc", True, "Enable garbage collection (default: True)"),
    ("default_ttl_seconds", 0,
     "Default TTL in seconds, 0=no expiration (default: 0)"),
    ("max_store_bytes", 0, "Maximum store size, 0=unlimited (default: 0)"),
    ("eviction_target_ratio", 0.8,
     "Target fill ratio for eviction (default: 0.8)"),
    ("track_access_time", True, "Enable LRU tracking (default: True)"),
    ("lru_update_interval_seconds", 3600,
     "Minimum seconds between LRU updates (default: 3600)"),
    ("normalization_mode", lumarith.NormalizationMode.NONE,
     "Text normalization mode (default: NONE)"),
    ("normalization_max_bytes", 1048576,
     "Max bytes to normalize (default: 1MB)"),
    ("memtable_budget_bytes", 67108864,
     "Write buffer memory of all column families together, "
     "0=no shared cap (default: 64MB)"),
    ("count_bytes_on_open", False,
     "Sum stored object sizes at open to seed total_bytes (default: False)"),
    ("read_only", False, "Open an existing store without writing to it: "
     "writes raise, reads record no access (default: False)"),
    ("chunk_min_value_bytes", 0,
     "Store values of at least this many bytes as content-defined chunks, "
     "each distinct chunk once; 0=never (default: 0; 16384 recommended)"),
    ("min_blob_size", 8192, "Values of at least this many bytes go to blob "
     "files instead of the tables; UINT64_MAX keeps every value in the "
     "tables (default: 8KiB)"),
    ("compress_blobs", False, "Compress blob files (LZ4): less disk for "
     "compressible values, more work for incompressible ones "
     "(default: False)"),
    ("file_min_value_bytes", 65536, "Keep values of at least this many "
     "bytes that are not chunked in value files of their own, written once "
     "and read with one copy; 0=never (default: 64KiB)"),
    ("sync", False, "Put every write on disk before acknowledging it, so a "
     "power loss loses nothing acknowledged (default: False)"),
    ("dedup_mode", lumarith.DedupMode.EXACT, "Identity rule: EXACT, or "
     "SEMANTIC for exact identity with an index of near-duplicates; a store "
     "keeps the mode it was made with (default: EXACT)"),
    ("embedder", None, "With dedup_mode SEMANTIC, an object with an int "
     "`dimension` and an embed(texts) method returning one sequence of "
     "floats per text: similarity is then the cosine of its vectors; None: "
     "MinHash (default: None)"),
]


def test_options_exposes_exactly_these_fields_in_order():
    properties = [name for name, attr in vars(lumarith.Options).items()
                  if isinstance(attr, property)]
    assert properties == [name for name, _, _ in OPTION_FIELDS]
    assert lumarith.Options.__doc__ == "Store configuration options"


@pytest.mark.parametrize("name, default, doc", OPTION_FIELDS,
                         ids=[f[0] for f in OPTION_FIELDS])
def test_options_defaults_and_docstrings(name, default, doc):
    value = getattr(lumarith.Options(), name)
    assert value == default
    assert type(value) is type(default)
    assert vars(lumarith.Options)[name].__doc__ == doc


@pytest.mark.parametrize("name, bad", [
    ("block_cache_bytes", -1),
    ("default_ttl_seconds", -5),
    ("max_store_bytes", 2**64),
    ("bloom_bits_per_key", 2**31),
    ("lock_timeout_ms", 1.5),
    ("max_retries", "3"),
    ("retry_jitter_factor", "half"),
    ("normalization_mode", 1),
    ("normalization_mode", lumarith.DedupMode.SEMANTIC),
])
def test_options_refuses_bad_values_and_keeps_field(name, bad):
    options = lumarith.Options()
    before = getattr(options, name)
    with pytest.raises(TypeError):
        setattr(options, name, bad)
    assert getattr(options, name) == before


def test_options_assignment_round_trips():
    options = lumarith.Options()
    options.normalization_mode = lumarith.NormalizationMode.UNICODE
    options.bloom_bits_per_key = -3  # signed field
    options.block_cache_bytes = 2**64 - 1
    assert options.normalization_mode == lumarith.NormalizationMode.UNICODE
    assert options.bloom_bits_per_key == -3
    assert options.block_cache_bytes == 2**64 - 1


def test_options_unknown_attributes():
    options = lumarith.Options()
    with pytest.raises(AttributeError):
        options.env
    with pytest.raises(AttributeError):
        options.clock = None
    with pytest.raises(TypeError):
        lumarith.Options(default_ttl_seconds=5)


def test_options_repr():
    options = lumarith.Options()
    assert repr(options) == (
        "<lumarith.Options block_cache_bytes=268435456 default_ttl_seconds=0>")
    options.default_ttl_seconds = 60
    options.max_retries = 3  # not shown
    assert repr(options) == (
        "<lumarith.Options block_cache_bytes=268435456 default_ttl_seconds=60>")


HEALTH_FIELDS = [
    ("total_keys", "Total number of keys"),
    ("total_objects", "Total number of unique objects"),
    ("total_bytes", "Total storage size in bytes"),
    ("expired_objects", "Number of expired objects"),
    ("orphaned_objects", "Number of orphaned objects (refcount=0)"),
    ("oldest_object_age_s", "Age of oldest object in seconds"),
    ("newest_access_age_s", "Time since most recent access in seconds"),
    ("dedup_ratio", "Deduplication ratio (keys / objects)"),
]


def test_health_stats_class():
    cls = lumarith.HealthStats
    assert cls.__doc__ == "Store health statistics"
    properties = {name: attr for name, attr in vars(cls).items()
                  if isinstance(attr, property)}
    assert list(properties) == [name for name, _ in HEALTH_FIELDS]
    for name, doc in HEALTH_FIELDS:
        assert properties[name].__doc__ == doc
        assert properties[name].fset is None, f"{name} must be read-only"
    with pytest.raises(TypeError, match="No constructor defined"):
        cls()


def test_reports_the_rocksdb_it_runs_on():
    # A user or a benchmark can tell which library the module links: the
    # release build set-up makes, or the distribution's.
    info = lumarith._rocksdb
    assert set(info) == {"version", "source", "build"}
    assert all(part.isdigit() for part in info["version"].split("."))
    assert (info["source"], info["build"]) in {("bundled", "release"),
                                               ("system", "distribution")}

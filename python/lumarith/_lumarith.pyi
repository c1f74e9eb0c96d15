"""
Lumarith: Content-deduplicated key-value store.

Lumarith is a high-performance key-value store with automatic content
deduplication. Identical values are stored only once, reducing storage
requirements for data with redundancy.

Basic usage:
    import lumarith

    # Context manager (recommended)
    with lumarith.open("/path/to/db") as store:
        store.put("key", "value")
        value = store.get("key", decode=True)

    # Or explicit open/close
    store = lumarith.Store.open("/path/to/db")
    store.put("key", "value")
    store.close()
"""

from types import TracebackType
from collections.abc import Iterable, Mapping
from typing import Any, ClassVar, Final, Literal, TypeVar, overload

# Keys and paths: a str is used as its UTF-8 bytes, bytes and bytearray as
# they are. Path objects are not accepted; pass str(path).
_Key = str | bytes | bytearray
_T = TypeVar("_T")

__version__: Final[str]
SEMANTIC_AVAILABLE: Final[bool]
# Whether lumarith-server is installed with the package (lumarith.connect
# and `lumarith serve` need it).
SERVER_AVAILABLE: Final[bool]
# The RocksDB this module runs on: "version", "source" ("bundled" or
# "system") and "build" ("release" or "distribution").
_rocksdb: Final[dict[str, str]]
# The figures get_health() returns, in its order: (name, kind) pairs, a
# kind being "count" (an int) or "ratio" (a float).
HEALTH_FIELDS: Final[tuple[tuple[str, Literal["count", "ratio"]], ...]]

# What each exception means is in the package's documentation
# (help(lumarith)); the classes themselves carry no docstrings.
class LumarithError(Exception): ...
class NotFoundError(LumarithError): ...
class InvalidArgumentError(LumarithError): ...
class IOError(LumarithError): ...  # noqa: A001
class CorruptionError(LumarithError): ...
class BusyError(LumarithError): ...
class TimedOutError(LumarithError): ...

class DedupMode:
    """Deduplication mode

    Members:

      EXACT : SHA-256 content hash (default)

      SEMANTIC : Embedding similarity
    """

    EXACT: ClassVar[DedupMode]
    SEMANTIC: ClassVar[DedupMode]
    __members__: ClassVar[dict[str, DedupMode]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class NormalizationMode:
    """Text normalization for dedup

    Members:

      NONE : Exact byte match (default)

      WHITESPACE : Collapse whitespace

      ASCII : Whitespace + ASCII case folding

      UNICODE : Whitespace + Unicode normalization
    """

    NONE: ClassVar[NormalizationMode]
    WHITESPACE: ClassVar[NormalizationMode]
    ASCII: ClassVar[NormalizationMode]
    UNICODE: ClassVar[NormalizationMode]
    __members__: ClassVar[dict[str, NormalizationMode]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class Options:
    """Store configuration options"""

    block_cache_bytes: int
    """Block cache size in bytes (default: 256MB)"""
    bloom_bits_per_key: int
    """Bloom filter bits per key (default: 10)"""
    lock_timeout_ms: int
    """Transaction lock timeout (default: 2000ms)"""
    max_retries: int
    """Maximum transaction retries (default: 16)"""
    retry_base_delay_us: int
    """Retry base delay in microseconds (default: 1000)"""
    retry_max_delay_us: int
    """Maximum retry delay (default: 100000)"""
    retry_jitter_factor: float
    """Retry jitter factor 0-1 (default: 0.5)"""
    enable_gc: bool
    """Enable garbage collection (default: True)"""
    default_ttl_seconds: int
    """Default TTL in seconds, 0=no expiration (default: 0)"""
    max_store_bytes: int
    """Maximum store size, 0=unlimited (default: 0)"""
    eviction_target_ratio: float
    """Target fill ratio for eviction (default: 0.8)"""
    track_access_time: bool
    """Enable LRU tracking (default: True)"""
    lru_update_interval_seconds: int
    """Minimum seconds between LRU updates (default: 3600)"""
    normalization_mode: NormalizationMode
    """Text normalization mode (default: NONE)"""
    normalization_max_bytes: int
    """Max bytes to normalize (default: 1MB)"""
    memtable_budget_bytes: int
    """Write buffer memory of all column families together, 0=no shared cap (default: 64MB)"""
    count_bytes_on_open: bool
    """Sum stored object sizes at open to seed total_bytes (default: False)"""
    read_only: bool
    """Open an existing store without writing to it: writes raise, reads record no access (default: False)"""
    chunk_min_value_bytes: int
    """Store values of at least this many bytes as content-defined chunks, each distinct chunk once; 0=never (default: 0; 16384 recommended)"""
    min_blob_size: int
    """Values of at least this many bytes go to blob files instead of the tables; UINT64_MAX keeps every value in the tables (default: 8KiB)"""
    compress_blobs: bool
    """Compress blob files (LZ4): less disk for compressible values, more work for incompressible ones (default: False)"""
    file_min_value_bytes: int
    """Keep values of at least this many bytes that are not chunked in value files of their own, written once and read with one copy; 0=never (default: 64KiB)"""
    sync: bool
    """Put every write on disk before acknowledging it, so a power loss loses nothing acknowledged (default: False)"""
    dedup_mode: DedupMode
    """Identity rule: EXACT, or SEMANTIC for exact identity with an index of near-duplicates; a store keeps the mode it was made with (default: EXACT)"""
    embedder: Any
    """With dedup_mode SEMANTIC, an object with an int `dimension` and an embed(texts) method returning one sequence of floats per text: similarity is then the cosine of its vectors; None: MinHash (default: None)"""
    def __init__(self) -> None: ...
    def __repr__(self) -> str: ...

class HealthStats:
    """Store health statistics"""

    @property
    def total_keys(self) -> int:
        """Total number of keys"""
    @property
    def total_objects(self) -> int:
        """Total number of unique objects"""
    @property
    def total_bytes(self) -> int:
        """Total storage size in bytes"""
    @property
    def expired_objects(self) -> int:
        """Number of expired objects"""
    @property
    def orphaned_objects(self) -> int:
        """Number of orphaned objects (refcount=0)"""
    @property
    def oldest_object_age_s(self) -> int:
        """Age of oldest object in seconds"""
    @property
    def newest_access_age_s(self) -> int:
        """Time since most recent access in seconds"""
    @property
    def dedup_ratio(self) -> float:
        """Deduplication ratio (keys / objects)"""
    def __repr__(self) -> str: ...

class Store:
    """Content-deduplicated key-value store.

    Can be used as a context manager or with explicit open/close.

    Example (context manager):
        with lumarith.Store.open("/path/to/db") as store:
            store.put("key", "value")
            value = store.get("key")

    Example (explicit):
        store = lumarith.Store.open("/path/to/db")
        try:
            store.put("key", "value")
        finally:
            store.close()
    """

    def __init__(self, opened: Store) -> None:
        """Adopt the engine handle of a store from open() or open_cluster()."""
    @staticmethod
    def open(path: _Key, options: Options = ...) -> Store:
        """Open or create a store at the given path.

        Args:
            path: Path to the database directory
            options: Store configuration options

        Returns:
            Store instance

        Raises:
            IOError: If the database cannot be opened
        """
    def put(self, key: _Key, value: bytes | str) -> None:
        """Store a key-value pair.

        The value is automatically deduplicated by content hash.

        Args:
            key: Key string
            value: Value as bytes or str
        """
    @overload
    def get(self, key: _Key, decode: bool = False) -> bytes | str:
        """Get value for key.

        Args:
            key: Key string
            decode: If True, return str instead of bytes

        Returns:
            Value as bytes (or str if decode=True)

        Raises:
            NotFoundError: If key doesn't exist
        """
    @overload
    def get(
        self, key: _Key, default: _T = ..., decode: bool = False
    ) -> bytes | str | _T:
        """Get value for key, or return default if not found.

        Args:
            key: Key string
            default: Value to return if key not found
            decode: If True, return str instead of bytes

        Returns:
            Value as bytes (or str if decode=True), or default
        """
    def _get_from_memory(self, key: _Key) -> tuple[bool, bytes | None]:
        """(answered, value) of a read from memory alone, for lumarith.aio."""
    def delete(self, key: _Key) -> None:
        """Delete a key from the store."""
    def count_keys(self, approximate: bool = False) -> int:
        """Count total keys in the store.

        Args:
            approximate: If True, use fast O(1) estimate

        Returns:
            Number of keys
        """
    def count_unique_values(self, approximate: bool = False) -> int:
        """Count unique deduplicated values.

        Args:
            approximate: If True, use fast O(1) estimate

        Returns:
            Number of unique values
        """
    def list_keys(
        self, limit: int = 0, prefix: _Key = "", start_after: _Key | None = None
    ) -> list[str | bytes]:
        """List keys with optional limit and prefix filter.

        Args:
            limit: Maximum number of keys (0 = unlimited)
            prefix: Only return keys starting with this prefix

        Returns:
            List of keys: str where a key is UTF-8, bytes where it is not
        """
    def sweep(self) -> int:
        """Delete expired and orphaned objects.

        Returns:
            Number of objects deleted
        """
    def prune(self, max_age_seconds: int = 0, max_idle_seconds: int = 0) -> int:
        """Delete objects by age or idle time.

        Args:
            max_age_seconds: Delete objects older than this (0 = ignore)
            max_idle_seconds: Delete objects not accessed for this long (0 = ignore)

        Returns:
            Number of objects deleted
        """
    def evict_lru(self, target_bytes: int) -> int:
        """Evict LRU objects until target size is reached.

        Args:
            target_bytes: Target store size in bytes

        Returns:
            Number of objects evicted
        """
    def get_health(self) -> dict[str, int | float]:
        """Get store health statistics.

        Returns:
            Dict with keys: total_keys, total_objects, total_bytes,
            expired_objects, orphaned_objects, oldest_object_age_s,
            newest_access_age_s, dedup_ratio, chunked_objects,
            chunked_object_bytes, chunks, chunk_bytes, chunk_saved_bytes
        """
    def object_info(self, key: _Key) -> dict[str, int | bytes]:
        """Describe the object a key points at, without reading its value.

        Records no access and makes no expiry test.

        Args:
            key: Key string

        Returns:
            Dict with keys: id (bytes), size, refs, created_at_us,
            last_access_us, chunked (bool), chunks

        Raises:
            NotFoundError: If key doesn't exist or its object was removed
        """
    def compact(self) -> None:
        """Compact the whole store so that the disk space of removed keys and
        objects comes back, in the blob files too.

        Other calls proceed meanwhile; close() cancels it.
        """
    def _similar_to_key(self, key: str, k: int, min_score: float) -> list[tuple[list[str | bytes], float]]: ...
    def _similar_to_value(self, value: bytes, k: int, min_score: float) -> list[tuple[list[str | bytes], float]]: ...
    def semantic_status(self) -> dict[str, Any]:
        """What the near-duplicate index of a SEMANTIC store holds: signal, indexed, pending, not_text, too_small, index_bytes and vectors."""
    def wait_for_indexing(self) -> None:
        """Wait until every object stored before the call is in the near-duplicate index of a SEMANTIC store."""
    def disk_usage(self) -> int:
        """Bytes the store occupies on disk now.

        Live table and blob files plus write-ahead logs, as the
        database reports them.

        Returns:
            Size in bytes
        """
    def checkpoint(self, dir: _Key) -> None:
        """Write a consistent copy of the store into a directory.

        The copy holds every write acknowledged before the call began
        and opens as a store of its own; table files are hard-linked
        where the file system allows. Other calls proceed meanwhile.

        Args:
            dir: Directory that does not exist yet or is empty

        Raises:
            InvalidArgumentError: If dir exists and is not empty
        """
    @property
    def total_bytes(self) -> int:
        """Total store size in bytes."""
    @property
    def path(self) -> str:
        """Database path."""
    @property
    def closed(self) -> bool:
        """True if store is closed."""
    def flush(self) -> None:
        """Flush pending writes to disk."""
    def get_object_id(self, key: _Key) -> bytes:
        """Get internal object ID for a key (returns bytes).

        Used for benchmarking to check if two keys deduplicated to the same object.
        Returns bytes to avoid UTF-8 decoding errors on binary hash values.

        Args:
            key: Key string

        Returns:
            Object ID as bytes

        Raises:
            NotFoundError: If key doesn't exist
        """
    def close(self) -> None:
        """Close the store."""
    def __enter__(self) -> Store: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> None: ...
    def __contains__(self, key: _Key, /) -> bool: ...
    def __setitem__(self, key: _Key, value: bytes | str, /) -> None: ...
    def __getitem__(self, key: _Key, /) -> bytes: ...
    def __delitem__(self, key: _Key, /) -> None: ...
    def __len__(self) -> int: ...
    def __repr__(self) -> str: ...
    def put_many(
        self,
        items: Mapping[_Key, bytes | str] | Iterable[tuple[_Key, bytes | str]],
    ) -> None:
        """Store many key-value pairs at once, atomically.

        Args:
            items: A mapping, or an iterable of (key, value) pairs;
                values are bytes or str as for put
        """
    @overload
    def get_many(
        self, keys: Iterable[_Key], *, decode: Literal[False] = False
    ) -> list[bytes | None]: ...
    @overload
    def get_many(
        self, keys: Iterable[_Key], *, decode: Literal[True]
    ) -> list[str | None]:
        """Get the values of many keys at once.

        Args:
            keys: Iterable of keys
            decode: If True, return str instead of bytes

        Returns:
            List of values in the order of keys, None where a key is
            missing or expired
        """
    def delete_many(self, keys: Iterable[_Key]) -> int:
        """Delete many keys at once, atomically.

        Args:
            keys: Iterable of keys; absent keys are skipped

        Returns:
            Number of keys deleted
        """


def _check_store(path: _Key, options: Options) -> dict[str, object]:
    """Check the store at path read-only; see lumarith.check."""

def _repair_store(path: _Key, options: Options) -> dict[str, object]:
    """Open the store at path accepting the loss behind a damaged log; see lumarith.repair."""

def _stored_settings(path: _Key) -> dict[str, object] | None:
    """The settings recorded in the store at path, or None for a store that predates the record; see lumarith.stored_settings."""

def _stored_cluster_settings(config: _Key) -> dict[str, object]:
    """The settings recorded in the cluster store that config describes; see lumarith.stored_settings."""

"""The stores compared, behind one small interface.

Settings follow each project's documentation for durability comparable to
lumarith's defaults: every write goes through a log or journal, nothing is
synced per write.

- lumarith: default Options (write-ahead log on, no sync per commit).
- rocksdict: Rdict with default Options (write-ahead log on, no sync).
- plyvel (LevelDB): default options, writes with sync=False (the default).
- lmdb: one write transaction per put, sync=False and metasync=False (the
  documented way to skip the per-commit flush; data reaches disk at the
  next sync or when the OS writes it back), map_size 4 GiB.
- diskcache: Cache with its defaults (SQLite in WAL mode, synchronous=NORMAL).

Batches use each store's own batch write where it has one: lumarith's
put_many and get_many, rocksdict's WriteBatch, plyvel's write_batch, one
lmdb transaction, and diskcache's transact(); reads of a batch use the
store's multi-get where it has one, else one lookup per key (in one read
transaction for lmdb).
"""

import os
import shutil


def corpus(root, limit_bytes):
    """Files under root, read into memory so that reading costs nothing."""
    files = []
    total = 0
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            files.append((os.fsencode(os.path.relpath(path, root)), data))
            total += len(data)
            if total >= limit_bytes:
                return files
    return files


def dir_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(root, name))
            except OSError:
                pass
    return total


class Lumarith:
    name = "lumarith"
    releases_gil = True

    def __init__(self, path):
        import lumarith
        self.path = path
        self.db = lumarith.Store.open(path)

    def put(self, k, v):
        self.db.put(k, v)

    def get(self, k):
        return self.db.get(k, None)

    def delete(self, k):
        self.db.delete(k)

    def put_batch(self, items):
        self.db.put_many(items)

    def get_batch(self, keys):
        return self.db.get_many(keys)

    def compact(self):
        return False  # no manual compaction offered

    def close(self):
        self.db.close()


class RocksDict:
    name = "rocksdict"

    def __init__(self, path):
        from rocksdict import Rdict
        self.path = path
        self.db = Rdict(path)

    def put(self, k, v):
        self.db[k] = v

    def get(self, k):
        return self.db.get(k)

    def delete(self, k):
        del self.db[k]

    def put_batch(self, items):
        from rocksdict import WriteBatch
        wb = WriteBatch()
        for k, v in items:
            wb.put(k, v)
        self.db.write(wb)

    def get_batch(self, keys):
        return self.db.get(keys)  # a list of keys is one multi-get

    def compact(self):
        self.db.compact_range(None, None)
        return True

    def close(self):
        self.db.close()


class Plyvel:
    name = "plyvel"

    def __init__(self, path):
        import plyvel
        self.path = path
        self.db = plyvel.DB(path, create_if_missing=True)

    def put(self, k, v):
        self.db.put(k, v)

    def get(self, k):
        return self.db.get(k)

    def delete(self, k):
        self.db.delete(k)

    def put_batch(self, items):
        with self.db.write_batch() as wb:
            for k, v in items:
                wb.put(k, v)

    def get_batch(self, keys):
        return [self.db.get(k) for k in keys]

    def compact(self):
        self.db.compact_range()
        return True

    def close(self):
        self.db.close()


class Lmdb:
    name = "lmdb"

    def __init__(self, path):
        import lmdb
        self.path = path
        self.env = lmdb.open(path, map_size=4 << 30, sync=False,
                             metasync=False, max_readers=64)

    def put(self, k, v):
        with self.env.begin(write=True) as txn:
            txn.put(k, v)

    def get(self, k):
        with self.env.begin() as txn:
            return txn.get(k)

    def delete(self, k):
        with self.env.begin(write=True) as txn:
            txn.delete(k)

    def put_batch(self, items):
        with self.env.begin(write=True) as txn:
            for k, v in items:
                txn.put(k, v)

    def get_batch(self, keys):
        with self.env.begin() as txn:
            return [txn.get(k) for k in keys]

    def compact(self):
        return False

    def close(self):
        self.env.sync(True)
        self.env.close()


class DiskCache:
    name = "diskcache"

    def __init__(self, path):
        import diskcache
        self.path = path
        self.db = diskcache.Cache(path)

    def put(self, k, v):
        self.db.set(k, v)

    def get(self, k):
        return self.db.get(k)

    def delete(self, k):
        del self.db[k]

    def put_batch(self, items):
        with self.db.transact():
            for k, v in items:
                self.db.set(k, v)

    def get_batch(self, keys):
        with self.db.transact():
            return [self.db.get(k) for k in keys]

    def compact(self):
        return False

    def close(self):
        self.db.close()


def available():
    """The store classes whose packages import here, lumarith first."""
    found = [Lumarith]
    for cls, module in ((RocksDict, "rocksdict"), (Plyvel, "plyvel"),
                        (Lmdb, "lmdb"), (DiskCache, "diskcache")):
        try:
            __import__(module)
        except ImportError:
            continue
        found.append(cls)
    return found


def fresh(cls, base, tag):
    path = os.path.join(base, f"{cls.name}-{tag}")
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return cls(path)

"""Dedup mode SEMANTIC from Python: exact identity, near-duplicates found,
bad queries refused, and indexing that survives a kill."""

import asyncio
import signal
import subprocess
import sys
import textwrap

import pytest

import lumarith
import lumarith.aio
from conftest import options_with

SEMANTIC = lumarith.DedupMode.SEMANTIC

OPEN = ("Safety notice for the operators of line four: during the night "
        "shift the main valve is open and the pressure gauge must be read "
        "every hour.")
NOT_OPEN = OPEN.replace("is open", "is not open")


@pytest.fixture
def semantic(make_store):
    return make_store(dedup_mode=SEMANTIC)


def test_meaning_flip_is_reported_never_merged(semantic):
    semantic.put("open", OPEN)
    semantic.put("not-open", NOT_OPEN)
    semantic.put("open-again", OPEN.encode())
    semantic.wait_for_indexing()
    assert semantic.get("open") == OPEN.encode()
    assert semantic.get("not-open") == NOT_OPEN.encode()
    assert semantic.object_info("open")["id"] != semantic.object_info("not-open")["id"]
    assert semantic.object_info("open")["id"] == semantic.object_info("open-again")["id"]

    [match] = semantic.similar("open", min_score=0.3)
    assert isinstance(match, lumarith.Similar)
    assert match.keys == ["not-open"]
    assert 0.3 <= match.score < 1.0
    # By value: the stored copy itself is the best answer.
    best, flipped = semantic.similar(OPEN.encode(), min_score=0.3)
    assert best == (["open", "open-again"], 1.0)
    assert flipped.keys == ["not-open"]
    assert semantic.similar(OPEN.encode(), k=1, min_score=0.3) == [best]
    assert semantic.similar("open", min_score=0.99) == []
    assert lumarith.check(semantic.path)["findings"] == {}


def test_status_says_what_is_indexed_and_why(semantic):
    semantic.put_many([("text", OPEN), ("small", "tiny"),
                       ("binary", b"\0" * 200),
                       ("latin1", b"a" * 100 + "café".encode("latin-1"))])
    semantic.wait_for_indexing()
    status = semantic.semantic_status()
    assert status["signal"] == "minhash"
    assert (status["indexed"], status["pending"], status["not_text"],
            status["too_small"]) == (1, 0, 2, 1)
    assert status["index_bytes"] > 0


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.similar("text", min_score=1.5),
     lumarith.InvalidArgumentError, "min_score must be between 0 and 1"),
    (lambda s: s.similar("text", min_score=float("nan")),
     lumarith.InvalidArgumentError, "min_score must be between 0 and 1"),
    (lambda s: s.similar("text", k=0), lumarith.InvalidArgumentError,
     "k must be positive"),
    (lambda s: s.similar("text", k=-3), lumarith.InvalidArgumentError,
     "k must be positive"),
    (lambda s: s.similar("text", k=2.5), TypeError, "k must be an int"),
    (lambda s: s.similar("missing"), lumarith.NotFoundError, "missing"),
    (lambda s: s.similar("binary"), lumarith.InvalidArgumentError,
     "value is not text"),
    (lambda s: s.similar(b"\x00\x01"), lumarith.InvalidArgumentError,
     "value is not text"),
    (lambda s: s.similar(42), TypeError, "takes a key"),
], ids=["score-high", "score-nan", "k-zero", "k-negative", "k-float",
        "missing-key", "binary-key", "binary-value", "not-key-or-value"])
def test_bad_queries_are_refused(semantic, call, error, message):
    semantic.put("text", OPEN)
    semantic.put("binary", b"\0" * 200)
    with pytest.raises(error, match=message):
        call(semantic)


def test_mode_is_the_stores_for_life(tmp_path, make_store):
    exact_path, semantic_path = str(tmp_path / "e"), str(tmp_path / "s")
    make_store(exact_path).close()
    make_store(semantic_path, dedup_mode=SEMANTIC).close()
    with pytest.raises(lumarith.InvalidArgumentError,
                       match="created with dedup mode EXACT"):
        lumarith.Store.open(exact_path, options_with(dedup_mode=SEMANTIC))
    with pytest.raises(lumarith.InvalidArgumentError,
                       match="created with dedup mode SEMANTIC"):
        lumarith.Store.open(semantic_path)
    exact = make_store(exact_path)
    with pytest.raises(lumarith.LumarithError,
                       match="near-duplicates need dedup mode SEMANTIC"):
        exact.similar(OPEN.encode())
    with pytest.raises(lumarith.LumarithError,
                       match="near-duplicates need dedup mode SEMANTIC"):
        exact.semantic_status()


def chains():
    """Five chains of four texts, each a fifth of its words away from the
    one before, and a text with no near-duplicate."""
    import random
    rng = random.Random(5)
    texts = {}
    for chain in range(5):
        words = [f"w{rng.randrange(10**6)}" for _ in range(100)]
        for link in range(4):
            texts[f"c{chain}-{link}"] = " ".join(words)
            words[link * 20:link * 20 + 10] = [
                f"x{rng.randrange(10**6)}" for _ in range(10)]
    texts["alone"] = " ".join(f"y{rng.randrange(10**6)}" for _ in range(100))
    return texts


def check_groups(groups, texts, store):
    covered = set()
    for group in groups:
        assert isinstance(group, lumarith.Group)
        [centre] = group.keys
        covered.add(centre)
        for member in group.members:
            assert member.score >= 0.5
            assert member.keys[0][:3] == centre[:3]
            covered.update(member.keys)
    assert covered == {k for k in texts if store.similar(k, min_score=0.5)}
    assert "alone" not in covered and len(covered) >= 15


def test_near_duplicate_groups(semantic):
    texts = chains()
    semantic.put_many(texts.items())
    semantic.wait_for_indexing()
    groups = list(semantic.near_duplicates(min_score=0.5))
    check_groups(groups, texts, semantic)
    # Pages of the listing, and a limit, give the same groups.
    assert list(semantic.near_duplicates(min_score=0.5, limit=2)) == \
        groups[:2]
    with pytest.raises(lumarith.InvalidArgumentError, match="limit"):
        semantic.near_duplicates(limit=0)
    with pytest.raises(lumarith.InvalidArgumentError, match="min_score"):
        semantic.near_duplicates(min_score=-1)


KILLED_WRITER = textwrap.dedent("""
    import sys, lumarith
    options = lumarith.Options()
    options.dedup_mode = lumarith.DedupMode.SEMANTIC
    store = lumarith.Store.open(sys.argv[1], options)
    base = open(sys.argv[2]).read()
    for i in range(int(sys.argv[3])):
        store.put(f"k{i}", f"{base} Document number {i} of the batch.")
    print("written", flush=True)
    sys.stdin.read()  # killed here, while the index catches up
""")


def test_kill_while_indexing_loses_nothing(tmp_path, db_path):
    base = tmp_path / "base.txt"
    base.write_text(" ".join([OPEN] * 30))
    count = 20000
    writer = subprocess.Popen(
        [sys.executable, "-c", KILLED_WRITER, db_path, str(base), str(count)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert writer.stdout.readline() == b"written\n"
    finally:
        writer.send_signal(signal.SIGKILL)
        writer.wait(timeout=60)
    store = lumarith.Store.open(db_path, options_with(dedup_mode=SEMANTIC))
    try:
        # The kill left work behind, which the reopened store takes up.
        assert store.semantic_status()["pending"] > 0
        store.wait_for_indexing()
        status = store.semantic_status()
        # Every object indexed exactly once: one signature each.
        assert status["pending"] == 0
        assert status["indexed"] == store.count_unique_values() == count
        [match] = store.similar("k1", k=1, min_score=0.5)
        assert match.score > 0.7
    finally:
        store.close()
    assert lumarith.check(db_path)["findings"] == {}


@pytest.fixture
def served(servers):
    server = servers(None, "--dedup-mode", "semantic")
    with lumarith.connect(server.socket) as store:
        yield server, store


def test_served_store_answers_as_the_local_one(served):
    server, store = served
    store.put_many([("open", OPEN), ("not-open", NOT_OPEN),
                    ("binary", b"\0" * 200)])
    store.wait_for_indexing()
    assert store.similar("open", min_score=0.3) == [
        lumarith.Similar(["not-open"], pytest.approx(0.65, abs=0.35))]
    [best, _] = store.similar(OPEN.encode(), min_score=0.3)
    assert best == (["open"], 1.0)
    status = store.semantic_status()
    assert (status["signal"], status["indexed"], status["not_text"]) == (
        "minhash", 2, 1)
    for call, error, message in [
            (lambda: store.similar("missing"), lumarith.NotFoundError, None),
            (lambda: store.similar("binary"), lumarith.InvalidArgumentError,
             "value is not text"),
            (lambda: store.similar("open", min_score=2.0),
             lumarith.InvalidArgumentError, "min_score"),
            (lambda: store.similar("open", k=0),
             lumarith.InvalidArgumentError, "k must be positive")]:
        with pytest.raises(error, match=message):
            call()

    async def asynchronously():
        async with await lumarith.aio.connect(server.socket) as remote:
            return await remote.similar("open", min_score=0.3)
    assert asyncio.run(asynchronously()) == store.similar(
        "open", min_score=0.3)

    texts = chains()
    store.put_many(texts.items())
    store.wait_for_indexing()
    groups = list(store.near_duplicates(min_score=0.5))
    check_groups([g for g in groups if g.keys[0][0] == "c"], texts, store)
    import lumarith._similar as similar_module
    similar_module.PAGE_GROUPS, page = 2, similar_module.PAGE_GROUPS
    try:
        assert list(store.near_duplicates(min_score=0.5)) == groups

        async def listed():
            async with await lumarith.aio.connect(server.socket) as remote:
                return await remote.near_duplicates(min_score=0.5, limit=3)
        assert asyncio.run(listed()) == groups[:3]
    finally:
        similar_module.PAGE_GROUPS = page


def test_exact_server_refuses_queries(servers):
    server = servers()
    with lumarith.connect(server.socket) as store:
        with pytest.raises(lumarith.LumarithError,
                           match="need dedup mode SEMANTIC"):
            store.similar("k")

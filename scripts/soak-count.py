#!/usr/bin/env python3
"""Counting for scripts/soak (Python 3, standard library only).

  soak-count.py feed --url URL --endpoint IP --rate N --pushed FILE --stats FILE
      Until SIGTERM: pushes one numbered value ("soak.push", tag seq=N) per 1/N s to URL/api/update
      and records "seq<TAB>unix time<TAB>HTTP status" (0: no answer); every 0.5 s reads URL/api/stats
      and records "unix time<TAB>values collected by the running agent" (its own counter, which
      starts at 0 with every process).

  soak-count.py tear --spool DIR --log FILE
      Cuts the last line of the newest spool file of DIR in half (a write torn by a crash) and
      records the file name and the whole line in FILE.

  soak-count.py report --run-dir DIR --recover-at T ...
      Reads what the soak left in DIR and prints the Markdown report. Exit status 1 when values
      were lost beyond what was in memory at the kills, when a spool file was never replayed or
      when the agent ended by itself.

A value of the agent's own collection is identified by (Metric, Endpoint, Tags, Timestamp): every
series gets one value per collection pass, and a pass stamps its own time. A value belongs to the
agent lifetime during which its time stamp falls.
"""

import argparse
import bisect
import collections
import json
import os
import signal
import sys
import threading
import time
import urllib.error
import urllib.request

PUSH_METRIC = "soak.push"
COLLECTED_KEY = "zantor3.collect.build.in.data"


# --- feed ----------------------------------------------------------------------------------------


def find_key(doc, key):
    if isinstance(doc, dict):
        for k, v in doc.items():
            if k == key or k.startswith(key + "{"):  # the name may carry its labels
                return v
            found = find_key(v, key)
            if found is not None:
                return found
    return None


def feed(args):
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    def poll_stats():
        with open(args.stats, "a", buffering=1) as out:
            while not stop.is_set():
                try:
                    with urllib.request.urlopen(args.url + "/api/stats", timeout=2) as r:
                        doc = json.loads(r.read().decode("utf-8", "replace"))
                    n = find_key(doc, COLLECTED_KEY)
                    if n is not None:
                        out.write("%.3f\t%d\n" % (time.time(), int(float(n))))
                except (OSError, ValueError, urllib.error.URLError):
                    pass
                stop.wait(0.5)

    poller = threading.Thread(target=poll_stats, daemon=True)
    poller.start()
    period = 1.0 / args.rate if args.rate > 0 else None
    seq = 0
    next_at = time.time()
    with open(args.pushed, "a", buffering=1) as out:
        while period and not stop.is_set():
            seq += 1
            ts = int(time.time())
            body = json.dumps([{"Metric": PUSH_METRIC, "Endpoint": args.endpoint,
                                "Tags": "seq=%d" % seq, "Value": seq, "Timestamp": ts}])
            status = 0
            req = urllib.request.Request(args.url + "/api/update", data=body.encode(),
                                         headers={"Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=5) as r:
                    status = r.status
            except urllib.error.HTTPError as e:
                status = e.code
            except (OSError, urllib.error.URLError):
                status = 0
            out.write("%d\t%.3f\t%d\n" % (seq, time.time(), status))
            next_at += period
            delay = next_at - time.time()
            if delay > 0:
                stop.wait(delay)
            else:
                next_at = time.time()
    stop.set()
    poller.join(timeout=3)
    return 0


# --- tear ----------------------------------------------------------------------------------------


def tear(args):
    """Cuts the last line of the newest spool file in half, as a write torn by a crash would."""
    names = sorted((n for n in os.listdir(args.spool) if n.isdigit()), key=int)
    for name in reversed(names):
        path = os.path.join(args.spool, name)
        with open(path, "rb") as f:
            data = f.read()
        body = data[:-1] if data.endswith(b"\n") else data
        if not body:
            continue
        start = body.rfind(b"\n") + 1
        line = body[start:]
        with open(path, "r+b") as f:
            f.truncate(start + len(line) // 2)
        with open(args.log, "a") as out:
            out.write("%s\t%s\n" % (name, line.decode("utf-8", "replace")))
        print("%s: last line cut from %d to %d bytes" % (name, len(line), len(line) // 2))
        return 0
    print("no spool line to tear")
    return 0


# --- report --------------------------------------------------------------------------------------


def value_key(v):
    return (v.get("Metric", ""), v.get("Endpoint", ""), v.get("Tags", ""), int(v.get("Timestamp", 0)))


class Lifetime:
    def __init__(self, fields):
        self.n = int(fields[0])
        self.start = float(fields[1])
        self.end = float(fields[2])
        self.kind = fields[3]
        self.pid = fields[4]
        self.snapshot = fields[5] if len(fields) > 5 else ""
        self.stats = 0  # highest collected count read from the agent
        self.disk = set()  # its values in the spool copy taken right after its end
        self.delivered = set()
        self.leftover = set()
        self.known = set()
        self.files = 0  # spool files in that copy


def read_spool_dir(path):
    """Values of the spool files of `path`: {file name: [keys]}, and the lines that failed."""
    files, torn = {}, []
    if not os.path.isdir(path):
        return files, torn
    for name in sorted(os.listdir(path)):
        full = os.path.join(path, name)
        if not os.path.isfile(full):
            continue
        keys = []
        with open(full, "rb") as f:
            for lineno, raw in enumerate(f, 1):
                line = raw.rstrip(b"\n")
                if not line:
                    continue
                try:
                    keys.append(value_key(json.loads(line)))
                except (ValueError, TypeError, AttributeError):
                    torn.append((name, lineno, line[:80].decode("utf-8", "replace"),
                                 raw.endswith(b"\n")))
        files[name] = keys
    return files, torn


def report(args):
    run = args.run_dir
    soak = os.path.join(run, "soak")
    lives = []
    with open(os.path.join(soak, "lifetimes.tsv")) as f:
        for line in f:
            if line.strip():
                lives.append(Lifetime(line.rstrip("\n").split("\t")))
    starts = [int(l.start) for l in lives]

    def owner(ts):
        i = bisect.bisect_right(starts, ts) - 1
        return lives[i] if i >= 0 else None

    # The agent's own counter, per lifetime (read while it ran).
    stats_path = os.path.join(soak, "stats.tsv")
    if os.path.exists(stats_path):
        with open(stats_path) as f:
            for line in f:
                parts = line.split()
                if len(parts) != 2:
                    continue
                t, n = float(parts[0]), int(parts[1])
                for l in lives:
                    if l.start <= t <= l.end:
                        l.stats = max(l.stats, n)

    # Delivered values.
    delivered = collections.Counter()
    pushed_delivered = collections.Counter()
    values_path = os.path.join(run, "values.jsonl")
    if os.path.exists(values_path):
        with open(values_path, "rb") as f:
            for raw in f:
                try:
                    v = json.loads(raw)
                except ValueError:
                    continue
                k = value_key(v)
                if k[0] == PUSH_METRIC:
                    pushed_delivered[k[2]] += 1
                else:
                    delivered[k] += 1
    unattributed = 0
    for k in delivered:
        l = owner(k[3])
        if l is None:
            unattributed += 1
        else:
            l.delivered.add(k)

    # Spool copies taken after each kill, and the spool left at the end.
    torn_all = {}
    ever_on_disk = {}  # key -> first (snapshot, file) it was seen in
    for l in lives:
        if not l.snapshot:
            continue
        files, torn = read_spool_dir(l.snapshot)
        l.files = len(files)
        for t in torn:
            torn_all.setdefault((t[0], t[1], t[2]), (os.path.basename(l.snapshot), t[3]))
        for name, keys in files.items():
            for k in keys:
                ever_on_disk.setdefault(k, (os.path.basename(l.snapshot), name))
                o = owner(k[3])
                if o is l:
                    l.disk.add(k)
    left_files, left_torn = read_spool_dir(os.path.join(run, "spool"))
    for t in left_torn:
        torn_all.setdefault((t[0], t[1], t[2]), ("end", t[3]))
    for name, keys in left_files.items():
        for k in keys:
            o = owner(k[3])
            if o is not None:
                o.leftover.add(k)
    recover_at = float(args.recover_at)
    stale_left = [n for n in left_files if n.isdigit() and int(n) < recover_at]
    fresh_left = [n for n in left_files if n not in stale_left]

    # Per lifetime: collected (the counter, or what was seen of it when that is more), lost, bound.
    rows = []
    tot = collections.Counter()
    beyond_items = []
    for l in lives:
        l.known = l.disk | l.delivered | l.leftover
        collected = max(l.stats, len(l.known))
        lost = max(0, collected - len(l.delivered | l.leftover))
        killed = l.kind == "kill" or l.kind.startswith("died")
        bound = max(0, collected - len(l.disk)) if killed else 0
        in_bound = min(lost, bound)
        missing_disk = sorted(l.disk - l.delivered - l.leftover)
        beyond_items.extend((k, ever_on_disk.get(k)) for k in missing_disk)
        tot["collected"] += collected
        tot["lost"] += lost
        tot["in_bound"] += in_bound
        tot["beyond"] += lost - in_bound
        tot["bound"] += bound
        tot["delivered"] += len(l.delivered)
        tot["leftover"] += len(l.leftover - l.delivered)
        rows.append((l, collected, len(l.disk), bound, len(l.delivered), lost, lost - in_bound))

    dup_keys = sum(1 for c in delivered.values() if c > 1)
    dup_extra = sum(c - 1 for c in delivered.values() if c > 1)

    # Pushed values: never spooled; an accepted one must have been delivered.
    pushed = accepted = accepted_failing = 0
    accepted_missing = []
    pushed_path = os.path.join(soak, "pushed.tsv")
    if os.path.exists(pushed_path):
        with open(pushed_path) as f:
            for line in f:
                parts = line.split()
                if len(parts) != 3:
                    continue
                pushed += 1
                if parts[2] == "200":
                    accepted += 1
                    if float(parts[1]) < recover_at:
                        accepted_failing += 1
                    if pushed_delivered["seq=" + parts[0]] == 0:
                        accepted_missing.append(int(parts[0]))
    push_dups = sum(c - 1 for c in pushed_delivered.values() if c > 1)

    # Lines the agent could not decode while replaying.
    unmarshal_logged = 0
    logdir = os.path.join(run, "log")
    if os.path.isdir(logdir):
        for name in os.listdir(logdir):
            with open(os.path.join(logdir, name), "rb") as f:
                unmarshal_logged += sum(1 for line in f if b"unmarshal failed" in line)

    # Lines cut on purpose after a kill: their values are gone by design (one each).
    tears = []
    tears_path = os.path.join(soak, "tears.tsv")
    if os.path.exists(tears_path):
        with open(tears_path) as f:
            for line in f:
                name, _, text = line.rstrip("\n").partition("\t")
                try:
                    tears.append((name, value_key(json.loads(text))))
                except ValueError:
                    pass
    torn_keys = {k for _, k in tears}
    tears_delivered = sum(1 for k in torn_keys if delivered[k] > 0)
    beyond_items = [(k, where) for k, where in beyond_items if k not in torn_keys]

    torn = max(len(torn_all), len(tears))
    beyond_net = max(0, tot["beyond"] - torn)
    died = int(args.died)
    kills = sum(1 for l in lives if l.kind == "kill")
    findings = []
    if beyond_net > 0 or len(beyond_items) > max(0, torn - len(tears)):
        findings.append("values lost beyond what was in memory at the kills")
    if stale_left:
        findings.append("spool files never replayed: " + ", ".join(sorted(stale_left)))
    if died:
        findings.append("the agent ended by itself %d time(s)" % died)
    if accepted_failing:
        findings.append("%d pushed values accepted while the stand-in failed" % accepted_failing)
    if accepted_missing:
        findings.append("%d accepted pushed values never delivered" % len(accepted_missing))
    if lives and lives[-1].kind != "term(0)":
        findings.append("the agent ended with %s at the stop" % lives[-1].kind)
    if args.drained != "1":
        findings.append("the spool did not drain within the time allowed")

    out = []
    w = out.append
    w("# Crash-restart soak")
    w("")
    w("%d SIGKILLs at random moments (seed %s), the stand-in failing every call until the last "
      "restart; then recovery, drain and SIGTERM. Run directory: `%s`." % (kills, args.seed, run))
    w("")
    w("| figure | count |")
    w("|---|---|")
    w("| values collected (the agent's own values, %d lifetimes) | %d |" % (len(lives),
                                                                           tot["collected"]))
    w("| values delivered (unique) | %d |" % len(delivered))
    w("| duplicates (extra deliveries; %d values delivered more than once) | %d |" % (dup_keys,
                                                                                     dup_extra))
    w("| values lost (collected, never delivered, not left in the spool) | %d |" % tot["lost"])
    w("| of these: in memory at a kill (within the bound) | %d |" % tot["in_bound"])
    w("| of these: beyond the bound | %d |" % tot["beyond"])
    w("| of these: beyond the bound, one value per torn line allowed (goal 0) | %d |" % beyond_net)
    w("| values that reached a spool file and were never delivered, torn lines apart (goal 0) "
      "| %d |" % len(beyond_items))
    w("| torn spool lines seen (each may cost one value) | %d (the agent logged %d decode "
      "failures: a line is read again at every replay attempt) |" % (torn, unmarshal_logged))
    w("| of these: cut on purpose after a kill / their values delivered anyway | %d / %d |"
      % (len(tears), tears_delivered))
    w("| values left in the spool at the end (kept for the next start) | %d |" % tot["leftover"])
    w("| delivered values outside every lifetime | %d |" % unattributed)
    w("| pushed to /api/update / accepted (200) / accepted while failing | %d / %d / %d |"
      % (pushed, accepted, accepted_failing))
    w("| accepted pushed values not delivered / delivered twice | %d / %d |"
      % (len(accepted_missing), push_dups))
    w("")
    w("Spool at the end: %s." % (
        "empty" if not left_files else
        ", ".join("`%s` (%d values%s)" % (n, len(left_files[n]),
                                           ", never replayed" if n in stale_left else
                                           ", written at the stop")
                  for n in sorted(left_files))))
    w("")
    w("Findings: %s." % ("none" if not findings else "; ".join(findings)))
    w("")
    w("Per lifetime (collected: the agent's counter or the values seen, whichever is more; "
      "on disk: its values in the spool copy taken right after the kill; bound: collected minus "
      "on disk, what was at most in memory):")
    w("")
    w("| # | end | lived s | spool files | collected | on disk | bound | delivered | lost | beyond |")
    w("|---|---|---|---|---|---|---|---|---|---|")
    for l, collected, disk, bound, dlv, lost, beyond in rows:
        w("| %d | %s | %.1f | %d | %d | %d | %d | %d | %d | %d |" % (
            l.n, l.kind, l.end - l.start, l.files, collected, disk if l.snapshot else 0, bound, dlv,
            lost, beyond))
    if torn_all:
        w("")
        w("Torn spool lines (copy, file, line, start):")
        w("")
        for (name, lineno, text), (where, ended) in sorted(torn_all.items())[:20]:
            w("- %s `%s` line %d%s: `%s`" % (where, name, lineno, "" if ended else " (last, unended)",
                                             text))
    if tears:
        w("")
        w("Lines cut on purpose after a kill (file, value):")
        w("")
        for name, k in tears:
            w("- `%s`: `%s{%s}` of %s at %d (%s)" % (name, k[0], k[2], k[1], k[3],
                                                    "delivered anyway" if delivered[k] else "lost"))
    if beyond_items:
        w("")
        w("Values that reached the spool and were never delivered (first 20):")
        w("")
        for k, where in beyond_items[:20]:
            w("- `%s{%s}` of %s at %d, seen in the copy %s, file `%s`" % (
                k[0], k[2], k[1], k[3], where[0] if where else "?", where[1] if where else "?"))
    print("\n".join(out))
    return 1 if findings else 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    f = sub.add_parser("feed")
    f.add_argument("--url", required=True)
    f.add_argument("--endpoint", required=True)
    f.add_argument("--rate", type=float, default=20)
    f.add_argument("--pushed", required=True)
    f.add_argument("--stats", required=True)
    t = sub.add_parser("tear")
    t.add_argument("--spool", required=True)
    t.add_argument("--log", required=True)
    r = sub.add_parser("report")
    r.add_argument("--run-dir", required=True)
    r.add_argument("--recover-at", required=True)
    r.add_argument("--drained", default="1")
    r.add_argument("--died", default="0")
    r.add_argument("--seed", default="")
    r.add_argument("--rate", default="")
    args = p.parse_args()
    return {"feed": feed, "tear": tear, "report": report}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())

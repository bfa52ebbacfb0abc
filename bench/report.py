"""Turns the benchmark suite's JSON lines into bench/results/REPORT.md and one recall/QPS plot per
data set. Run by scripts/bench.sh; runs on Debian's python3 with python3-matplotlib.

Usage: python3 bench/report.py --suite SUITE.jsonl [--python PY.jsonl] [--versions VERSIONS.json]
                               [--out-dir bench/results] [--command "..."]
"""
import argparse
import collections
import datetime
import json
import math
import os

import matplotlib

from curves import qps_at_recall, recall_at_qps

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

SECTION_TITLES = {
    "flat": "Flat (exact scan)",
    "hnsw": "HNSW graph",
    "auto": "Auto-Tuner: migration to HNSW",
    "sq8": "SQ8 scalar quantization",
    "pq": "PQ product quantization",
    "ivf": "IVF (k-means partitions of HNSW graphs)",
    "catch-up": "One-record catch-ups of an HNSW database",
}
SECTION_ORDER = ["flat", "hnsw", "auto", "sq8", "pq", "ivf", "catch-up"]
# Beyond this, a difference is reported as trelm being behind; below it, it is within run-to-run noise.
SPEED_MARGIN = 0.05
RECALL_MARGIN = 0.005


def load(path):
    records = []
    if path and os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    records.append(json.loads(line))
    return records


def is_trelm(system):
    return system.lower().startswith("trelm")


def fmt(x, digits=3):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "n/a"
    if isinstance(x, int):
        return f"{x:,}"
    if abs(x) >= 100:
        return f"{x:,.0f}"
    return f"{x:.{digits}g}"


def curves_of(records, dataset):
    """(section, system) -> points sorted by the swept parameter."""
    out = collections.OrderedDict()
    for r in records:
        if r.get("kind") == "curve" and r.get("dataset") == dataset:
            out.setdefault((r["section"], r["system"]), []).append(r)
    for pts in out.values():
        pts.sort(key=lambda p: p.get("value", 0))
    return out


def behind_rows(records, datasets):
    """Every place where trelm is slower at equal recall, has lower recall at equal speed, or a
    ratio measured in one run is on the worse side of 1."""
    rows = []
    # Pairs whose speed at equal recall was taken within each repetition: those ratios stand for
    # the pair, in place of the comparison of median curves.
    per_run = {(r["dataset"], r["section"], r["system"], r["peer"]) for r in records
               if r.get("kind") == "ratio" and "peer" in r}
    for d in datasets:
        key = d["dataset"]
        curves = curves_of(records, key)
        for (section, system), pts in curves.items():
            if not is_trelm(system):
                continue
            for (psec, peer), ppts in curves.items():
                if psec != section or is_trelm(peer):
                    continue
                if len(pts) >= 3 and len(ppts) >= 3:
                    for p in pts:
                        peer_qps = qps_at_recall(ppts, p["recall"])
                        if (key, section, system, peer) in per_run:
                            pass
                        elif peer_qps and p["qps"] < peer_qps * (1 - SPEED_MARGIN):
                            rows.append((key, section, f"{system} {p['param']}={fmt(p['value'])} vs {peer}",
                                         f"speed at recall {p['recall']:.3f}: {fmt(p['qps'])} vs {fmt(peer_qps)} QPS "
                                         f"({p['qps'] / peer_qps:.2f}x)"))
                        if peer_qps:
                            continue  # the same gap, seen from the other axis
                        peer_recall = recall_at_qps(ppts, p["qps"])
                        if peer_recall is not None and p["recall"] < peer_recall - RECALL_MARGIN:
                            rows.append((key, section, f"{system} {p['param']}={fmt(p['value'])} vs {peer}",
                                         f"recall at {fmt(p['qps'])} QPS: {p['recall']:.4f} vs {peer_recall:.4f}"))
                    best, peer_best = max(x["recall"] for x in pts), max(x["recall"] for x in ppts)
                    if best < peer_best - RECALL_MARGIN:
                        rows.append((key, section, f"{system} vs {peer}",
                                     f"highest recall reached: {best:.4f} vs {peer_best:.4f}"))
                elif len(pts) <= 2 and len(ppts) <= 2:
                    best, peer_best = max(x["recall"] for x in pts), max(x["recall"] for x in ppts)
                    if best < peer_best - RECALL_MARGIN:
                        rows.append((key, section, f"{system} vs {peer}", f"recall@10 {best:.4f} vs {peer_best:.4f}"))
        for r in records:
            if r.get("kind") != "ratio" or r.get("dataset") != key:
                continue
            v, better = r["value"], r.get("better", "higher")
            worse = v < 1 - SPEED_MARGIN if better == "higher" else v > 1 + SPEED_MARGIN
            if worse:
                rows.append((key, r["section"], r["name"], f"ratio {v:.2f} ({better} is better)"))
    return rows


def plot(records, d, out_dir):
    key = d["dataset"]
    curves = curves_of(records, key)
    if not curves:
        return None
    fig, ax = plt.subplots(figsize=(9, 6), dpi=110)
    ax.set_prop_cycle(color=plt.cm.tab20.colors)  # more curves than the default ten colours
    markers = {"flat": "s", "hnsw": "o", "auto": "D", "sq8": "^", "pq": "v", "ivf": "P", "user-hnsw": "X",
               "user-flat": "*"}
    for (section, system), pts in curves.items():
        pts = [p for p in pts if p.get("qps", 0) > 0]
        if not pts:
            continue
        ours = is_trelm(system)
        ax.plot([p["qps"] for p in pts], [p["recall"] for p in pts], marker=markers.get(section, "o"),
                linestyle="-" if ours else "--", linewidth=2.0 if ours else 1.2, markersize=5,
                label=f"{section}: {system}")
    ax.set_xscale("log")
    ax.set_xlabel("queries per second (log scale)")
    ax.set_ylabel("recall@10")
    ax.set_title(f"{d.get('title', key)}: recall@10 against QPS (solid: trelm, dashed: peers)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, loc="lower left", ncol=2)
    fig.tight_layout()
    name = f"recall_qps_{key}.png"
    fig.savefig(os.path.join(out_dir, name))
    plt.close(fig)
    return name


def section_tables(records, key, section):
    lines = []
    curves = [(sys_, pts) for (sec, sys_), pts in curves_of(records, key).items() if sec == section]
    if curves:
        extra_cols = []
        for _, pts in curves:
            for p in pts:
                for col in ("qps_1thread",):
                    if col in p and col not in extra_cols:
                        extra_cols.append(col)
        head = "| system | parameter | recall@10 | QPS (median) |" + "".join(f" {c.replace('_', ' ')} |" for c in extra_cols)
        lines += [head, "|" + "---|" * (4 + len(extra_cols))]
        for system, pts in curves:
            for p in pts:
                row = f"| {system} | {p['param']} = {fmt(p['value'])} | {p['recall']:.4f} | {fmt(p['qps'])} |"
                row += "".join(f" {fmt(p.get(c))} |" for c in extra_cols)
                lines.append(row)
        lines.append("")
    metrics = [r for r in records if r.get("kind") == "metric" and r.get("dataset") == key and r["section"] == section]
    if metrics:
        lines += ["| system | measure | median | runs |", "|---|---|---|---|"]
        for m in metrics:
            runs = ", ".join(fmt(x) for x in m.get("runs", []))
            lines.append(f"| {m['system']} | {m['metric']} | {fmt(m['value'])} {m.get('unit', '')} | {runs} |")
        lines.append("")
    ratios = [r for r in records if r.get("kind") == "ratio" and r.get("dataset") == key and r["section"] == section]
    if ratios:
        lines += ["| ratio (measured in one run) | median | per repetition | better |", "|---|---|---|---|"]
        for r in ratios:
            runs = ", ".join(f"{x:.2f}" for x in r.get("runs", []))
            lines.append(f"| {r['name']} | **{r['value']:.2f}** | {runs} | {r.get('better', '')} |")
        lines.append("")
    for r in records:
        if r.get("kind") == "note" and r.get("dataset") == key and r["section"] == section:
            lines.append(f"- {r['text']}")
    if lines and lines[-1].startswith("- "):
        lines.append("")
    return lines


USER_HEADLINE = [  # (column, kind_of of the one-run ratio)
    ("flat `search` / plain 8-thread scan", "flat_plain"),
    ("flat `search` / FAISS IndexFlatIP single, same threads", "flat_faiss_single"),
    ("flat `search_batch` / FAISS IndexFlatIP batch", "flat_batch"),
    ("HNSW build / hnswlib 8-thread build (time)", "hnsw_build"),
    ("Auto migration / hnswlib 8-thread build (time)", "auto_migration"),
]


def span(values):
    if not values:
        return "n/a"
    lo, hi = min(values), max(values)
    return f"{lo:.2f}" if f"{lo:.2f}" == f"{hi:.2f}" else f"{lo:.2f}-{hi:.2f}"


def user_headline(records, user_sets):
    """One row per data set: the ratios a Python user sees (the README's table is pasted from it)."""
    head = ("| data | HNSW QPS per query / hnswlib 1 thread, equal recall (ef 10-400) | at ef 50, 100, 200 | "
            + " | ".join(c for c, _ in USER_HEADLINE) + " |")
    lines = [head, "|" + "---|" * (3 + len(USER_HEADLINE))]
    for d in user_sets:
        key = d["dataset"]
        mine = [r for r in records if r.get("kind") == "ratio" and r.get("dataset") == key]
        hnsw = {r["param_value"]: r["value"] for r in mine if r.get("section") == "user-hnsw" and "param_value" in r}
        mid = [hnsw[e] for e in (50, 100, 200) if e in hnsw]
        cells = [span(list(hnsw.values())), span(mid)]
        for _, kind in USER_HEADLINE:
            cells.append(span([r["value"] for r in mine if r.get("kind_of") == kind]))
        lines.append(f"| {d['title']} | " + " | ".join(cells) + " |")
    return lines


def user_reps(records):
    counts = sorted({len(r["runs"]) for r in records if r.get("section", "").startswith("user-") and r.get("runs")})
    return ", ".join(str(c) for c in counts) or "?"


def user_section(records, user_sets, threads):
    md = ["## As a Python user sees it", "",
          "trelm driven through its module as a user calls it (bench/user_bench.py): one `TrelmPython` object, "
          "one call at a time from one Python thread, rows given as `array('f')`; its times include the Python "
          "calls, the conversion of the arguments and the result lists. The peers run in C++ on the same "
          "bytes (`bench_suite --serve`, bench/suite/user_peers.hpp), one step at a time between trelm's, so that "
          "the order of the two alternates between repetitions and every ratio is taken within one repetition. "
          f"Repetitions per figure: {user_reps(records)}.", "",
          "How each contender was given its threads:",
          f"- trelm (module): one object, one call at a time; `search` of a flat database scans on trelm's worker "
          f"pool ({threads} threads on this machine); a graph search runs on the calling thread; the HNSW build "
          "(`new_hnsw(path, d, 16, 200, 50)`, `add`, `persist`) and the Auto migration (`set_mode('auto')`, "
          "`persist`) insert on the pool.",
          f"- hnswlib (M 16, ef_construction 200): search from one thread, one query after another; build by "
          f"`addPoint` from {threads} threads.",
          f"- FAISS IndexFlatIP: a single query per call with an OpenMP team of {threads} (FAISS 1.7.3 splits a "
          f"search over its queries, so one query runs on one member); the batch of every query in one call with "
          f"{threads} OpenMP threads (OpenBLAS's OpenMP build, sgemm for batches of 20 or more).",
          f"- Plain scan: an AVX-512 dot product with every record of the same mapped `vectors.bin` (inverse norms "
          f"computed once beforehand) on {threads} TBB threads, each keeping its 10 best, merged at the end.",
          "- trelm's ef_search is set when a graph is made; each ef_search is searched on the same graph by "
          "rewriting that field of `hnsw.graph` before opening it again with `TrelmPython(path, d, 'hnsw')` "
          "(ef_search does not change the build). trelm's layer-0 search keeps max(ef_search, 2k) candidates, "
          "hnswlib's max(ef_search, k).",
          "- \"At equal recall\": within each repetition, trelm's QPS over hnswlib's QPS interpolated in log QPS "
          "along hnswlib's curve of that repetition at trelm's recall; no ratio where trelm's recall lies outside "
          "hnswlib's curve.", ""]
    for d in user_sets:
        key = d["dataset"]
        md += [f"### {d['title']}", "",
               f"{d['n']:,} vectors of {d['dim']} dimensions, {d['queries']:,} queries.", ""]
        curves = curves_of(records, key)
        ours = {p["value"]: p for p in curves.get(("user-hnsw", "trelm search (module)"), [])}
        peer = {p["value"]: p for p in curves.get(("user-hnsw", "hnswlib, 1 thread"), [])}
        eq = {r["param_value"]: r for r in records if r.get("kind") == "ratio" and r.get("dataset") == key
              and r.get("section") == "user-hnsw" and "param_value" in r}
        if ours:
            md += ["| ef_search | trelm recall@10 | trelm QPS | hnswlib recall@10 | hnswlib QPS | "
                   "trelm / hnswlib QPS at equal recall | per repetition |", "|---|---|---|---|---|---|---|"]
            for ef in sorted(ours):
                o, p, r = ours[ef], peer.get(ef), eq.get(ef)
                md.append(f"| {fmt(ef)} | {o['recall']:.4f} | {fmt(o['qps'])} | "
                          f"{p['recall'] if p else float('nan'):.4f} | {fmt(p['qps'] if p else None)} | "
                          + (f"**{r['value']:.2f}** | {', '.join(f'{x:.2f}' for x in r['runs'])} |" if r
                             else "n/a | |"))
            md.append("")
            notes = [ln for ln in section_tables(records, key, "user-hnsw") if ln.startswith("- ")]
            md += notes + ([""] if notes else [])
        for section in ("user-build", "user-flat"):
            md += section_tables(records, key, section)
    return md


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--suite", required=True)
    ap.add_argument("--python")
    ap.add_argument("--user", help="the JSON lines of bench/user_bench.py")
    ap.add_argument("--versions")
    ap.add_argument("--out-dir", default="bench/results")
    ap.add_argument("--command", default="bash scripts/bench.sh")
    args = ap.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    records = load(args.suite)
    user = load(args.user)
    user_sets = [r for r in user if r.get("kind") == "user_dataset"]
    records += [r for r in user if r.get("kind") != "user_dataset"]
    pycost = [r for r in load(args.python) if r.get("kind") == "python_cost"]
    versions = {}
    if args.versions and os.path.exists(args.versions):
        with open(args.versions) as f:
            versions = json.load(f)
    machine = next((r for r in records if r.get("kind") == "machine"), {})
    datasets = [r for r in records if r.get("kind") == "dataset"]
    missing = [r["dataset"] for r in records if r.get("kind") == "missing"]

    md = ["# trelm benchmark report", ""]
    md.append(f"Made by `{args.command}` on {datetime.date.today().isoformat()}. "
              "Every figure is the median of several runs; every ratio is trelm over a peer measured in the "
              "same repetition of the same run (contenders alternate order), then the median of those ratios. "
              "recall@10 is measured against exact search in double precision; a returned vector counts when "
              "it is at least as similar as the exact 10th, so exact ties count for everyone.")
    md.append("")
    md += ["## Machine and versions", ""]
    md.append(f"- CPU: {machine.get('cpu', '?')}, {machine.get('cores', '?')} logical cores, "
              f"{machine.get('threads_used', '?')} threads given to every contender, "
              f"{machine.get('memory_gib', 0):.1f} GiB memory")
    md.append(f"- SIMD flags: {' '.join(machine.get('simd_flags', []))}")
    md.append(f"- {machine.get('kernel', '?')}; {machine.get('compiler', '?')}; repetitions per figure: "
              f"{machine.get('reps', '?')}{' (quick run: fewer points and queries)' if machine.get('quick') else ''}")
    vers = {"FAISS": machine.get("faiss"), "SimSIMD": machine.get("simsimd"), "oneTBB": machine.get("onetbb")}
    vers.update(versions)
    md.append("- Versions: " + ", ".join(f"{k} {v}" for k, v in vers.items() if v))
    md.append("- FAISS and hnswlib are Debian's packages (libfaiss-dev, libhnswlib-dev); hnswlib is header-only "
              "and so compiled here with trelm's flags, while Debian's FAISS library is a generic x86-64 build. "
              "Peers are given unit-length copies of the vectors and inner product (their fastest way to rank "
              "by cosine); trelm is given the raw vectors and computes cosine itself.")
    md.append("")

    known = {d["dataset"] for d in datasets}
    behind = behind_rows(records, datasets + [d for d in user_sets if d["dataset"] not in known])
    ratios = [r for r in records if r.get("kind") == "ratio" and not r["section"].startswith("user-")]
    md += ["## Headline ratios", ""]
    if user_sets:
        headline = user_headline(records, user_sets)
        md += ["As a Python user sees it (trelm over the peer, measured within one run; details and how each "
               "contender was given its threads below):", ""] + headline + [""]
        print("\n".join(headline))
    if ratios:
        md += ["The suite's ratios (trelm's core, 8 caller threads where it searches):", "",
               "| data set | mode | ratio | value | better |", "|---|---|---|---|---|"]
        for r in ratios:
            md.append(f"| {r['dataset']} | {r['section']} | {r['name']} | **{r['value']:.2f}** | {r.get('better', '')} |")
        md.append("")
    md += ["## Where trelm is behind", ""]
    if behind:
        md.append(f"Rows where trelm is slower than a peer at equal recall (by more than {SPEED_MARGIN:.0%}), reaches "
                  f"lower recall at equal speed (by more than {RECALL_MARGIN}), or a one-run ratio is on the worse "
                  "side:")
        md += ["", "| data set | mode | comparison | shortfall |", "|---|---|---|---|"]
        for key, section, what, how in behind:
            md.append(f"| {key} | {section} | {what} | {how} |")
    else:
        md.append("Nowhere in this run.")
    md.append("")

    if user_sets:
        md += user_section(records, user_sets, machine.get("threads_used", "?"))

    for d in datasets:
        key = d["dataset"]
        md += [f"## {d.get('title', key)}", ""]
        md.append(f"{d['n']:,} vectors of {d['dim']} dimensions, {d['queries']:,} queries; exact ground truth "
                  f"took {d.get('ground_truth_seconds', 0):.1f} s.")
        md.append("")
        img = plot(records, d, args.out_dir)
        if img:
            md += [f"![recall@10 against QPS, {key}]({img})", ""]
        for section in SECTION_ORDER:
            body = section_tables(records, key, section)
            if body:
                md += [f"### {SECTION_TITLES[section]}", ""] + body
    for key in missing:
        md += [f"## {key}", "", "Not run: the data set is not installed on this machine.", ""]

    if pycost:
        md += ["## The cost of the Python boundary", "",
               "The same flat-database work from Python (`trelm.TrelmPython`) and from the core alone "
               "(bench/bench_core_cost.cpp) on the same bytes. Python's `add` includes turning the Python rows "
               "into floats; search includes building the result tuples.", "",
               "| data | operation | Python | core | Python / core |", "|---|---|---|---|---|"]
        for r in pycost:
            md.append(f"| {r['data']} | {r['operation']} | {r['python_s'] * 1e3:.2f} ms | {r['core_s'] * 1e3:.2f} ms "
                      f"| **{r['ratio']:.2f}** |")
        md.append("")

    with open(os.path.join(args.out_dir, "REPORT.md"), "w") as f:
        f.write("\n".join(md).rstrip() + "\n")
    print(f"wrote {os.path.join(args.out_dir, 'REPORT.md')}")


if __name__ == "__main__":
    main()

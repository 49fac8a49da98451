#!/usr/bin/env python3
"""Turns the raw measurements of bench/run.sh into its reports.

    bench/report.py RESULTS.tsv [--errors ERRORS.tsv] [--table FILE]
                    [--summary FILE] [--chart FILE]

RESULTS.tsv holds one measurement per line: round, metric, server, value
(round 0 for the footprint, measured once). ERRORS.tsv lists the runs with
more than 1 % failed requests: label, errors, requests.

--table    the full table: every workload and server, median and min-max
           over the rounds, ratios to nginx with one worker and with one
           worker per core, then the targets (default: standard output)
--summary  one row per workload: shelfd, each peer and each ceiling, and
           shelfd's ratio to the best peer and to the fork ceiling (and to
           each other shelfd build of the run); then the targets
--chart    an SVG bar chart of every server's ratio to nginx with one worker
           for the throughput workloads, shelfd highlighted

Ratios are medians of the ratios measured in the same round, so that a slow
moment of the machine affects both sides of a ratio alike. Standard library
only.
"""

import argparse
import statistics as st
import sys
from collections import defaultdict
from xml.sax.saxutils import escape

SERVERS = ["shelfd", "nginx-1w", "nginx-pc", "lighttpd", "busybox", "ceil-fork", "ceil-fork-musl", "ceil-linger",
           "ceil-linger-musl", "ceil-nofork"]
PEERS = ["nginx-1w", "nginx-pc", "lighttpd", "busybox"]
CEILING = "ceil-fork"  # shelfd forks per connection: this is its ceiling
BASE = "nginx-1w"      # the chart's reference

# metric, label in the full table, short label, digits, higher is better
METRICS = [
    ("small_c1_rps", "small 1 KiB, c1: req/s", "small 1 KiB, c1 (req/s)", 0, True),
    ("small_c16_rps", "small 1 KiB, c16: req/s", "small 1 KiB, c16 (req/s)", 0, True),
    ("small_c64_rps", "small 1 KiB, c64: req/s", "small 1 KiB, c64 (req/s)", 0, True),
    ("small_c1_p99", "small 1 KiB, c1: p99 ms (lower is better)", "small c1 p99 (ms, lower is better)", 2, False),
    ("small_c16_p99", "small 1 KiB, c16: p99 ms (lower is better)", "small c16 p99 (ms, lower is better)", 2, False),
    ("small_c64_p99", "small 1 KiB, c64: p99 ms (lower is better)", "small c64 p99 (ms, lower is better)", 2, False),
    ("ebook_c8_rps", "e-book 3 MiB, c8: req/s", "e-book 3 MiB, c8 (req/s)", 1, True),
    ("large_c1_MBps", "large file, 1 client: MB/s", "large file, 1 client (MB/s)", 0, True),
    ("large_c4_MBps", "large file, 4 clients: MB/s (total)", "large file, 4 clients (MB/s)", 0, True),
    ("ranges_c16_rps", "ranges 64 KiB, c16: req/s (ceilings send 1 KiB)",
     "ranges 64 KiB, c16 (req/s; ceilings send 1 KiB)", 0, True),
    ("ka_small_c1_rps", "keep-alive: small 1 KiB, c1: req/s", "keep-alive small 1 KiB, c1 (req/s)", 0, True),
    ("ka_small_c16_rps", "keep-alive: small 1 KiB, c16: req/s", "keep-alive small 1 KiB, c16 (req/s)", 0, True),
    ("ka_ebook_c8_rps", "keep-alive: e-book 3 MiB, c8: req/s", "keep-alive e-book 3 MiB, c8 (req/s)", 1, True),
    ("idle_rss_kib", "idle RSS KiB, all processes (lower is better)", "idle RSS (KiB, lower is better)", 0, False),
    ("idle_pss_kib", "idle PSS KiB, all processes (lower is better)", "idle PSS (KiB, lower is better)", 0, False),
    ("send_private_kib", "sending large file: private KiB of the sending process (lower is better)",
     "sending: private KiB (lower is better)", 0, False),
    ("send_hwm_kib", "sending large file: VmHWM KiB of the sending process (lower is better)",
     "sending: peak RSS KiB (lower is better)", 0, False),
    ("binary_kib", "binary KiB (lower is better)", "binary KiB (lower is better)", 0, False),
    ("binary_libs_kib", "binary + shared libraries KiB (lower is better)",
     "binary + libraries KiB (lower is better)", 0, False),
    ("syscalls_per_req", "system calls per small request (lower is better)",
     "system calls per small request (lower is better)", 1, False),
    ("ka_syscalls_per_req", "system calls per small request on a kept connection (lower is better)",
     "system calls per kept request (lower is better)", 1, False),
]

# Workloads of the chart (rates, where higher is better) and their labels.
CHART_METRICS = {
    "small_c1_rps": "small 1 KiB, c1",
    "small_c16_rps": "small 1 KiB, c16",
    "small_c64_rps": "small 1 KiB, c64",
    "ebook_c8_rps": "e-book 3 MiB, c8",
    "large_c1_MBps": "large file, 1 client",
    "large_c4_MBps": "large file, 4 clients",
    "ranges_c16_rps": "ranges 64 KiB, c16 *",
    "ka_small_c16_rps": "keep-alive small 1 KiB, c16",
    "ka_ebook_c8_rps": "keep-alive e-book 3 MiB, c8",
}

# The most system calls per small request allowed (the count before the
# answer path was reworked).
SYSCALL_BUDGET = 15.0
# ... and on a kept connection (no accept, no fork).
KA_SYSCALL_BUDGET = 10.0


class Results:
    def __init__(self, path):
        self.vals = defaultdict(dict)  # (metric, server) -> {round: value}
        with open(path) as f:
            for line in f:
                if not line.strip():
                    continue
                r, metric, server, value = line.rstrip("\n").split("\t")
                self.vals[(metric, server)][int(r)] = float(value)

        # Other shelfd builds run beside it (run.sh --variant) follow shelfd.
        found = sorted({server for (_, server) in self.vals})
        variants = [s for s in found if s.startswith("shelfd-")]
        others = [s for s in found if s not in SERVERS and s not in variants]
        self.servers = SERVERS[:1] + variants + SERVERS[1:] + others

    def values(self, metric, server):
        return list(self.vals.get((metric, server), {}).values())

    def median(self, metric, server):
        xs = self.values(metric, server)
        return st.median(xs) if xs else None

    def ratio(self, metric, server, base):
        """Median of the per-round ratios server / base, or None."""
        a, b = self.vals.get((metric, server), {}), self.vals.get((metric, base), {})
        per_round = [a[r] / b[r] for r in a if r in b and b[r] > 0]
        return st.median(per_round) if per_round else None

    def best_peer(self, metric, higher_better):
        present = [(p, self.median(metric, p)) for p in PEERS if self.median(metric, p) is not None]
        if not present:
            return None
        pick = max if higher_better else min
        return pick(present, key=lambda pv: pv[1])[0]


def fmt(v, digits):
    if v is None:
        return "—"
    return f"{v:,.{digits}f}"


def fmt_ratio(r):
    return "—" if r is None else f"{r:.2f}"


def full_table(res):
    out = ["| workload | server | median | min–max | × nginx-1w | × nginx-pc |",
           "| --- | --- | ---: | ---: | ---: | ---: |"]
    for metric, label, _, digits, _ in METRICS:
        for server in res.servers:
            xs = res.values(metric, server)
            if not xs:
                continue
            spread = "—" if len(xs) < 2 else f"{fmt(min(xs), digits)}–{fmt(max(xs), digits)}"
            name = f"**{server}**" if server == "shelfd" else server
            out.append(f"| {label} | {name} | {fmt(st.median(xs), digits)} | {spread} | "
                       f"{fmt_ratio(res.ratio(metric, server, 'nginx-1w'))} | "
                       f"{fmt_ratio(res.ratio(metric, server, 'nginx-pc'))} |")
    return out


def summary_table(res):
    shown = [s for s in res.servers if any(res.values(m[0], s) for m in METRICS)]
    variants = [s for s in shown if s.startswith("shelfd-")]
    head = ["workload"] + [f"**{s}**" if s == "shelfd" else s for s in shown] + \
           ["shelfd × best peer", "shelfd × fork ceiling"] + [f"shelfd × {v}" for v in variants]
    out = ["| " + " | ".join(head) + " |",
           "| --- |" + " ---: |" * (len(head) - 1)]
    for metric, _, short, digits, higher in METRICS:
        if res.median(metric, "shelfd") is None:
            continue
        cells = [short]
        for s in shown:
            v = fmt(res.median(metric, s), digits)
            cells.append(f"**{v}**" if s == "shelfd" else v)
        best = res.best_peer(metric, higher)
        best_ratio = res.ratio(metric, "shelfd", best) if best else None
        cells.append("—" if best_ratio is None else f"{best_ratio:.2f} ({best})")
        cells.append(fmt_ratio(res.ratio(metric, "shelfd", CEILING)))
        cells.extend(fmt_ratio(res.ratio(metric, "shelfd", v)) for v in variants)
        out.append("| " + " | ".join(cells) + " |")
    return out


def targets(res):
    out = ["Targets (ratios are medians of per-round ratios):"]

    def target(text, value, ok):
        mark = "—" if value is None else ("met" if ok(value) else "NOT met")
        out.append(f"- {mark}: {text}" + ("" if value is None else f" ({value})"))

    def ratio_target(text, metric, base, bound):
        r = res.ratio(metric, "shelfd", base)
        mark = "—" if r is None else ("met" if r >= bound else "NOT met")
        out.append(f"- {mark}: {text} ({'n/a' if r is None else f'{r:.2f}×'})")

    for c in (1, 16, 64):
        ratio_target(f"small c{c} ≥ 1.0× fork ceiling", f"small_c{c}_rps", "ceil-fork", 1.0)
    # Where fork itself is slow (the fork ceiling's small-file rate below
    # nginx's e-book rate), the parent's fork is the limit of the e-book
    # rate, and the fork ceiling is the fair reference.
    fork_rate = res.median("small_c16_rps", "ceil-fork")
    nginx_ebook = res.median("ebook_c8_rps", "nginx-pc")
    shelfd_ebook = res.median("ebook_c8_rps", "shelfd")
    if fork_rate is not None and nginx_ebook is not None and fork_rate < nginx_ebook:
        r = None if shelfd_ebook is None else shelfd_ebook / fork_rate
        mark = "—" if r is None else ("met" if r >= 0.9 else "NOT met")
        out.append(f"- {mark}: e-book c8 ≥ 0.9× the fork ceiling's small-file rate at c16 "
                   f"(fork is slow here: {fork_rate:,.0f}/s below nginx-pc's e-book {nginx_ebook:,.0f}/s; "
                   f"{'n/a' if r is None else f'{r:.2f}×'})")
    else:
        ratio_target("e-book c8 ≥ 0.9× nginx per core", "ebook_c8_rps", "nginx-pc", 0.9)
    ratio_target("large, 1 client ≥ 0.95× nginx-1w", "large_c1_MBps", "nginx-1w", 0.95)
    ratio_target("large, 4 clients ≥ 1.0× nginx per core", "large_c4_MBps", "nginx-pc", 1.0)
    ratio_target("ranges c16 ≥ 0.95× fork ceiling", "ranges_c16_rps", "ceil-fork", 0.95)
    # The Android binary (a variant named shelfd-android) against the same
    # ceiling built as it is.
    for c in (1, 16, 64):
        r = res.ratio(f"small_c{c}_rps", "shelfd-android", "ceil-fork-musl")
        if r is not None:
            out.append(f"- {'met' if r >= 0.9 else 'NOT met'}: Android binary, small c{c} ≥ 0.9× the musl "
                       f"fork ceiling ({r:.2f}×)")
    # The share of the gap that the lingering close takes (kept on purpose):
    # the same ratios against the ceilings that close as shelfd does.
    for c in (1, 16, 64):
        r = res.ratio(f"small_c{c}_rps", "shelfd", "ceil-linger")
        r_android = res.ratio(f"small_c{c}_rps", "shelfd-android", "ceil-linger-musl")
        if r is not None or r_android is not None:
            shown = ", ".join(f"{who} {v:.2f}×" for who, v in (("shelfd", r), ("Android binary", r_android))
                              if v is not None)
            out.append(f"- (for reference) small c{c} against the ceilings with the lingering close: {shown}")
    ratio_target("keep-alive small c16 ≥ 1.0× nginx-1w", "ka_small_c16_rps", "nginx-1w", 1.0)
    ratio_target("keep-alive e-book c8 ≥ 1.0× nginx per core", "ka_ebook_c8_rps", "nginx-pc", 1.0)
    v = res.median("idle_rss_kib", "shelfd")
    target("idle RSS < 1 MiB", None if v is None else f"{v:.0f} KiB", lambda _: v < 1024)
    v2 = res.median("send_private_kib", "shelfd")
    target("child < 512 KiB of its own memory while sending",
           None if v2 is None else f"{v2:.0f} KiB private", lambda _: v2 < 512)
    v3 = res.median("syscalls_per_req", "shelfd")
    target(f"system calls per small request ≤ {SYSCALL_BUDGET:.0f}",
           None if v3 is None else f"{v3:.1f}", lambda _: v3 <= SYSCALL_BUDGET)
    v4 = res.median("ka_syscalls_per_req", "shelfd")
    target(f"system calls per request on a kept connection ≤ {KA_SYSCALL_BUDGET:.0f}",
           None if v4 is None else f"{v4:.1f}", lambda _: v4 <= KA_SYSCALL_BUDGET)
    return out


def error_lines(path):
    try:
        with open(path) as f:
            errs = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    except (FileNotFoundError, TypeError):
        errs = []
    if not errs:
        return []
    return ["", "Runs with more than 1% failed requests (socket errors, timeouts or bad status):"] + \
           [f"- {label}: {e} of {n}" for label, e, n in errs]


# ---------------------------------------------------------------- chart ----

SHELFD_COLOR = "#d9480f"
SHELFD_VARIANT_COLOR = "#ffa94d"
SERVER_COLORS = {
    "nginx-1w": "#4c6ef5", "nginx-pc": "#91a7ff", "lighttpd": "#20c997",
    "busybox": "#fab005", "ceil-fork": "#868e96", "ceil-nofork": "#ced4da",
    "ceil-linger": "#adb5bd", "ceil-linger-musl": "#adb5bd", "ceil-fork-musl": "#868e96",
}


def color_of(server):
    if server == "shelfd":
        return SHELFD_COLOR
    if server.startswith("shelfd-"):
        return SHELFD_VARIANT_COLOR
    return SERVER_COLORS.get(server, "#adb5bd")


def chart_svg(res, title):
    servers = [s for s in res.servers if any(res.ratio(m, s, BASE) is not None for m in CHART_METRICS)]
    metrics = [m for m in CHART_METRICS if res.ratio(m, "shelfd", BASE) is not None]
    ratios = {(m, s): res.ratio(m, s, BASE) for m in metrics for s in servers}
    top = max([r for r in ratios.values() if r is not None] + [1.0])
    # The axis ends at the next half step; a bar beyond the cap is cut and
    # marked, so that one far outlier does not squeeze all the others.
    cap = 3.0
    axis_max = min(cap, (int(top * 2) + 1) / 2)

    bar_h, gap, group_gap = 11, 2, 18
    left, right, plot_w = 150, 60, 560
    top_pad = 56
    # Legend entries in rows that fit the plot's width.
    legend_rows, row, row_w = [], [], 0
    for s in servers:
        w = 22 + 7.5 * len(s) + 10
        if row and row_w + w > plot_w + right:
            legend_rows.append(row)
            row, row_w = [], 0
        row.append((s, row_w))
        row_w += w
    legend_rows.append(row)
    legend_h = 20 * len(legend_rows) + 14

    def group_h(m):
        bars = sum(1 for s in servers if ratios[(m, s)] is not None)
        return bars * (bar_h + gap) - gap

    height = top_pad + legend_h + sum(group_h(m) + group_gap for m in metrics) + 50
    width = left + plot_w + right

    def x_of(v):
        return left + plot_w * min(v, axis_max) / axis_max

    o = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
         f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
         f'<rect width="{width}" height="{height}" fill="#ffffff"/>',
         f'<text x="{width / 2}" y="22" text-anchor="middle" font-size="15" font-weight="bold">'
         f'{escape(title)}</text>',
         f'<text x="{width / 2}" y="40" text-anchor="middle" fill="#495057">'
         f'throughput relative to nginx with one worker (= 1.0); higher is better</text>']
    # Legend.
    for i, entries in enumerate(legend_rows):
        ly = top_pad + 20 * i
        for s, offset in entries:
            lx = left + offset
            o.append(f'<rect x="{lx:.1f}" y="{ly}" width="12" height="12" fill="{color_of(s)}"/>')
            weight = ' font-weight="bold"' if s == "shelfd" else ""
            o.append(f'<text x="{lx + 16:.1f}" y="{ly + 10}"{weight}>{escape(s)}</text>')
    plot_top = top_pad + legend_h
    plot_bottom = height - 50
    # Grid and axis.
    step = 0.5
    v = 0.0
    while v <= axis_max + 1e-9:
        x = x_of(v)
        stroke = "#212529" if abs(v - 1.0) < 1e-9 else "#dee2e6"
        dash = ' stroke-dasharray="4 3"' if abs(v - 1.0) < 1e-9 else ""
        o.append(f'<line x1="{x:.1f}" y1="{plot_top - 4}" x2="{x:.1f}" y2="{plot_bottom}" '
                 f'stroke="{stroke}"{dash}/>')
        o.append(f'<text x="{x:.1f}" y="{plot_bottom + 16}" text-anchor="middle" fill="#495057">{v:.1f}×</text>')
        v += step
    y = plot_top
    for m in metrics:
        o.append(f'<text x="{left - 10}" y="{y + group_h(m) / 2 + 4:.1f}" text-anchor="end">'
                 f'{escape(CHART_METRICS[m])}</text>')
        for s in servers:
            r = ratios[(m, s)]
            if r is not None:
                color = color_of(s)
                w = x_of(r) - left
                extra = ' stroke="#000000" stroke-width="1"' if s == "shelfd" else ""
                o.append(f'<rect x="{left}" y="{y}" width="{w:.1f}" height="{bar_h}" fill="{color}"{extra}>'
                         f'<title>{escape(s)}: {r:.2f}× nginx-1w</title></rect>')
                text = f"{r:.2f}" + (" ▸" if r > axis_max else "")
                weight = ' font-weight="bold"' if s == "shelfd" else ""
                o.append(f'<text x="{x_of(r) + 4:.1f}" y="{y + bar_h - 2}" font-size="10"{weight}>{text}</text>')
                y += bar_h + gap
        y += group_gap - gap
    o.append(f'<text x="{left}" y="{height - 12}" font-size="11" fill="#495057">'
             f'* the ceilings answer every request with a fixed 1 KiB; every request on a new connection</text>')
    o.append("</svg>")
    return "\n".join(o) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("results")
    p.add_argument("--errors")
    p.add_argument("--table")
    p.add_argument("--summary")
    p.add_argument("--chart")
    p.add_argument("--title", default="shelfd benchmark")
    a = p.parse_args()
    res = Results(a.results)

    table = "\n".join(full_table(res) + [""] + targets(res) + error_lines(a.errors)) + "\n"
    if a.table:
        with open(a.table, "w") as f:
            f.write(table)
    else:
        sys.stdout.write(table)
    if a.summary:
        with open(a.summary, "w") as f:
            f.write("\n".join(summary_table(res) + [""] + targets(res)) + "\n")
    if a.chart:
        with open(a.chart, "w") as f:
            f.write(chart_svg(res, a.title))


if __name__ == "__main__":
    main()

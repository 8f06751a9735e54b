#!/usr/bin/env python3
"""Plots the benchmark's CSV files (latest-loop.csv, latest-scale.csv) into latest.png.

    python3 bench/plot.py bench/results
"""
import csv
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def read(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return [{k: float(v) for k, v in row.items()} for row in csv.DictReader(f)]


SETTINGS = [(0, 30), (0, 800), (20, 30), (20, 800)]
COLOURS = {(0, 30): "tab:blue", (0, 800): "tab:orange", (20, 30): "tab:green", (20, 800): "tab:red"}
STYLES = {2: "-", 8: "--", 256: ":"}
MARKERS = {2: "o", 8: "s", 256: "^"}


def series(rows, delay, reads, tag, field):
    picked = sorted((r for r in rows if r["delay"] == delay and r["max_reads"] == reads and r["tag_bytes"] == tag),
                    key=lambda r: r["in_flight"])
    return [r["in_flight"] for r in picked], [r[field] for r in picked]


def loop_panel(ax, rows, field, title, ylabel, log=True):
    tags = sorted({int(r["tag_bytes"]) for r in rows})
    for delay, reads in SETTINGS:
        for tag in tags:
            x, y = series(rows, delay, reads, tag, field)
            if x:
                ax.plot(x, y, STYLES.get(tag, "-"), marker=MARKERS.get(tag, "o"), color=COLOURS[(delay, reads)],
                        label=f"Delay {delay}, MaxReads {reads}, {tag} B")
    ax.set_xscale("log")
    if log:
        ax.set_yscale("log")
    ax.set_xlabel("reads in flight (K)")
    ax.set_ylabel(ylabel)
    ax.set_title(title)
    ax.grid(True, which="both", alpha=0.3)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "bench/results"
    loop = read(os.path.join(folder, "latest-loop.csv"))
    scale = read(os.path.join(folder, "latest-scale.csv"))
    fig, axes = plt.subplots(2, 2, figsize=(15, 11))
    if loop:
        loop_panel(axes[0][0], loop, "dcbs_per_s", "Driver throughput, 1 port", "DCBs completed per second")
        # The baseline of each run, as thin grey marks, for comparison.
        for r in loop:
            axes[0][0].plot(r["in_flight"], r["baseline_items_per_s"], "_", color="grey", markersize=12)
        axes[0][0].plot([], [], "_", color="grey", markersize=12, label="raw-socket baseline of each run")
        loop_panel(axes[0][1], loop, "ratio", "Driver / raw-socket baseline, median of 5 slices (bars: range)",
                   "ratio")
        axes[0][1].axhline(1.0, color="black", linewidth=0.8)
        # The range of the ratio over the slices of each run.
        for r in loop:
            if "ratio_low" in r and (r["delay"], r["max_reads"]) in COLOURS:
                axes[0][1].plot([r["in_flight"]] * 2, [max(r["ratio_low"], 1e-4), max(r["ratio_high"], 1e-4)], "-",
                                color=COLOURS[(r["delay"], r["max_reads"])], alpha=0.35, linewidth=3)
        loop_panel(axes[1][0], loop, "p99_ms", "Latency Driver -> completion, 99th percentile", "ms")
        handles, labels = axes[0][0].get_legend_handles_labels()
        fig.legend(handles, labels, loc="lower center", ncol=5, fontsize=8)
    ax = axes[1][1]
    if scale:
        ports = [r["ports"] for r in scale]
        ax.plot(ports, [r["busy_per_port"] for r in scale], "o-", color="tab:green",
                label="busy DCB/s per port (Delay 20, MaxReads 30)")
        ax.plot(ports, [r["fast_per_port"] for r in scale], "o-", color="tab:blue",
                label="busy DCB/s per port (Delay 0, MaxReads 800)")
        ax.plot(ports, [r["fast_slowest"] for r in scale], "x:", color="tab:blue", label="slowest port (Delay 0)")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xlabel("ports open at once (one unit each)")
        ax.set_ylabel("DCBs per second per port")
        twin = ax.twinx()
        twin.plot(ports, [r["idle_cpu_percent_per_port"] for r in scale], "s--", color="tab:red",
                  label="idle CPU % per port (Delay 20)")
        twin.plot(ports, [r["rss_kib_per_port"] / 1024 for r in scale], "d--", color="tab:purple",
                  label="resident MiB per port")
        twin.set_ylabel("idle CPU % per port / MiB per port")
        twin.set_ylim(bottom=0)
        lines = ax.get_legend_handles_labels()
        more = twin.get_legend_handles_labels()
        ax.legend(lines[0] + more[0], lines[1] + more[1], fontsize=8, loc="lower left")
        ax.set_title("Many ports: busy throughput, idle cost, memory")
        ax.grid(True, which="both", alpha=0.3)
    fig.suptitle("ORVANTE driver benchmark (native Linux, loopback simulator)")
    fig.tight_layout(rect=(0, 0.07, 1, 0.97))
    out = os.path.join(folder, "latest.png")
    fig.savefig(out, dpi=90)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
